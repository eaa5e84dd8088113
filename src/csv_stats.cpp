// Column statistics: filled and empty cells, distinct texts, and for a
// numeric column its minimum, maximum and mean.
//
// Distinct texts are counted as NUL-terminated strings (a cell is read up
// to its first NUL byte), case-sensitive and untrimmed; every empty cell is
// the one empty text. A hash set over the blob does the counting at any
// table size; when it cannot get memory, or probing grows suspiciously
// long, the column's text pointers are sorted by strcmp instead, which
// counts the same texts.
//
// The cells a ragged row does not store are empty: the statistics of a
// table count them without visiting them, so they cost time in the stored
// cells, however wide the header.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "csv_alloc.h"
#include "csv_cells.h"
#include "csv_queries.h"
#include "csv_table.h"

namespace {

inline int32_t clamp_count(uint64_t n) {
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

// Hash of `len` bytes (equal bytes, equal hash; nothing more is relied on).
uint64_t hash_bytes(const char *p, size_t len) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (len * 0xFF51AFD7ED558CCDull);
    if (len >= 8) {
        const char *end = p + len - 8;  // the last 8 bytes, perhaps overlapping
        for (; p < end; p += 8) h = csv_hash_mix(h ^ csv_load64(p));
        return csv_hash_mix(h ^ csv_load64(end) ^ 0x5851F42D4C957F2Dull);
    }
    uint64_t w = 0;
    if (len >= 4) {
        w = (static_cast<uint64_t>(csv_load32(p)) << 32) | csv_load32(p + len - 4);
    } else if (len > 0) {
        const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
        w = (static_cast<uint64_t>(u[0]) << 16) | (static_cast<uint64_t>(u[len >> 1]) << 8) |
            u[len - 1];
    }
    return csv_hash_mix(h ^ w);
}

// A slot of the distinct set: 0 when free, else the text's offset from the
// blob's start plus 1 in the high bits and the top kTagBits bits of its
// hash in the low ones (the hash's low bits chose the slot). Offsets from
// the blob's start reach past any one segment, so one set serves a table
// of any size.
constexpr int kTagBits = 16;
constexpr uint64_t kTagMask = (uint64_t{1} << kTagBits) - 1;
constexpr uint64_t kOffsetLimit = uint64_t{1} << (64 - kTagBits);  // offsets + 1 stay below

// A text waiting to enter the set.
struct pending_text {
    const char *text;
    uint64_t hash;
    uint64_t offset;  // from the blob's start
};

// Open-addressing set of the non-empty texts of one column, sized for at
// most half full. `failed` is set when it cannot help; the caller then
// counts by sorting.
//
// Both the slot and the text a slot points to are usually cache misses, so
// texts enter in blocks and in three stages: hash the text and prefetch
// its slot; a block later, peek at the slot and prefetch the text it holds
// when the tags agree; another block later, insert for real. Each insert
// is still made in row order and probes in full: the peeks are only hints.
class distinct_set {
public:
    // Room for `texts` texts of table `t`.
    distinct_set(const csv_table *t, int64_t texts) : blob_(t->blob) {
        if (t->blob_len >= kOffsetLimit - 1) return;  // failed_ stays set
        failed_ = false;
        if (texts <= 0) return;  // only empty texts can come
        uint64_t cap = 16;
        while (cap / 2 < static_cast<uint64_t>(texts)) {
            if (cap > SIZE_MAX / (2 * sizeof(uint64_t))) {
                failed_ = true;
                return;
            }
            cap *= 2;
        }
        slots_ = static_cast<uint64_t *>(csv_calloc(static_cast<size_t>(cap), sizeof(uint64_t)));
        if (slots_ == nullptr) {
            failed_ = true;
            return;
        }
        mask_ = cap - 1;
        budget_ = 16 * static_cast<uint64_t>(texts) + 1024;
    }
    ~distinct_set() { csv_free(slots_); }
    distinct_set(const distinct_set &) = delete;
    distinct_set &operator=(const distinct_set &) = delete;

