// Column summaries: one pass over the column's cells counts them, groups
// equal texts and, while every text so far is a number, keeps the numbers;
// the figures and the JSON answer are made from the groups and numbers.
//
// The body is read only through csv_body_of(t), rows 0 .. n_rows - 1, so a
// record whose body view maps its rows elsewhere is summarised the same way.
//
// Equal texts (bytes, not cut at a NUL) are grouped in a hash table of
// pointers into the blob, no copies. Its hash is seeded per process and
// every probe is counted: past a budget linear in the cells, or when the
// calling thread asks for it (a test seam), the texts are grouped by
// sorting instead, which gives the same groups in n log n comparisons.
//
// Time: linear in the cells read, plus the selection of the values a few
// quantiles read (linear each; the numbers are sorted for 8 quantiles or
// more) and the partial sort of the groups for the top texts. Memory:
// the groups (32 bytes each) and their table of slots (8 bytes, at most
// half full), and 8 bytes a number while the column is numeric.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include <yyjson.h>

#include "csv_alloc.h"
#include "csv_cells.h"
#include "csv_platform.h"
#include "csv_registry.h"
#include "csv_summary.h"
#include "csv_summary_numbers.h"

namespace {

const char k_msg_cancel[] = "cancelled by progress callback";
const char k_msg_oom[] = "out of memory for column summary";

// Non-empty texts read before the group table judges whether the column is
// nearly all distinct texts, and the most it is then sized for at once.
constexpr int64_t k_sample_texts = 4096;
constexpr int64_t k_size_for_limit = int64_t{1} << 24;

// Rows read between two calls of the progress callback.
constexpr int64_t k_progress_every = int64_t{1} << 16;

CSV_THREAD_LOCAL bool g_sort_only = false;
// Probes a group table allows to start with and per text it takes in.
constexpr uint64_t k_probe_start = 1024;
constexpr uint64_t k_probes_per_text = 16;
CSV_THREAD_LOCAL int64_t g_probe_allowance = -1;  // test seam; -1: the usual

void *jalloc(void *, size_t n) { return csv_malloc(n); }
void *jrealloc(void *, void *p, size_t, size_t n) { return csv_realloc(p, n); }
void jfree(void *, void *p) { csv_free(p); }
const yyjson_alc k_json_alc = {jalloc, jrealloc, jfree, nullptr};

bool fail_oom() {
    csv_set_error("%s", k_msg_oom);
    return false;
}

int oom_rc() {
    fail_oom();
    return -1;
}

/* ---- groups of equal texts ---------------------------------------------- */

// One distinct non-empty text and the cells holding it.
struct group {
    const char *text;
    uint64_t head;  // the text's first 8 bytes, zeros past its end
    uint32_t len;
    int64_t count;
};

inline uint64_t head_of(const char *text, uint32_t len) {
    uint64_t w = 0;
    memcpy(&w, text, len < 8 ? len : 8);
    return w;
}

// Differs from run to run (where the library is mapped), so that texts
// that collide cannot be prepared in advance.
const uint64_t k_seed = csv_hash_mix(reinterpret_cast<uintptr_t>(&k_msg_oom) ^ 0x9E3779B97F4A7C15ull);

// Every byte of the text counts.
uint64_t hash_text(const char *p, size_t len) {
    uint64_t h = k_seed ^ (len * 0xFF51AFD7ED558CCDull);
    for (; len >= 8; p += 8, len -= 8) {
        h = (h ^ csv_load64(p)) * 0x9FB21C651E98DF25ull;
        h ^= h >> 29;
    }
    uint64_t w = 0;
    memcpy(&w, p, len);
    return csv_hash_mix(h ^ w);
}

// A short text (most numbers and codes) is compared without reading the
// group's text, which lies elsewhere in the blob.
inline bool same_text(const group &g, uint64_t head, const char *text, uint32_t len) {
    return g.head == head && g.len == len && (len <= 8 || memcmp(g.text + 8, text + 8, len - 8) == 0);
}

// A slot of the group table: 0 when free, else the group's index + 1 in
// the low bits and the top k_tag_bits of its text's hash above them, so
// that a probe past another text rarely reads that text's group.
constexpr int k_tag_bits = 24;
constexpr uint64_t k_index_mask = (uint64_t{1} << (64 - k_tag_bits)) - 1;
inline uint64_t tag_of(uint64_t h) { return h & ~k_index_mask; }

// The groups of a column's non-empty texts, in order of first appearance.
class group_table {
public:
    // Both arrays start small and double: sized for the rows, a column of
    // few texts would have the system clear pages it never uses. A column
    // whose first texts are nearly all distinct is sized at once (size_for).
    group_table() = default;
    ~group_table() {
        csv_free(slots_);
        csv_free(groups_);
    }
    group_table(const group_table &) = delete;
    group_table &operator=(const group_table &) = delete;

