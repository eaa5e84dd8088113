// The summaries a table keeps: its last CSV_SUMMARY_MEMO_SIZE answers, each
// under its column and options, so that a summary asked again costs a look-up
// and a copy. Their text is bounded too (k_memo_bytes, or the table's text
// when larger): a few answers with long top lists must not hold many times
// the table. A table never changes once loaded, so an answer stays right
// for as long as the table lives; the export holds the table lock, so the
// memo needs no lock of its own.
#include <string.h>

#include "csv_alloc.h"
#include "csv_check.h"
#include "csv_summary.h"

namespace {

constexpr uint64_t k_memo_bytes = uint64_t{64} << 20;

struct memo_entry {
    int32_t col;
    csv_summary_opts opts;  // quantiles owned
    char *text;             // owned; null: a free entry
    size_t len;
};

bool same_opts(const csv_summary_opts &a, const csv_summary_opts &b) {
    if (a.top != b.top || a.bins != b.bins || a.n_quantiles != b.n_quantiles) return false;
    for (int64_t i = 0; i < a.n_quantiles; ++i)
        if (a.quantiles[i] != b.quantiles[i]) return false;
    return true;
}

void clear(memo_entry &e) {
    csv_free(e.text);
    csv_free(e.opts.quantiles);
    e = memo_entry{};
}

}  // namespace

struct csv_summary_memo {
    memo_entry entries[CSV_SUMMARY_MEMO_SIZE];
    int32_t next;    // the entry written next: the oldest once all are used
    uint64_t bytes;  // text kept
};

namespace {

// Frees entries from the oldest on until `len` more bytes fit in `limit`.
void make_room(csv_summary_memo *m, uint64_t len, uint64_t limit) {
    for (int32_t k = 0; k < CSV_SUMMARY_MEMO_SIZE && m->bytes + len > limit; ++k) {
        memo_entry &e = m->entries[(m->next + k) % CSV_SUMMARY_MEMO_SIZE];
        m->bytes -= e.len;
        clear(e);
    }
    CSV_ASSERT(m->bytes + len <= limit, "an empty memo holds any answer within the limit");
}

}  // namespace

const char *csv_summary_memo_find(const csv_summary_memo *m, int32_t col,
                                  const csv_summary_opts *o, size_t *out_len) {
    if (m == nullptr) return nullptr;
    for (const memo_entry &e : m->entries) {
        if (e.text != nullptr && e.col == col && same_opts(e.opts, *o)) {
            *out_len = e.len;
            return e.text;
        }
    }
    return nullptr;
}

void csv_summary_memo_keep(csv_table *t, int32_t col, const csv_summary_opts *o, char *text,
                           size_t len) {
    const uint64_t limit = t->blob_len > k_memo_bytes ? t->blob_len : k_memo_bytes;
    if (len > limit) {  // asked again, it is worked out again
        csv_free(text);
        return;
    }
    if (t->memo == nullptr) {
        t->memo = static_cast<csv_summary_memo *>(csv_calloc(1, sizeof(csv_summary_memo)));
        if (t->memo == nullptr) {
            csv_free(text);
            return;
        }
    }
    double *q = nullptr;
    if (o->n_quantiles > 0) {
        const size_t bytes = static_cast<size_t>(o->n_quantiles) * sizeof(double);
        q = static_cast<double *>(csv_malloc(bytes));
        if (q == nullptr) {
            csv_free(text);
            return;
        }
        memcpy(q, o->quantiles, bytes);
    }
    csv_summary_memo *m = t->memo;
    memo_entry &e = m->entries[m->next];
    m->bytes -= e.len;
    clear(e);
    make_room(m, len, limit);
    e.col = col;
    e.opts = *o;
    e.opts.quantiles = q;
    e.text = text;
    e.len = len;
    m->bytes += len;
    m->next = (m->next + 1) % CSV_SUMMARY_MEMO_SIZE;
}

void csv_summary_memo_free(csv_summary_memo *m) {
    if (m == nullptr) return;
    for (memo_entry &e : m->entries) clear(e);
    csv_free(m);
}