    // Takes every text still waiting; the count is complete afterwards.
    bool finish() {
        if (!failed_) {
            peek(fresh_, n_fresh_);
            insert(peeked_, n_peeked_);
            insert(fresh_, n_fresh_);
            n_fresh_ = n_peeked_ = 0;
        }
        return !failed_;
    }
    uint64_t count() const { return used_ + (seen_empty_ ? 1 : 0); }

    void add_empty() { seen_empty_ = true; }

    // A cell's `length` bytes at `text` in the blob.
    void add(const char *text, uint32_t length) {
        if (failed_) return;
        if (length == 0 || text[0] == '\0') {
            seen_empty_ = true;
            return;
        }
        CSV_ASSERT(slots_ != nullptr, "the set was sized for fewer texts than it was given");
        const uint64_t h = hash_bytes(text, strlen(text));
        __builtin_prefetch(&slots_[h & mask_]);
        fresh_[n_fresh_++] = pending_text{text, h, static_cast<uint64_t>(text - blob_)};
        if (n_fresh_ == kBlock) next_block();
    }

private:
    static constexpr int kBlock = 16;

    static uint64_t tag_of(uint64_t hash) { return hash >> (64 - kTagBits); }
    const char *text_of(uint64_t slot) const { return blob_ + (slot >> kTagBits) - 1; }

    [[gnu::noinline]] void next_block() {
        insert(peeked_, n_peeked_);
        peek(fresh_, kBlock);
        std::swap(fresh_, peeked_);
        n_peeked_ = kBlock;
        n_fresh_ = 0;
    }

    void peek(const pending_text *p, int n) const {
        for (int k = 0; k < n; ++k) {
            const uint64_t s = slots_[p[k].hash & mask_];
            if (s != 0 && (s & kTagMask) == tag_of(p[k].hash)) __builtin_prefetch(text_of(s));
        }
    }

    void insert(const pending_text *p, int n) {
        for (int k = 0; k < n && !failed_; ++k) insert_one(p[k]);
    }

    void insert_one(const pending_text &p) {
        const uint64_t tag = tag_of(p.hash);
        for (uint64_t i = p.hash & mask_;; i = (i + 1) & mask_) {
            uint64_t &s = slots_[i];
            if (s == 0) {
                s = ((p.offset + 1) << kTagBits) | tag;
                ++used_;
                return;
            }
            if ((s & kTagMask) == tag && strcmp(text_of(s), p.text) == 0) return;
            if (++probes_ > budget_) {
                failed_ = true;
                return;
            }
        }
    }