    // Takes a text in; it is grouped a few texts later, once its slot and
    // then the group the slot names have been fetched into the cache (each
    // is a cache miss in a large table). False when out of memory.
    bool add(const char *text, uint32_t len) {
        if (over_budget_) return true;
        const uint64_t h = hash_text(text, len);
        if (slots_ != nullptr) {
            __builtin_prefetch(&slots_[h & mask_]);
            if (n_pending_ >= k_pipeline / 2) peek(pending_[(n_pending_ - k_pipeline / 2) % k_pipeline]);
        }
        pending &p = pending_[n_pending_++ % k_pipeline];
        const pending next = p;
        p = pending{text, h, head_of(text, len), len};
        return n_pending_ <= k_pipeline || insert(next);
    }
    // Groups the texts still waiting. False when out of memory.
    bool finish() {
        const int64_t from = n_pending_ > k_pipeline ? n_pending_ - k_pipeline : 0;
        for (int64_t k = from; k < n_pending_ && !over_budget_; ++k)
            if (!insert(pending_[k % k_pipeline])) return false;
        n_pending_ = 0;
        return true;
    }
    bool over_budget() const { return over_budget_; }
    int64_t groups() const { return n_groups_; }
    // Room for `texts` groups, so the table is not rebuilt as it grows
    // (each rebuild moves every group's slot, a cache miss each). Only an
    // advance: without the memory the table grows as it goes.
    void size_for(int64_t texts) {
        uint64_t cap = mask_ + 1;
        while (cap / 2 < static_cast<uint64_t>(texts) && cap <= SIZE_MAX / (2 * sizeof(uint64_t)))
            cap *= 2;
        if (cap > mask_ + 1) (void)grow_slots(cap);
        if (texts > group_cap_) (void)grow_groups(texts);
    }
    // Hands the groups over (a csv_malloc block) and empties the table.
    group *take(int64_t *n) {
        *n = n_groups_;
        group *g = groups_;
        groups_ = nullptr;
        n_groups_ = group_cap_ = 0;
        return g;
    }

private:
    static constexpr int64_t k_pipeline = 16;  // texts between a prefetch and its insert
    struct pending {
        const char *text;
        uint64_t hash;
        uint64_t head;
        uint32_t len;
    };

    // The group a waiting text's slot names, when the tags agree: only a hint.
    void peek(const pending &p) const {
        const uint64_t s = slots_[p.hash & mask_];
        if (s != 0 && tag_of(s) == tag_of(p.hash)) __builtin_prefetch(&groups_[(s & k_index_mask) - 1]);
    }

