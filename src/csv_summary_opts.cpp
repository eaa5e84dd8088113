// The options of a column summary: a JSON object with "top", "bins" and
// "quantiles", each optional. Anything else is refused with a message that
// names it, before any table is read.
#include <string.h>

#include <memory>

#include <yyjson.h>

#include "csv_alloc.h"
#include "csv_registry.h"
#include "csv_summary.h"

namespace {

// Every refusal of the options begins with this prefix, while memory failures use "out of memory
// for summary options", so the two kinds of -1 can be told apart by their text.
const char k_bad[] = "invalid summary options: ";

// yyjson's allocator hooks send the parser's memory through csv_malloc, csv_realloc and csv_free.
// The context pointer is unused (null in k_json_alc), and the old size that yyjson passes to
// jrealloc is dropped.
void *jalloc(void *, size_t n) { return csv_malloc(n); }
void *jrealloc(void *, void *p, size_t, size_t n) { return csv_realloc(p, n); }
void jfree(void *, void *p) { csv_free(p); }
const yyjson_alc k_json_alc = {jalloc, jrealloc, jfree, nullptr};

// Deleter for the unique_ptr below, so the parsed document is freed on every return path of
// csv_summary_opts_parse.
struct doc_free {
    void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};

// An integer of JSON within [lo, hi] into *out; false when the value is
// anything else (a real, even a whole one, is refused: counts are integers).
bool int_in(yyjson_val *v, int64_t lo, int64_t hi, int64_t *out) {
    if (yyjson_is_sint(v)) {
        const int64_t i = yyjson_get_sint(v);
        if (i < lo || i > hi) return false;
        *out = i;
        return true;
    }
    // yyjson reports non-negative integers as unsigned. A value above hi, such as 2^63, is refused
    // before the cast, so the cast never wraps; the lo test then refuses, for example, 0 for bins.
    if (yyjson_is_uint(v)) {
        const uint64_t u = yyjson_get_uint(v);
        if (u > static_cast<uint64_t>(hi)) return false;
        if (static_cast<int64_t>(u) < lo) return false;
        *out = static_cast<int64_t>(u);
        return true;
    }
    return false;
}

// The new array replaces o->quantiles only after every item has passed its check. On failure the
// earlier array stays in o, and the caller frees it with csv_summary_opts_free.
bool parse_quantiles(yyjson_val *v, csv_summary_opts *o) {
    if (!yyjson_is_arr(v)) {
        csv_set_error("%squantiles must be a list of numbers from 0 to 1", k_bad);
        return false;
    }
    const size_t n = yyjson_arr_size(v);
    double *q = nullptr;
    // An empty list leaves q null and n_quantiles 0, so the summary reports no quantiles.
    if (n > 0) {
        q = static_cast<double *>(csv_malloc(n * sizeof(double)));
        if (q == nullptr) {
            csv_set_error("out of memory for summary options");
            return false;
        }
    }
    size_t i = 0, max = 0;
    yyjson_val *item;
    yyjson_arr_foreach(v, i, max, item) {
        // A non-number becomes -1 so that one range test refuses it. The negated form would also
        // refuse a NaN.
        const double x = yyjson_is_num(item) ? yyjson_get_num(item) : -1;
        if (!(x >= 0 && x <= 1)) {
            csv_free(q);
            csv_set_error("%squantiles must be a list of numbers from 0 to 1", k_bad);
            return false;
        }
        // Items keep the order and the duplicates they were given.
        q[i] = x;
    }
    csv_free(o->quantiles);
    o->quantiles = q;
    o->n_quantiles = static_cast<int64_t>(n);
    return true;
}

// Keys apply in document order, so a repeated key overwrites the earlier value; parse_quantiles
// frees the earlier array. The first bad key stops the parse, and the message names it.
bool parse_object(yyjson_val *root, csv_summary_opts *o) {
    if (!yyjson_is_obj(root)) {
        csv_set_error("%sa JSON object is expected", k_bad);
        return false;
    }
    size_t i = 0, max = 0;
    yyjson_val *key, *val;
    yyjson_obj_foreach(root, i, max, key, val) {
        const char *k = yyjson_get_str(key);
        if (strcmp(k, "top") == 0) {
            if (!int_in(val, 0, INT64_MAX, &o->top)) {
                csv_set_error("%stop must be an integer >= 0", k_bad);
                return false;
            }
        } else if (strcmp(k, "bins") == 0) {
            if (!int_in(val, 1, CSV_SUMMARY_MAX_BINS, &o->bins)) {
                csv_set_error("%sbins must be an integer from 1 to %d", k_bad,
                              CSV_SUMMARY_MAX_BINS);
                return false;
            }
        } else if (strcmp(k, "quantiles") == 0) {
            if (!parse_quantiles(val, o)) return false;
        } else {
            csv_set_error("%sunknown key: %s", k_bad, k);
            return false;
        }
    }
    return true;
}

// The defaults: top 10, 20 bins, the quartiles.
bool set_defaults(csv_summary_opts *o) {
    *o = csv_summary_opts{10, 20, 3, nullptr};
    o->quantiles = static_cast<double *>(csv_malloc(3 * sizeof(double)));
    if (o->quantiles == nullptr) {
        csv_set_error("out of memory for summary options");
        return false;
    }
    o->quantiles[0] = 0.25;
    o->quantiles[1] = 0.5;
    o->quantiles[2] = 0.75;
    return true;
}

}  // namespace

int csv_summary_opts_parse(const char *json, csv_summary_opts *out) {
    // The defaults are set first, so any key left out keeps its default. If that allocation fails,
    // out is zeroed so that it holds nothing.
    if (!set_defaults(out)) {
        *out = csv_summary_opts{};
        return -1;
    }
    // With no text, the defaults are the answer and nothing is parsed.
    if (json == nullptr || json[0] == '\0') return 0;
    yyjson_read_err err;
    std::unique_ptr<yyjson_doc, doc_free> doc(
        yyjson_read_opts(const_cast<char *>(json), strlen(json), 0, &k_json_alc, &err));
    bool ok = doc != nullptr;
    if (!ok) {
        if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION)
            csv_set_error("out of memory for summary options");
        else
            csv_set_error("%s%s at %zu", k_bad, err.msg, err.pos);
    }
    // When doc is null, the && skips parse_object, and the read error already set stays the
    // message.
    ok = ok && parse_object(yyjson_doc_get_root(doc.get()), out);
    if (!ok) {
        // Frees whatever quantile array out holds, default or parsed, and zeroes the record, as
        // the header promises for -1.
        csv_summary_opts_free(out);
        return -1;
    }
    return 0;
}

void csv_summary_opts_free(csv_summary_opts *o) {
    csv_free(o->quantiles);
    *o = csv_summary_opts{};
}