    const char *blob_;
    uint64_t *slots_ = nullptr;
    uint64_t mask_ = 0;
    uint64_t used_ = 0;
    uint64_t probes_ = 0;
    uint64_t budget_ = 0;
    pending_text block_a_[kBlock];
    pending_text block_b_[kBlock];
    pending_text *fresh_ = block_a_;
    pending_text *peeked_ = block_b_;
    int n_fresh_ = 0;
    int n_peeked_ = 0;
    bool seen_empty_ = false;
    bool failed_ = true;
};

// The rows of a column that hold one of its cells, ascending: `list` of
// `n` rows, or rows 0 .. n - 1 when `list` is null. A column's cells in
// the other rows are empty.
struct row_list {
    const int64_t *list;
    int64_t n;
    int64_t at(int64_t i) const { return list != nullptr ? list[i] : i; }
};

// Where the offsets of ascending rows count from: follows the segments
// along rather than searching them for every row. A view's rows go in its
// own order, so each of them is looked up.
class row_base {
public:
    explicit row_base(const csv_body_view &body)
        : blob_(body.blob), segs_(body.segs), n_segs_(body.n_segs), map_(body.map) {}
    const char *of(int64_t r) {
        if (segs_ == nullptr) return blob_;
        if (map_ != nullptr) return blob_ + csv_segment_base(segs_, n_segs_, map_[r]);
        while (at_ + 1 < n_segs_ && segs_[at_ + 1].first_row <= r) ++at_;
        return blob_ + segs_[at_].base;
    }

private:
    const char *blob_;
    const csv_segment *segs_;
    int64_t n_segs_;
    const int64_t *map_;
    int64_t at_ = 0;
};

// Calls visit(cell, text) for the column's cell in each listed row, in
// row order; `text` is where the cell's bytes are ("" when empty).
template <class Visit>
void each_cell(const csv_table *t, int32_t col, const row_list &rows, Visit visit) {
    const csv_body_view body = csv_body_of(t);
    row_base base(body);
    for (int64_t i = 0; i < rows.n; ++i) {
        const int64_t r = rows.at(i);
        const csv_cell *c = body.at(r, col);
        visit(*c, c->length == 0 ? "" : base.of(r) + c->offset);
    }
}

// Distinct texts by sorting the listed cells' text pointers (and one
// empty text for the rows not listed, when `with_empty`) with strcmp and
// counting the runs of equal texts. 0 when the pointers cannot be had.
[[gnu::noinline]] int32_t unique_by_sort(const csv_table *t, int32_t col, const row_list &rows,
                                         bool with_empty) {
    const uint64_t n = static_cast<uint64_t>(rows.n) + (with_empty ? 1 : 0);
    if (n == 0 || n > SIZE_MAX / sizeof(const char *)) return 0;
    std::unique_ptr<const char *, csv_free_deleter> texts(
        static_cast<const char **>(csv_malloc(static_cast<size_t>(n) * sizeof(const char *))));
    if (!texts) return 0;
    const char **p = texts.get();
    uint64_t k = 0;
    each_cell(t, col, rows, [&](const csv_cell &, const char *text) { p[k++] = text; });
    if (with_empty) p[k++] = "";
    CSV_ASSERT(k == n, "one text per listed row and the empty one");
    std::sort(p, p + n, [](const char *const &a, const char *const &b) {
        return csv_cmp_cstr(&a, &b) < 0;
    });
    uint64_t runs = 1;
    for (uint64_t r = 1; r < n; ++r) runs += strcmp(p[r - 1], p[r]) != 0;
    return clamp_count(runs);
}

inline bool valid_column(const csv_table *t, int32_t col) {
    return t != nullptr && col >= 0 && col < t->n_cols;
}

// Mean of a numeric column of finite values whose running sum overflowed.
// Each value is scaled by 2^-64 (exact for all but the tiniest values,
// which cannot matter next to a sum beyond the double range), summed in
// row order, divided, and scaled back; the mean of finite values lies
// between their minimum and maximum, which bounds any last rounding.
[[gnu::noinline]] double mean_without_overflow(const csv_table *t, int32_t col, const row_list &rows,
                                               int64_t n_values, double lo, double hi) {
    const double down = 0x1p-64, up = 0x1p64;
    double scaled = 0;
    each_cell(t, col, rows, [&](const csv_cell &c, const char *text) {
        double v;
        if (c.length != 0 && csv_is_numeric_field(text, c.length, &v)) scaled += v * down;
    });
    double mean = scaled / static_cast<double>(n_values) * up;
    return mean < lo ? lo : (mean > hi ? hi : mean);
}

// The figures of one column from its cells in the listed rows; its cells
// in the other rows are empty, and counted as such without a visit.
void column_figures(const csv_table *t, int32_t col, const row_list &rows, csv_col_figures *f) {
    *f = csv_col_figures{};
    if (t->n_rows <= 0) return;
    const int64_t unlisted = t->n_rows - rows.n;
    CSV_ASSERT(unlisted >= 0, "more rows listed than the table has");

    // One walk: counts, the distinct set, and the values while every
    // non-empty cell so far is a number (after that they cannot matter).
    distinct_set set(t, rows.n);
    if (unlisted > 0) set.add_empty();
    int64_t filled = 0, empty = 0, n_values = 0;
    bool all_numeric = true, all_finite = true;
    double lo = 0, hi = 0, sum = 0;
    each_cell(t, col, rows, [&](const csv_cell &c, const char *text) {
        set.add(text, c.length);
        if (c.length == 0) {
            ++empty;
            return;
        }
        ++filled;
        if (!all_numeric) return;
        double v;
        if (!csv_is_numeric_field(text, c.length, &v)) {
            all_numeric = false;
            return;
        }
        if (n_values == 0) {
            lo = hi = v;
        } else {
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
        sum += v;
        all_finite = all_finite && isfinite(v);
        ++n_values;
    });
    f->count = filled;
    f->nulls = empty + unlisted;
    f->unique = set.finish() ? clamp_count(set.count()) : unique_by_sort(t, col, rows, unlisted > 0);
    if (n_values == 0 || !all_numeric) return;
    f->numeric = 1;
    f->min = lo;
    f->max = hi;
    double m = sum / static_cast<double>(n_values);
    if (!isfinite(sum) && all_finite) m = mean_without_overflow(t, col, rows, n_values, lo, hi);
    f->mean = m;
}

// Cells row r of a ragged body stores.
inline int64_t stored_width(const csv_table *t, int64_t r) {
    return t->row_start[r + 1] - t->row_start[r];
}

// Narrows `rows` of a ragged body to those that store column `col`: the
// rows only lose members as the column number grows, so a row leaves the
// list once, and each pass costs the cells of the column before. The list
// is made (in `store`) when the first row leaves. False when out of memory.
bool keep_rows_storing(const csv_table *t, int32_t col, row_list &rows,
                       std::unique_ptr<int64_t, csv_free_deleter> &store) {
    if (rows.list == nullptr) {
        int64_t kept = 0;
        for (int64_t r = 0; r < rows.n; ++r) kept += stored_width(t, r) > col;
        if (kept == rows.n) return true;
        int64_t *list = nullptr;
        if (kept > 0) {
            list = static_cast<int64_t *>(csv_malloc(static_cast<size_t>(kept) * sizeof(int64_t)));
            if (list == nullptr) return false;
            int64_t k = 0;
            for (int64_t r = 0; r < rows.n; ++r)
                if (stored_width(t, r) > col) list[k++] = r;
        }
        store.reset(list);
        rows = row_list{list, kept};
        return true;
    }
    int64_t *list = store.get();
    int64_t k = 0;
    for (int64_t i = 0; i < rows.n; ++i)
        if (stored_width(t, list[i]) > col) list[k++] = list[i];
    rows.n = k;
    return true;
}

}  // namespace

bool csv_table_stats(const csv_table *t, csv_col_figures_sink sink, void *user) {
    if (t == nullptr) return true;
    // A rectangular body stores every cell of every row; a ragged one
    // narrows the rows column by column. Without memory for the list every
    // row is read, which gives the same figures.
    row_list rows{nullptr, t->n_rows > 0 ? t->n_rows : 0};
    std::unique_ptr<int64_t, csv_free_deleter> store;
    // A view reads every row: its rows are not the table's row_start order.
    bool narrow = t->row_start != nullptr && t->map == nullptr;
    for (int32_t c = 0; c < t->n_cols; ++c) {
        if (narrow && rows.n > 0 && !keep_rows_storing(t, c, rows, store)) {
            narrow = false;
            store.reset();
            rows = row_list{nullptr, t->n_rows};
        }
        csv_col_figures f;
        column_figures(t, c, rows, &f);
        if (!sink(user, c, f)) return false;
    }
    return true;
}

int csv_cmp_cstr(const void *a, const void *b) {
    const char *x = *static_cast<const char *const *>(a);
    const char *y = *static_cast<const char *const *>(b);
    return strcmp(x != nullptr ? x : "", y != nullptr ? y : "");
}

int32_t csv_col_unique(const csv_table *t, int32_t col) {
    if (!valid_column(t, col) || t->n_rows <= 0) return 0;
    const row_list rows{nullptr, t->n_rows};
    distinct_set set(t, rows.n);
    each_cell(t, col, rows, [&](const csv_cell &c, const char *text) { set.add(text, c.length); });
    return set.finish() ? clamp_count(set.count()) : unique_by_sort(t, col, rows, false);
}

void csv_col_stats(const csv_table *t, int32_t col, int64_t *count,
                   int64_t *nulls, int32_t *unique, int32_t *numeric,
                   double *min, double *max, double *mean) {
    csv_col_figures f{};
    if (valid_column(t, col)) column_figures(t, col, row_list{nullptr, t->n_rows}, &f);
    *count = f.count;
    *nulls = f.nulls;
    *unique = f.unique;
    *numeric = f.numeric;
    *min = f.min;
    *max = f.max;
    *mean = f.mean;
}