    // Probing past the budget sets over_budget(): the texts must then be
    // grouped another way.
    bool insert(const pending &p) {
        if (over_budget_) return true;
        if (2 * (n_groups_ + 1) > static_cast<int64_t>(mask_ + 1) &&
            !grow_slots(slots_ == nullptr ? 64 : 2 * (mask_ + 1)))
            return false;
        const uint64_t h = p.hash;
        const uint64_t tag = tag_of(h);
        budget_ += per_text_;
        for (uint64_t i = h & mask_;; i = (i + 1) & mask_) {
            const uint64_t s = slots_[i];
            if (s == 0) {
                if (n_groups_ == group_cap_ && !grow_groups(group_cap_ == 0 ? 32 : 2 * group_cap_))
                    return false;
                if (static_cast<uint64_t>(n_groups_) >= k_index_mask) return false;
                groups_[n_groups_] = group{p.text, p.head, p.len, 1};
                slots_[i] = tag | static_cast<uint64_t>(++n_groups_);
                return true;
            }
            if (tag_of(s) == tag) {
                group &g = groups_[(s & k_index_mask) - 1];
                if (same_text(g, p.head, p.text, p.len)) {
                    ++g.count;
                    return true;
                }
            }
            if (++probes_ > budget_) {
                over_budget_ = true;
                return true;
            }
        }
    }

    // `cap`: a power of two.
    [[gnu::noinline]] bool grow_slots(uint64_t cap) {
        if (cap > SIZE_MAX / sizeof(uint64_t)) return false;
        uint64_t *fresh = static_cast<uint64_t *>(csv_calloc(cap, sizeof(uint64_t)));
        if (fresh == nullptr) return false;
        for (int64_t k = 0; k < n_groups_; ++k) {
            const uint64_t h = hash_text(groups_[k].text, groups_[k].len);
            uint64_t i = h & (cap - 1);
            while (fresh[i] != 0) i = (i + 1) & (cap - 1);
            fresh[i] = tag_of(h) | static_cast<uint64_t>(k + 1);
        }
        csv_free(slots_);
        slots_ = fresh;
        mask_ = cap - 1;
        return true;
    }
    [[gnu::noinline]] bool grow_groups(int64_t cap) {
        if (static_cast<uint64_t>(cap) > SIZE_MAX / sizeof(group)) return false;
        group *fresh = static_cast<group *>(
            csv_realloc(groups_, static_cast<size_t>(cap) * sizeof(group)));
        if (fresh == nullptr) return false;
        groups_ = fresh;
        group_cap_ = cap;
        return true;
    }

    uint64_t *slots_ = nullptr;  // see k_tag_bits
    uint64_t mask_ = 0;
    group *groups_ = nullptr;
    int64_t n_groups_ = 0;
    int64_t group_cap_ = 0;
    uint64_t probes_ = 0;
    uint64_t budget_ = g_probe_allowance < 0 ? k_probe_start : 0;
    uint64_t per_text_ = g_probe_allowance < 0 ? k_probes_per_text
                                               : static_cast<uint64_t>(g_probe_allowance);
    bool over_budget_ = false;
    pending pending_[k_pipeline];
    int64_t n_pending_ = 0;
};

// Byte order of texts; a prefix first.
inline int cmp_bytes(const char *a, uint32_t la, const char *b, uint32_t lb) {
    const int c = memcmp(a, b, la < lb ? la : lb);
    return c != 0 ? c : (la < lb ? -1 : la > lb ? 1 : 0);
}

struct text_ref {
    const char *text;
    uint32_t len;
};

// The groups of the column's non-empty texts by sorting them: the way that
// stays n log n whatever the texts. Groups come in byte order.
bool groups_by_sort(const csv_body_view &body, int32_t col, int64_t n_rows, int64_t filled,
                    group **out, int64_t *out_n) {
    *out = nullptr;
    *out_n = 0;
    if (filled == 0) return true;
    if (static_cast<uint64_t>(filled) > SIZE_MAX / sizeof(group)) return fail_oom();
    std::unique_ptr<text_ref, csv_free_deleter> refs(
        static_cast<text_ref *>(csv_malloc(static_cast<size_t>(filled) * sizeof(text_ref))));
    if (!refs) return fail_oom();
    text_ref *p = refs.get();
    int64_t k = 0;
    for (int64_t r = 0; r < n_rows; ++r) {
        const csv_cell *c = body.at(r, col);
        if (c->length != 0) p[k++] = text_ref{body.text_of_row(r) + c->offset, c->length};
    }
    CSV_ASSERT(k == filled, "the second reading finds the cells of the first");
    std::sort(p, p + k, [](const text_ref &a, const text_ref &b) {
        return cmp_bytes(a.text, a.len, b.text, b.len) < 0;
    });
    int64_t runs = 1;
    for (int64_t i = 1; i < k; ++i) runs += cmp_bytes(p[i - 1].text, p[i - 1].len, p[i].text, p[i].len) != 0;
    group *g = static_cast<group *>(csv_malloc(static_cast<size_t>(runs) * sizeof(group)));
    if (g == nullptr) return fail_oom();
    int64_t n = 0;
    for (int64_t i = 0; i < k; ++i) {
        if (n > 0 && cmp_bytes(g[n - 1].text, g[n - 1].len, p[i].text, p[i].len) == 0) {
            ++g[n - 1].count;
        } else {
            g[n++] = group{p[i].text, head_of(p[i].text, p[i].len), p[i].len, 1};
        }
    }
    CSV_ASSERT(n == runs, "one group per run of equal texts");
    *out = g;
    *out_n = n;
    return true;
}

/* ---- the pass over the column ------------------------------------------- */

// What one pass over a column gathers.
struct column_pass {
    int64_t filled = 0, empty = 0;
    group *groups = nullptr;  // owned
    int64_t n_groups = 0;
    bool numeric = true;      // every non-empty text so far is a number
    double *values = nullptr; // owned: the numbers in row order while numeric
    int64_t n_values = 0, values_cap = 0;
    ~column_pass() {
        csv_free(groups);
        csv_free(values);
    }
};

bool keep_value(column_pass &p, double v) {
    if (p.n_values == p.values_cap) {
        const int64_t cap = p.values_cap == 0 ? 64 : 2 * p.values_cap;
        if (static_cast<uint64_t>(cap) > SIZE_MAX / sizeof(double)) return fail_oom();
        double *fresh = static_cast<double *>(
            csv_realloc(p.values, static_cast<size_t>(cap) * sizeof(double)));
        if (fresh == nullptr) return fail_oom();
        p.values = fresh;
        p.values_cap = cap;
    }
    p.values[p.n_values++] = v;
    return true;
}

// One non-empty cell: its group, and its number while the column is numeric.
// `groups` null: the texts are grouped by sorting, after the pass.
bool take_cell(column_pass &p, group_table *groups, const char *text, uint32_t len) {
    ++p.filled;
    if (groups != nullptr && !groups->add(text, len)) return fail_oom();
    if (!p.numeric) return true;
    double v;
    if (csv_is_numeric_field(text, len, &v)) return keep_value(p, v);
    // Not numeric after all: the numbers are of no more use.
    p.numeric = false;
    csv_free(p.values);
    p.values = nullptr;
    p.n_values = p.values_cap = 0;
    return true;
}

bool report(csv_progress_fn progress, void *user, int64_t done, int64_t total) {
    if (progress == nullptr || progress(static_cast<uint64_t>(done), total, done, user) == 0)
        return true;
    csv_set_error("%s", k_msg_cancel);
    return false;
}

bool read_column(const csv_table *t, int32_t col, csv_progress_fn progress, void *user,
                 column_pass &p) {
    const csv_body_view body = csv_body_of(t);
    const int64_t n = t->n_rows > 0 ? t->n_rows : 0;
    group_table groups;
    const bool hashing = !g_sort_only;
    group_table *into = hashing ? &groups : nullptr;
    for (int64_t r = 0; r < n; ++r) {
        if (r > 0 && r % k_progress_every == 0 && !report(progress, user, r, n)) return false;
        const csv_cell *c = body.at(r, col);
        if (c->length == 0) {
            ++p.empty;
            continue;
        }
        if (!take_cell(p, into, body.text_of_row(r) + c->offset, c->length)) return false;
        if (p.filled == k_sample_texts && hashing && 8 * groups.groups() > 7 * k_sample_texts) {
            // Nearly all distinct so far: room for as many groups as rows.
            // (A column of a few thousand texts, dates say, is still half
            // distinct here, and grows as it goes.)
            groups.size_for(n < k_size_for_limit ? n : k_size_for_limit);
        }
    }
    if (!report(progress, user, n, n)) return false;
    if (hashing && !groups.finish()) return fail_oom();
    if (hashing && !groups.over_budget()) {
        p.groups = groups.take(&p.n_groups);
        return true;
    }
    return groups_by_sort(body, col, n, p.filled, &p.groups, &p.n_groups);
}

/* ---- the answer --------------------------------------------------------- */

// Most frequent first, then byte order.
bool before_in_top(const group &a, const group &b) {
    if (a.count != b.count) return a.count > b.count;
    return cmp_bytes(a.text, a.len, b.text, b.len) < 0;
}

// Builds the answer in one document; every add checks for memory.
struct writer {
    yyjson_mut_doc *doc;
    yyjson_mut_val *root;
    char *scratch = nullptr;  // repaired texts
    size_t scratch_cap = 0;
    ~writer() { csv_free(scratch); }

    // A text as JSON: cut at its first NUL and repaired to well-formed
    // UTF-8, as every answer writes texts.
    yyjson_mut_val *text(const char *s, size_t len) {
        const void *nul = memchr(s, 0, len);
        if (nul != nullptr) len = static_cast<size_t>(static_cast<const char *>(nul) - s);
        if (csv_utf8_invalid_count(s, len) == 0) return yyjson_mut_strncpy(doc, s, len);
        const uint64_t need = csv_utf8_repaired_len(s, len);
        if (need > scratch_cap) {
            char *fresh = static_cast<char *>(csv_realloc(scratch, static_cast<size_t>(need)));
            if (fresh == nullptr) return nullptr;
            scratch = fresh;
            scratch_cap = static_cast<size_t>(need);
        }
        const uint64_t w = csv_utf8_repair_into(s, len, scratch);
        return yyjson_mut_strncpy(doc, scratch, static_cast<size_t>(w));
    }
    // A figure, or null where it could not be worked out.
    yyjson_mut_val *real(double v) {
        return isfinite(v) ? yyjson_mut_real(doc, v) : yyjson_mut_null(doc);
    }
    bool add(yyjson_mut_val *obj, const char *key, yyjson_mut_val *v) {
        return v != nullptr && yyjson_mut_obj_add_val(doc, obj, key, v);
    }
};

bool write_top(writer &w, group *groups, int64_t n_groups, int64_t top) {
    const int64_t k = top < n_groups ? top : n_groups;
    std::partial_sort(groups, groups + k, groups + n_groups, before_in_top);
    yyjson_mut_val *arr = yyjson_mut_arr(w.doc);
    if (!w.add(w.root, "top", arr)) return false;
    for (int64_t i = 0; i < k; ++i) {
        yyjson_mut_val *o = yyjson_mut_obj(w.doc);
        if (o == nullptr || !w.add(o, "value", w.text(groups[i].text, groups[i].len)) ||
            !w.add(o, "count", yyjson_mut_sint(w.doc, groups[i].count)) ||
            !yyjson_mut_arr_append(arr, o))
            return false;
    }
    return true;
}

// Characters (code points; a byte starting none counts as one) of a text.
int64_t chars_of(const char *s, uint32_t len) {
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    int64_t n = 0;
    for (uint64_t i = 0; i < len; ++n) {
        const uint32_t k = csv_utf8_seq_len(u, i, len);
        i += k == 0 ? 1 : k;
    }
    return n;
}

// "length": min, max and mean characters of the non-empty texts.
bool write_lengths(writer &w, const group *groups, int64_t n_groups, int64_t filled) {
    yyjson_mut_val *o = yyjson_mut_obj(w.doc);
    if (!w.add(w.root, "length", o)) return false;
    if (filled == 0) {
        return w.add(o, "min", yyjson_mut_null(w.doc)) && w.add(o, "max", yyjson_mut_null(w.doc)) &&
               w.add(o, "mean", yyjson_mut_null(w.doc));
    }
    int64_t lo = INT64_MAX, hi = 0;
    double total = 0;  // exact below 2^53 characters
    for (int64_t i = 0; i < n_groups; ++i) {
        const int64_t c = chars_of(groups[i].text, groups[i].len);
        lo = c < lo ? c : lo;
        hi = c > hi ? c : hi;
        total += static_cast<double>(c) * static_cast<double>(groups[i].count);
    }
    return w.add(o, "min", yyjson_mut_sint(w.doc, lo)) &&
           w.add(o, "max", yyjson_mut_sint(w.doc, hi)) &&
           w.add(o, "mean", w.real(total / static_cast<double>(filled)));
}

bool write_histogram(writer &w, const double *v, int64_t n, double lo, double hi, int64_t bins) {
    std::unique_ptr<double, csv_free_deleter> edges(
        static_cast<double *>(csv_malloc(static_cast<size_t>(bins + 1) * sizeof(double))));
    std::unique_ptr<int64_t, csv_free_deleter> counts(
        static_cast<int64_t *>(csv_malloc(static_cast<size_t>(bins) * sizeof(int64_t))));
    if (!edges || !counts) return false;
    if (!csv_np_histogram(v, n, lo, hi, bins, edges.get(), counts.get()))
        return w.add(w.root, "histogram", yyjson_mut_null(w.doc));
    yyjson_mut_val *o = yyjson_mut_obj(w.doc);
    yyjson_mut_val *e = yyjson_mut_arr(w.doc);
    yyjson_mut_val *c = yyjson_mut_arr(w.doc);
    if (!w.add(w.root, "histogram", o) || !w.add(o, "edges", e) || !w.add(o, "counts", c))
        return false;
    for (int64_t i = 0; i <= bins; ++i)
        if (!yyjson_mut_arr_add_real(w.doc, e, edges.get()[i])) return false;
    for (int64_t i = 0; i < bins; ++i)
        if (!yyjson_mut_arr_add_sint(w.doc, c, counts.get()[i])) return false;
    return true;
}

// Below this many quantiles the values they read are selected, each in
// linear time; from it on the values are sorted.
constexpr int64_t k_select_limit = 8;

// Puts at each position a quantile of `o` interpolates from the value the
// sorted values have there.
void place_ranks(double *v, int64_t n, const csv_summary_opts &o) {
    if (o.n_quantiles >= k_select_limit) {
        std::sort(v, v + n);
        return;
    }
    int64_t ranks[2 * k_select_limit];
    int64_t k = 0;
    for (int64_t i = 0; i < o.n_quantiles; ++i) {
        const double virt = static_cast<double>(n - 1) * o.quantiles[i];
        const int64_t prev = virt >= static_cast<double>(n - 1) ? n - 1 : static_cast<int64_t>(virt);
        ranks[k++] = prev;
        if (prev + 1 < n) ranks[k++] = prev + 1;
    }
    std::sort(ranks, ranks + k);
    int64_t from = 0;  // the values before it are in place already
    for (int64_t i = 0; i < k; ++i) {
        if (ranks[i] < from) continue;
        std::nth_element(v + from, v + ranks[i], v + n);
        from = ranks[i] + 1;
    }
}

// min, max, mean, stddev, quantiles and histogram of the numbers (row
// order; reordered here). What numpy could not give as a finite number is null.
bool write_numbers(writer &w, double *v, int64_t n, const csv_summary_opts &o) {
    CSV_ASSERT(n > 0, "a numeric column has a number");
    bool any_nan = false, all_finite = true;
    double lo = v[0], hi = v[0];
    for (int64_t i = 0; i < n; ++i) {
        any_nan = any_nan || isnan(v[i]);
        all_finite = all_finite && isfinite(v[i]);
        lo = v[i] < lo ? v[i] : lo;
        hi = v[i] > hi ? v[i] : hi;
    }
    const double nan = NAN;
    double mean = nan, stddev = nan;
    if (all_finite) {
        mean = csv_np_sum(v, n) / static_cast<double>(n);
        if (n >= 2 && isfinite(mean))
            stddev = sqrt(csv_np_sq_dev_sum(v, n, mean) / static_cast<double>(n - 1));
    }
    if (!w.add(w.root, "min", w.real(any_nan ? nan : lo)) ||
        !w.add(w.root, "max", w.real(any_nan ? nan : hi)) || !w.add(w.root, "mean", w.real(mean)) ||
        !w.add(w.root, "stddev", w.real(stddev)))
        return false;

    // One NaN makes every quantile NaN, as in numpy; else the values the
    // interpolations read are put in place.
    if (!any_nan) place_ranks(v, n, o);
    yyjson_mut_val *q = yyjson_mut_arr(w.doc);
    if (!w.add(w.root, "quantiles", q)) return false;
    for (int64_t i = 0; i < o.n_quantiles; ++i) {
        const double x = any_nan ? nan : csv_np_quantile(v, n, o.quantiles[i]);
        if (!yyjson_mut_arr_append(q, w.real(x))) return false;
    }
    if (!all_finite) return w.add(w.root, "histogram", yyjson_mut_null(w.doc));
    return write_histogram(w, v, n, lo, hi, o.bins);
}

bool write_answer(writer &w, const csv_table *t, int32_t col, column_pass &p,
                  const csv_summary_opts &o) {
    const csv_cell &h = t->headers[col];
    const char *name = h.length == 0 ? "" : csv_header_texts(t) + h.offset;
    const bool numeric = p.numeric && p.filled > 0;
    if (!w.add(w.root, "name", w.text(name, h.length)) ||
        !w.add(w.root, "count", yyjson_mut_sint(w.doc, p.filled)) ||
        !w.add(w.root, "empty", yyjson_mut_sint(w.doc, p.empty)) ||
        !w.add(w.root, "distinct", yyjson_mut_sint(w.doc, p.n_groups)) ||
        !w.add(w.root, "numeric", yyjson_mut_bool(w.doc, numeric)))
        return false;
    // The lengths read the groups before the top reorders them.
    if (!numeric && !write_lengths(w, p.groups, p.n_groups, p.filled)) return false;
    if (!write_top(w, p.groups, p.n_groups, o.top)) return false;
    return !numeric || write_numbers(w, p.values, p.n_values, o);
}

struct doc_free {
    void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};

}  // namespace

void csv_summary_sort_only(int on) { g_sort_only = on != 0; }

void csv_summary_probe_allowance(int64_t per_text) { g_probe_allowance = per_text < 0 ? -1 : per_text; }

int csv_summary_build(const csv_table *t, int32_t col, const csv_summary_opts *o,
                      csv_progress_fn progress, void *user_data, char **out_text,
                      size_t *out_len) {
    *out_text = nullptr;
    *out_len = 0;
    CSV_ASSERT(t != nullptr && col >= 0 && col < t->n_cols, "a column of the table");
    column_pass p;
    if (!read_column(t, col, progress, user_data, p)) return -1;
    CSV_ASSERT(!p.numeric || p.n_values == p.filled, "a numeric column keeps every number");

    std::unique_ptr<yyjson_mut_doc, doc_free> doc(yyjson_mut_doc_new(&k_json_alc));
    yyjson_mut_val *root = doc ? yyjson_mut_obj(doc.get()) : nullptr;
    if (root == nullptr) return oom_rc();
    yyjson_mut_doc_set_root(doc.get(), root);
    writer w{doc.get(), root};
    if (!write_answer(w, t, col, p, *o)) return oom_rc();
    yyjson_write_err err;
    size_t len = 0;
    char *text = yyjson_mut_write_opts(doc.get(), 0, &k_json_alc, &len, &err);
    if (text == nullptr) return oom_rc();
    *out_text = text;
    *out_len = len;
    return 0;
}
