// View rows: a compiled query run over a table. The conditions are tested
// row by row (each cell at most once per test, folded as it is tested),
// the kept rows collected in table order, then ordered by keys taken once
// per row: a radix sort on a key's 64-bit lead, then within each run of
// equal leads the next key the same way, or a stable merge sort.
#include <string.h>

#include <algorithm>
#include <memory>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "csv_alloc.h"
#include "csv_cells.h"
#include "csv_check.h"
#include "csv_key_cache.h"
#include "csv_parse.h"
#include "csv_registry.h"
#include "csv_table.h"
#include "csv_view.h"

namespace {

const char k_msg_cancel[] = "cancelled by progress callback";

// Work units (rows tested, keys taken, items merged) between two calls of
// the progress callback.
constexpr int64_t k_progress_every = 1 << 20;

// Calls the progress callback when enough work was done since the last call.
struct progress_ticker {
    csv_progress_fn fn;
    void *user;
    int64_t total;
    int64_t since = 0;
    // False when the callback asked to stop (the error is then set).
    bool report(int64_t done, int64_t kept_so_far) {
        if (fn == nullptr) return true;
        since = 0;
        if (fn(static_cast<uint64_t>(done), total, kept_so_far, user) != 0) {
            csv_set_error("%s", k_msg_cancel);
            return false;
        }
        return true;
    }
    bool tick(int64_t units, int64_t done, int64_t kept_so_far) {
        since += units;
        return since < k_progress_every || report(done, kept_so_far);
    }
    // Sort work: every row has been tested, `kept` of them kept.
    int64_t kept = 0;
    bool sort_work(int64_t units) { return tick(units, total, kept); }
};

// State of one evaluation: the table, scratch for folding, and the first
// error a test met (a regex that could not run).
struct evaluator {
    const csv_table *t;
    csv_body_view body;
    csv_view_query *q;
    csv_table_share *share;  // of the base table's arrays; null for a table no handle holds
    csv_key_cache *cache;    // the base table's, when one was made
    // Orders worked out by this evaluation, published to the cache only
    // when it succeeds: a failed or cancelled view leaves nothing behind.
    csv_key_ranks *pending = nullptr;
    const csv_key_ranks **nums = nullptr;  // per column: the cached numbers, or null
    char *fold_buf = nullptr;
    size_t fold_cap = 0;
    bool failed = false;
    evaluator(const csv_table *table, csv_view_query *query)
        : t(table), body(csv_body_of(table)), q(query), share(table->share),
          cache(csv_table_share_cache(table->share, false)) {}
    ~evaluator() {
        csv_free(fold_buf);
        csv_free(nums);
        while (pending != nullptr) {
            csv_key_ranks *next = pending->next;
            csv_key_ranks_free(pending);
            pending = next;
        }
    }
    // The cache is made only now, so that a failed view makes none; without
    // memory for it nothing is kept.
    void publish() {
        if (pending != nullptr && cache == nullptr) cache = csv_table_share_cache(share, true);
        if (cache == nullptr) return;  // the destructor frees what is pending
        while (pending != nullptr) {
            csv_key_ranks *next = pending->next;
            pending->next = nullptr;
            csv_key_cache_put(cache, pending);
            pending = next;
        }
    }
    evaluator(const evaluator &) = delete;
    evaluator &operator=(const evaluator &) = delete;
};

inline int bytes_cmp(const char *a, size_t al, const char *b, size_t bl) {
    const size_t common = al < bl ? al : bl;
    const int r = common ? memcmp(a, b, common) : 0;
    if (r != 0) return r < 0 ? -1 : 1;
    return (al > bl) - (al < bl);
}

bool contains(const char *s, size_t n, const csv_view_value &v) {
    return v.len == 0 || (n >= v.len && memmem(s, n, v.text, v.len) != nullptr);
}

// A text test of the (folded when the test folds) cell s[0..n).
bool text_test(csv_view_op op, const csv_view_node &nd, const char *s, size_t n) {
    const csv_view_value &v = nd.values[0];
    switch (op) {
    case CSV_VOP_EQ: return n == v.len && memcmp(s, v.text, n) == 0;
    case CSV_VOP_NE: return !(n == v.len && memcmp(s, v.text, n) == 0);
    case CSV_VOP_CONTAINS: return contains(s, n, v);
    case CSV_VOP_STARTS: return n >= v.len && memcmp(s, v.text, v.len) == 0;
    case CSV_VOP_ENDS: return n >= v.len && memcmp(s + n - v.len, v.text, v.len) == 0;
    case CSV_VOP_LT: return bytes_cmp(s, n, v.text, v.len) < 0;
    case CSV_VOP_LE: return bytes_cmp(s, n, v.text, v.len) <= 0;
    case CSV_VOP_GT: return bytes_cmp(s, n, v.text, v.len) > 0;
    case CSV_VOP_GE: return bytes_cmp(s, n, v.text, v.len) >= 0;
    case CSV_VOP_BETWEEN:
        return bytes_cmp(s, n, v.text, v.len) >= 0 &&
               bytes_cmp(s, n, nd.values[1].text, nd.values[1].len) <= 0;
    default: return false;
    }
}

bool num_test(csv_view_op op, const csv_view_node &nd, const csv_view_num &x) {
    const int c = csv_view_num_cmp(x, nd.values[0].num);
    switch (op) {
    case CSV_VOP_EQ: return c == 0;
    case CSV_VOP_NE: return c != 0;
    case CSV_VOP_LT: return c < 0;
    case CSV_VOP_LE: return c <= 0;
    case CSV_VOP_GT: return c > 0;
    case CSV_VOP_GE: return c >= 0;
    case CSV_VOP_BETWEEN: return c >= 0 && csv_view_num_cmp(x, nd.values[1].num) <= 0;
    default: return false;
    }
}

bool regex_test(evaluator &ev, const csv_view_node &nd, const char *s, size_t n) {
    const int rc = pcre2_match(static_cast<const pcre2_code *>(nd.regex),
                               reinterpret_cast<PCRE2_SPTR>(s), n, 0, 0,
                               static_cast<pcre2_match_data *>(ev.q->match_data), nullptr);
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (!ev.failed) {
        PCRE2_UCHAR msg[256];
        if (pcre2_get_error_message(rc, msg, sizeof msg) < 0) strcpy(reinterpret_cast<char *>(msg), "?");
        csv_set_error("regex could not run: %s", reinterpret_cast<char *>(msg));
        ev.failed = true;
    }
    return false;
}

// The cell folded when the test folds; false when memory ran out.
bool cell_for(evaluator &ev, bool fold, const char **s, size_t *n) {
    if (!fold || *n == 0) return true;
    size_t m = 0;
    if (!csv_view_fold(*s, *n, &ev.fold_buf, &ev.fold_cap, &m)) {
        if (!ev.failed) csv_set_error("out of memory folding a cell");
        ev.failed = true;
        return false;
    }
    *s = ev.fold_buf;
    *n = m;
    return true;
}

// True when `probe` equals a value of the sorted values[lo, hi).
bool listed(const csv_view_value *values, int32_t lo, int32_t hi, const csv_view_value &probe) {
    const csv_view_value *end = values + hi;
    const csv_view_value *at = std::lower_bound(
        values + lo, end, probe,
        [](const csv_view_value &a, const csv_view_value &b) { return csv_view_value_cmp(a, b) < 0; });
    return at != end && csv_view_value_cmp(*at, probe) == 0;
}

// The number of the cell of column `col` in the row at position `pos`,
// from the cache when it holds the column's numbers; false when the cell
// is not a number.
inline bool cell_num(const evaluator &ev, int32_t col, int64_t pos, const char *s, size_t n,
                     csv_view_num *out) {
    const csv_key_ranks *c = ev.nums != nullptr ? ev.nums[col] : nullptr;
    if (c == nullptr) return csv_view_cell_num(s, n, out);
    const int64_t r = ev.body.base_row(pos);
    const uint8_t kind = c->num_kind[r];
    out->is_int = kind == 2;
    out->i = c->num_i[r];
    out->d = c->num_d[r];
    return kind != 0;
}

// `in`: the cell's number among the listed numbers, or its (folded) text
// among the listed texts.
bool in_test(evaluator &ev, const csv_view_node &nd, const csv_cell *c, int64_t pos) {
    const char *s = csv_cell_text(ev.t, c);
    size_t n = c->length;
    csv_view_value probe{};
    if (nd.n_nums > 0 && cell_num(ev, nd.col, pos, s, n, &probe.num)) {
        probe.is_num = true;
        if (listed(nd.values, 0, nd.n_nums, probe)) return true;
        probe.is_num = false;
    }
    if (nd.n_nums == nd.n_values || !cell_for(ev, nd.fold, &s, &n)) return false;
    probe.text = const_cast<char *>(s);
    probe.len = n;
    return listed(nd.values, nd.n_nums, nd.n_values, probe);
}

// A test of one cell.
bool test_cell(evaluator &ev, const csv_view_node &nd, const csv_cell *c, int64_t pos) {
    const char *s = csv_cell_text(ev.t, c);
    size_t n = c->length;
    switch (nd.op) {
    case CSV_VOP_EMPTY: return n == 0;
    case CSV_VOP_NONEMPTY: return n != 0;
    case CSV_VOP_REGEX: return regex_test(ev, nd, s, n);
    case CSV_VOP_IN: return in_test(ev, nd, c, pos);
    default: break;
    }
    if (nd.values[0].is_num) {
        csv_view_num x;
        return cell_num(ev, nd.col, pos, s, n, &x) && num_test(nd.op, nd, x);
    }
    if (!cell_for(ev, nd.fold, &s, &n)) return false;
    return text_test(nd.op, nd, s, n);
}

bool holds(evaluator &ev, const csv_view_node &nd, int64_t row) {
    switch (nd.kind) {
    case CSV_VNODE_ALL:
        for (int32_t i = 0; i < nd.n_kids; ++i)
            if (!holds(ev, nd.kids[i], row) || ev.failed) return false;
        return true;
    case CSV_VNODE_ANY:
        for (int32_t i = 0; i < nd.n_kids; ++i) {
            if (holds(ev, nd.kids[i], row)) return true;
            if (ev.failed) return false;
        }
        return false;
    case CSV_VNODE_TEST:
        if (nd.cols == nullptr) return test_cell(ev, nd, ev.body.at(row, nd.col), row);
        for (int32_t i = 0; i < nd.n_cols; ++i) {
            if (test_cell(ev, nd, ev.body.at(row, nd.cols[i]), row)) return true;
            if (ev.failed) return false;
        }
        return false;
    }
    return false;
}

using heap_rows = std::unique_ptr<int64_t, csv_free_deleter>;

// The rows the conditions keep, in table order.
bool filter_rows(evaluator &ev, progress_ticker &pt, heap_rows *out, int64_t *out_n) {
    const int64_t n_rows = ev.t->n_rows;
    if (ev.q->root.n_kids == 0) {
        // No condition: every row, listed at once.
        out->reset(static_cast<int64_t *>(csv_malloc(static_cast<size_t>(n_rows) * sizeof(int64_t) + 1)));
        if (!*out) {
            csv_set_error("out of memory for view rows");
            return false;
        }
        for (int64_t r = 0; r < n_rows; ++r) out->get()[r] = r;
        *out_n = n_rows;
        pt.kept = n_rows;
        return pt.report(n_rows, n_rows);
    }
    int64_t n = 0, cap = 0;
    for (int64_t r = 0; r < n_rows; ++r) {
        const bool keep = holds(ev, ev.q->root, r);
        if (ev.failed) return false;
        if (keep) {
            if (n == cap) {
                const int64_t want = cap == 0 ? 16 : cap * 2;
                void *p = csv_realloc(out->get(), static_cast<size_t>(want) * sizeof(int64_t));
                if (p == nullptr) {
                    csv_set_error("out of memory for view rows");
                    return false;
                }
                out->release();
                out->reset(static_cast<int64_t *>(p));
                cap = want;
            }
            CSV_ASSERT(n == 0 || out->get()[n - 1] < r, "kept rows stay in table order");
            out->get()[n++] = r;
        }
        if (!pt.tick(1, r + 1, n)) return false;
    }
    *out_n = n;
    pt.kept = n;
    return true;
}

/* ---- sort --------------------------------------------------------------- */

// One row's key for one sort key, 24 bytes. `cls` orders kinds before
// values: auto, numeric: 0 empty, 1 number (d); auto, text: 0, text;
// number: 0 number (i when is_int, else d), 1 not a number; text: 0, text.
struct sort_key {
    const char *text;
    uint32_t len;
    uint8_t cls;
    uint8_t is_int;
    union {
        int64_t i;
        double d;
    };
};

static_assert(sizeof(sort_key) == 24, "a sort key stays small: one per kept row and key");

inline csv_view_num num_of(const sort_key &k) {
    csv_view_num n;
    n.is_int = k.is_int != 0;
    n.i = k.is_int ? k.i : 0;
    n.d = k.is_int ? static_cast<double>(k.i) : k.d;
    return n;
}

// Takes the cell's number into the key; false when it is not a number.
inline bool take_num(sort_key &sk) {
    csv_view_num n;
    if (!csv_view_cell_num(sk.text, sk.len, &n)) return false;
    sk.is_int = n.is_int;
    if (n.is_int) sk.i = n.i;
    else sk.d = n.d;
    return true;
}

// How one sort key compares, decided once per key.
struct key_rule {
    const sort_key *keys;  // one per kept row
    bool desc;
    bool numeric;  // compare `num`, else text
    bool exact;    // number key: integers exact and non-numbers last either way
    bool ranked;   // keys hold the cached order (`i`, unsigned, ascending): desc and
                   // the rule are in it already
};

// Auto keys: a column whose every non-empty kept cell is a number sorts by
// value (as doubles, NaN above every number), empties first; otherwise by
// bytes. `rows` null: rows 0 .. n - 1 of `body`.
void fill_keys(const csv_table *t, const csv_body_view &body, const csv_view_key &k,
               const int64_t *rows, int64_t n, sort_key *keys, key_rule *rule) {
    rule->keys = keys;
    rule->desc = k.desc;
    rule->exact = k.as == CSV_VSORT_NUMBER;
    rule->ranked = false;
    bool numeric = k.as != CSV_VSORT_TEXT;
    for (int64_t i = 0; i < n; ++i) {
        const csv_cell *c = body.at(rows != nullptr ? rows[i] : i, k.col);
        sort_key &sk = keys[i];
        sk.text = csv_cell_text(t, c);
        sk.len = c->length;
        sk.cls = 0;
        sk.is_int = 0;
        sk.i = 0;
        if (k.as == CSV_VSORT_TEXT) continue;
        if (k.as == CSV_VSORT_NUMBER) {
            sk.cls = take_num(sk) ? 0 : 1;
            continue;
        }
        if (sk.len == 0 || !numeric) continue;
        sk.cls = 1;
        if (!take_num(sk)) numeric = false;
        // Auto compares as doubles, as the column sort does.
        if (sk.is_int) sk.d = static_cast<double>(sk.i);
        sk.is_int = 0;
    }
    rule->numeric = numeric;
}

inline int cmp_double(double a, double b) {
    const bool na = a != a, nb = b != b;
    if (na || nb) return (int)na - (int)nb;
    return (a > b) - (a < b);
}

int cmp_key(const key_rule &r, int64_t a, int64_t b) {
    const sort_key &x = r.keys[a], &y = r.keys[b];
    int c;
    if (r.ranked) {
        const uint64_t u = static_cast<uint64_t>(x.i), v = static_cast<uint64_t>(y.i);
        return (u > v) - (u < v);
    }
    if (r.exact) {
        if (x.cls != y.cls) return x.cls < y.cls ? -1 : 1;  // non-numbers last either way
        if (x.cls == 1) return 0;
        c = csv_view_num_cmp(num_of(x), num_of(y));
    } else if (r.numeric) {
        c = x.cls != y.cls ? (x.cls < y.cls ? -1 : 1) : x.cls == 0 ? 0 : cmp_double(x.d, y.d);
    } else {
        c = bytes_cmp(x.text, x.len, y.text, y.len);
    }
    return r.desc ? -c : c;
}

inline bool before(const key_rule *rules, int32_t n_rules, int64_t a, int64_t b) {
    for (int32_t k = 0; k < n_rules; ++k) {
        const int c = cmp_key(rules[k], a, b);
        if (c != 0) return c < 0;
    }
    return false;
}

// Unsigned key in ascending order of a double: -0 folded into 0, every NaN
// the largest key, 0 below every number's key.
inline uint64_t value_key(double v) {
    if (v != v) return UINT64_MAX;
    if (v == 0) v = 0.0;
    uint64_t b;
    memcpy(&b, &v, 8);
    return (b >> 63) ? ~b : b | (1ull << 63);
}

// `len` bytes of a text (at most 8 used) as a big-endian number, zero-padded.
inline uint64_t text_prefix(const char *text, uint64_t len) {
    unsigned char b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    memcpy(b, text, len < 8 ? static_cast<size_t>(len) : 8);
    uint64_t w = 0;
    for (unsigned char c : b) w = w << 8 | c;
    return w;
}

// A row's place under the first sort key, coarsened into 64 bits: a lower
// lead means an earlier row, equal leads leave the order to the full
// comparison. Most comparisons settle here, without reaching the keys.
uint64_t lead_of(const key_rule &r, const sort_key &k) {
    if (r.ranked) return static_cast<uint64_t>(k.i);
    if (r.exact) {
        if (k.cls == 1) return UINT64_MAX;  // non-numbers last either way
        // Rounding an integer to a double keeps order, so the lead never
        // contradicts the exact comparison.
        const uint64_t v = value_key(k.is_int ? static_cast<double>(k.i) : k.d);
        return r.desc ? (v == UINT64_MAX ? 0 : ~v) : (v == UINT64_MAX ? UINT64_MAX - 1 : v);
    }
    const uint64_t v = r.numeric ? (k.cls == 0 ? 0 : value_key(k.d)) : text_prefix(k.text, k.len);
    return r.desc ? ~v : v;
}

struct sort_item {
    uint64_t lead;
    int64_t pos;  // index into the kept rows and the keys
};

struct item_order {
    const key_rule *rules;
    int32_t nk;
    bool operator()(const sort_item &a, const sort_item &b) const {
        if (a.lead != b.lead) return a.lead < b.lead;
        return before(rules, nk, a.pos, b.pos);
    }
};

// Stable bottom-up merge sort: runs of 16 by insertion, then merges of
// doubling width between `a` and `tmp`. Returns the buffer holding the
// result, or null when cancelled.
sort_item *merge_sort(sort_item *a, sort_item *tmp, int64_t n, item_order less,
                      progress_ticker &pt) {
    constexpr int64_t run = 16;
    for (int64_t lo = 0; lo < n; lo += run) {
        const int64_t hi = lo + run < n ? lo + run : n;
        for (int64_t i = lo + 1; i < hi; ++i) {
            const sort_item v = a[i];
            int64_t j = i;
            while (j > lo && less(v, a[j - 1])) {
                a[j] = a[j - 1];
                --j;
            }
            a[j] = v;
        }
    }
    sort_item *src = a, *dst = tmp;
    for (int64_t width = run; width < n; width *= 2) {
        for (int64_t lo = 0; lo < n; lo += 2 * width) {
            const int64_t mid = lo + width < n ? lo + width : n;
            const int64_t hi = lo + 2 * width < n ? lo + 2 * width : n;
            int64_t i = lo, j = mid, o = lo;
            while (i < mid && j < hi) dst[o++] = less(src[j], src[i]) ? src[j++] : src[i++];
            while (i < mid) dst[o++] = src[i++];
            while (j < hi) dst[o++] = src[j++];
        }
        sort_item *t = src;
        src = dst;
        dst = t;
        if (!pt.sort_work(n)) return nullptr;
    }
    return src;
}

// Stable LSD radix sort by lead, 8 bits a pass; passes in which every lead
// has the same digit are skipped. Returns the buffer holding the result.
sort_item *radix_by_lead(sort_item *a, sort_item *tmp, size_t n) {
    size_t cnt[8][256] = {};
    for (size_t i = 0; i < n; ++i)
        for (int d = 0; d < 8; ++d) ++cnt[d][(a[i].lead >> (8 * d)) & 0xFF];
    sort_item *src = a, *dst = tmp;
    for (int d = 0; d < 8; ++d) {
        const int shift = 8 * d;
        if (cnt[d][(src[0].lead >> shift) & 0xFF] == n) continue;
        size_t pos = 0;
        for (size_t &c : cnt[d]) {
            const size_t here = c;
            c = pos;
            pos += here;
        }
        for (size_t i = 0; i < n; ++i) dst[cnt[d][(src[i].lead >> shift) & 0xFF]++] = src[i];
        sort_item *t = src;
        src = dst;
        dst = t;
    }
    return src;
}

// Keys deep enough for a level of its own; further keys, and runs too
// short for a radix sort to pay, go to the merge sort.
constexpr int32_t k_max_levels = 8;
constexpr int64_t k_radix_min = 64;

// True when items of equal lead under `r` have equal keys, so that a run
// of them is ordered by the next key alone.
bool lead_decides(const key_rule &r, const sort_item *it, int64_t n) {
    if (r.ranked) return true;
    const sort_key &first = r.keys[it[0].pos];
    for (int64_t i = 0; i < n; ++i) {
        const sort_key &k = r.keys[it[i].pos];
        if (r.exact) {
            // Integers past 2^53 share their lead with their neighbours.
            if (k.cls == 0 && k.is_int && (k.i > (1ll << 53) || k.i < -(1ll << 53))) return false;
        } else if (!r.numeric && (k.len > 8 || k.len != first.len)) {
            return false;  // the lead holds 8 bytes, zero-padded
        }
    }
    return true;
}

// Sorts items whose keys before `level` are equal: by the lead of key
// `level` (a stable radix sort), then each run of equal leads by the next
// key, or by the full comparison where the lead does not settle the key.
// Returns the buffer holding the result, or null when cancelled.
sort_item *sort_level(sort_item *a, sort_item *tmp, int64_t n, int32_t level,
                      const key_rule *rules, int32_t nk, progress_ticker &pt) {
    const item_order less{rules, nk};
    const key_rule &r = rules[level];
    for (int64_t i = 0; i < n; ++i) a[i].lead = lead_of(r, r.keys[a[i].pos]);
    if (n < k_radix_min || level >= k_max_levels) return merge_sort(a, tmp, n, less, pt);
    sort_item *src = radix_by_lead(a, tmp, static_cast<size_t>(n));
    sort_item *other = src == a ? tmp : a;
    if (!pt.sort_work(n)) return nullptr;
    for (int64_t lo = 0; lo < n;) {
        int64_t hi = lo + 1;
        while (hi < n && src[hi].lead == src[lo].lead) ++hi;
        if (hi - lo > 1) {
            const bool decided = lead_decides(r, src + lo, hi - lo);
            // Equal leads that settle the last key: the stable radix sort
            // left the run in the order it came in, which it keeps.
            if (decided && level + 1 == nk) {
                lo = hi;
                continue;
            }
            const bool next = level + 1 < nk && decided;
            const sort_item *run =
                next ? sort_level(src + lo, other + lo, hi - lo, level + 1, rules, nk, pt)
                     : merge_sort(src + lo, other + lo, hi - lo, less, pt);
            if (run == nullptr) return nullptr;
            if (run != src + lo) memcpy(src + lo, run, static_cast<size_t>(hi - lo) * sizeof(sort_item));
        }
        lo = hi;
    }
    return src;
}

/* ---- the sort-key cache -------------------------------------------------- */

// A view keeping fewer than this share of its table's rows sorts them
// without working out the order of the whole table (a cached one is used).
constexpr int64_t k_rank_min_share = 8;

// The order of column `col` under `rule` over every row of the base table:
// the rows sorted as a view of all of them would be, then numbered, equal
// keys alike. Null when memory ran out (the view then sorts without it) or
// the callback cancelled (*cancelled set).
csv_key_ranks *build_ranks(const evaluator &ev, progress_ticker &pt, int32_t col, int32_t rule,
                           bool *cancelled) {
    csv_body_view base = ev.body;
    base.map = nullptr;
    const int64_t n = csv_body_rows(ev.t);
    const size_t un = static_cast<size_t>(n);
    if (n < 1 || un > SIZE_MAX / sizeof(sort_key)) return nullptr;
    std::unique_ptr<csv_key_ranks, void (*)(csv_key_ranks *)> r(csv_key_ranks_new(col, rule, n),
                                                                csv_key_ranks_free);
    std::unique_ptr<sort_key, csv_free_deleter> keys(static_cast<sort_key *>(csv_malloc(un * sizeof(sort_key))));
    std::unique_ptr<sort_item, csv_free_deleter> items(static_cast<sort_item *>(csv_malloc(un * sizeof(sort_item))));
    std::unique_ptr<sort_item, csv_free_deleter> tmp(static_cast<sort_item *>(csv_malloc(un * sizeof(sort_item))));
    if (!r || !keys || !items || !tmp) return nullptr;
    const csv_view_key k{col, false,
                         rule == CSV_KEY_NUMBER ? CSV_VSORT_NUMBER
                         : rule == CSV_KEY_TEXT ? CSV_VSORT_TEXT
                                                : CSV_VSORT_AUTO};
    key_rule kr;
    fill_keys(ev.t, base, k, nullptr, n, keys.get(), &kr);
    if (!pt.sort_work(n)) {
        *cancelled = true;
        return nullptr;
    }
    for (int64_t i = 0; i < n; ++i) items.get()[i] = sort_item{0, i};
    const sort_item *sorted = sort_level(items.get(), tmp.get(), n, 0, &kr, 1, pt);
    if (sorted == nullptr) {
        *cancelled = true;
        return nullptr;
    }
    uint64_t *rank = r->rank;
    uint64_t at = 0;
    rank[sorted[0].pos] = 0;
    for (int64_t i = 1; i < n; ++i) {
        at += cmp_key(kr, sorted[i - 1].pos, sorted[i].pos) != 0;
        rank[sorted[i].pos] = at;
    }
    if (rule == CSV_KEY_NUMBER && keys.get()[sorted[n - 1].pos].cls == 1) r->not_number = at;
    r->numeric = rule == CSV_KEY_AUTO && kr.numeric;
    if (rule == CSV_KEY_AUTO && !kr.numeric) {
        // Whether a view's own cells are all numbers decides its order:
        // note which cells are text.
        r->text_cell = static_cast<uint8_t *>(csv_malloc(un));
        if (r->text_cell == nullptr) return nullptr;
        for (int64_t i = 0; i < n; ++i) {
            const sort_key &sk = keys.get()[i];
            csv_view_num x;
            r->text_cell[i] = sk.len != 0 && !csv_view_cell_num(sk.text, sk.len, &x);
        }
    }
    return r.release();
}

// The cached order that serves key `k` for the kept rows, worked out now
// when it is missing and the view keeps enough of the table; null when
// there is none to use (then the keys are taken from the cells).
const csv_key_ranks *ranks_for(evaluator &ev, progress_ticker &pt, const csv_view_key &k,
                               const int64_t *rows, int64_t n, bool *cancelled) {
    if (ev.share == nullptr) return nullptr;
    const int32_t rule = k.as == CSV_VSORT_NUMBER ? CSV_KEY_NUMBER
                         : k.as == CSV_VSORT_TEXT ? CSV_KEY_TEXT
                                                  : CSV_KEY_AUTO;
    const csv_key_ranks *r = ev.cache != nullptr ? csv_key_cache_find(ev.cache, k.col, rule) : nullptr;
    for (const csv_key_ranks *p = ev.pending; r == nullptr && p != nullptr; p = p->next)
        if (p->col == k.col && p->rule == rule) r = p;
    if (r == nullptr) {
        if (n < csv_body_rows(ev.t) / k_rank_min_share) return nullptr;
        csv_key_ranks *fresh = build_ranks(ev, pt, k.col, rule, cancelled);
        if (fresh == nullptr) return nullptr;
        fresh->next = ev.pending;
        ev.pending = fresh;
        r = fresh;
    }
    if (rule != CSV_KEY_AUTO || r->numeric) return r;
    // Auto by bytes holds for kept rows of which one cell at least is text;
    // kept cells that are all numbers sort by value, from the cells.
    for (int64_t i = 0; i < n; ++i)
        if (r->text_cell[ev.body.base_row(rows[i])]) return r;
    return nullptr;
}

// Each row's number in column `col` of the base table, for the numeric
// tests; null when memory ran out or the callback cancelled (*cancelled).
csv_key_ranks *build_nums(const evaluator &ev, progress_ticker &pt, int32_t col, bool *cancelled) {
    csv_body_view base = ev.body;
    base.map = nullptr;
    const int64_t n = csv_body_rows(ev.t);
    csv_key_ranks *r = csv_key_ranks_new(col, CSV_KEY_NUMS, n);
    if (r == nullptr) return nullptr;
    for (int64_t i = 0; i < n; ++i) {
        const csv_cell *c = base.at(i, col);
        csv_view_num x{};
        const bool num = csv_view_cell_num(csv_cell_text(ev.t, c), c->length, &x);
        r->num_kind[i] = num ? (x.is_int ? 2 : 1) : 0;
        r->num_i[i] = num && x.is_int ? x.i : 0;
        r->num_d[i] = num ? x.d : 0;
        // Progress stays at the start: no row of the view is tested yet.
        if (!pt.tick(1, 0, 0)) {
            csv_key_ranks_free(r);
            *cancelled = true;
            return nullptr;
        }
    }
    return r;
}

// Marks in `want` the columns whose numbers a condition under `nd` tests.
void numeric_columns(const csv_view_node &nd, bool *want) {
    for (int32_t i = 0; i < nd.n_kids; ++i) numeric_columns(nd.kids[i], want);
    if (nd.kind != CSV_VNODE_TEST || nd.cols != nullptr || nd.n_values == 0) return;
    if (nd.op == CSV_VOP_IN ? nd.n_nums > 0 : nd.values[0].is_num) want[nd.col] = true;
}

// Gives the evaluation the cached numbers of every column a condition
// tests numerically, worked out now for a view over at least an eighth of
// its table. False only when the callback cancelled; without memory the
// conditions read their cells.
bool prepare_nums(evaluator &ev, progress_ticker &pt) {
    const int32_t n_cols = ev.t->n_cols;
    if (ev.share == nullptr || n_cols <= 0 || ev.t->n_rows < csv_body_rows(ev.t) / k_rank_min_share)
        return true;
    std::unique_ptr<bool, csv_free_deleter> want(static_cast<bool *>(csv_calloc(static_cast<size_t>(n_cols), 1)));
    if (!want) return true;
    numeric_columns(ev.q->root, want.get());
    for (int32_t c = 0; c < n_cols; ++c) {
        if (!want.get()[c]) continue;
        if (ev.nums == nullptr) {
            ev.nums = static_cast<const csv_key_ranks **>(csv_calloc(static_cast<size_t>(n_cols), sizeof(void *)));
            if (ev.nums == nullptr) return true;
        }
        const csv_key_ranks *r = ev.cache != nullptr ? csv_key_cache_find(ev.cache, c, CSV_KEY_NUMS) : nullptr;
        if (r == nullptr) {
            bool cancelled = false;
            csv_key_ranks *fresh = build_nums(ev, pt, c, &cancelled);
            if (cancelled) return false;
            if (fresh == nullptr) continue;
            fresh->next = ev.pending;
            ev.pending = fresh;
            r = fresh;
        }
        ev.nums[c] = r;
    }
    return true;
}

// Keys from a cached order: each kept row's rank, turned so that the sort
// is ascending. Descending reverses the ranks, but cells that are not
// numbers stay last under a number key.
inline uint64_t ranked_value(const csv_key_ranks &r, bool desc, uint64_t at) {
    if (!desc) return at;
    return at == r.not_number ? UINT64_MAX : UINT64_MAX - 1 - at;
}

void fill_ranked(const evaluator &ev, const csv_key_ranks &r, bool desc, const int64_t *rows, int64_t n,
                 sort_key *keys, key_rule *rule) {
    *rule = key_rule{keys, false, false, false, true};
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t v = ranked_value(r, desc, r.rank[ev.body.base_row(rows[i])]);
        sort_key &sk = keys[i];
        sk.text = nullptr;
        sk.len = 0;
        sk.cls = 0;
        sk.is_int = 0;
        sk.i = static_cast<int64_t>(v);
    }
}

// Orders `rows` (n kept rows) by one key's cached order, in place.
bool sort_by_ranks(const evaluator &ev, progress_ticker &pt, const csv_key_ranks &r, bool desc,
                   int64_t *rows, int64_t n) {
    const size_t un = static_cast<size_t>(n);
    std::unique_ptr<sort_item, csv_free_deleter> items(
        static_cast<sort_item *>(csv_malloc(un * sizeof(sort_item))));
    std::unique_ptr<sort_item, csv_free_deleter> tmp(
        static_cast<sort_item *>(csv_malloc(un * sizeof(sort_item))));
    if (!items || !tmp) {
        csv_set_error("out of memory for view sort");
        return false;
    }
    sort_item *it = items.get();
    for (int64_t i = 0; i < n; ++i) it[i] = sort_item{ranked_value(r, desc, r.rank[ev.body.base_row(rows[i])]), i};
    const sort_item *sorted = radix_by_lead(it, tmp.get(), un);
    if (!pt.sort_work(n)) return false;
    int64_t *spare = reinterpret_cast<int64_t *>(sorted == it ? tmp.get() : it);
    for (int64_t i = 0; i < n; ++i) spare[i] = rows[sorted[i].pos];
    memcpy(rows, spare, un * sizeof(int64_t));
    return true;
}

// Orders `rows` (n kept rows) by the query's keys, in place.
bool sort_rows(evaluator &ev, progress_ticker &pt, int64_t *rows, int64_t n) {
    const int32_t nk = ev.q->n_keys;
    if (nk == 0 || n < 2) return true;
    const size_t un = static_cast<size_t>(n);
    if (nk == 1) {
        // One key whose order the table keeps: a radix sort of the ranks.
        bool cancelled = false;
        const csv_key_ranks *r = ranks_for(ev, pt, ev.q->keys[0], rows, n, &cancelled);
        if (cancelled) return false;
        if (r != nullptr) return sort_by_ranks(ev, pt, *r, ev.q->keys[0].desc, rows, n);
    }
    if (un > SIZE_MAX / sizeof(sort_key) / static_cast<size_t>(nk)) {
        csv_set_error("out of memory for view sort");
        return false;
    }
    std::unique_ptr<sort_key, csv_free_deleter> keys(
        static_cast<sort_key *>(csv_malloc(un * static_cast<size_t>(nk) * sizeof(sort_key))));
    std::unique_ptr<key_rule, csv_free_deleter> rules(
        static_cast<key_rule *>(csv_malloc(static_cast<size_t>(nk) * sizeof(key_rule))));
    std::unique_ptr<sort_item, csv_free_deleter> items(
        static_cast<sort_item *>(csv_malloc(un * sizeof(sort_item))));
    std::unique_ptr<sort_item, csv_free_deleter> tmp(
        static_cast<sort_item *>(csv_malloc(un * sizeof(sort_item))));
    if (!keys || !rules || !items || !tmp) {
        csv_set_error("out of memory for view sort");
        return false;
    }
    for (int32_t k = 0; k < nk; ++k) {
        const csv_view_key &key = ev.q->keys[k];
        sort_key *kk = keys.get() + un * static_cast<size_t>(k);
        bool cancelled = false;
        const csv_key_ranks *r = ranks_for(ev, pt, key, rows, n, &cancelled);
        if (cancelled) return false;
        if (r != nullptr) fill_ranked(ev, *r, key.desc, rows, n, kk, &rules.get()[k]);
        else fill_keys(ev.t, ev.body, key, rows, n, kk, &rules.get()[k]);
        if (!pt.sort_work(n)) return false;
    }
    for (int64_t i = 0; i < n; ++i) items.get()[i] = sort_item{0, i};
    const sort_item *sorted = sort_level(items.get(), tmp.get(), n, 0, rules.get(), nk, pt);
    if (sorted == nullptr) return false;
#if CSV_CHECKS_ON
    // By the full comparison alone: a lead that disagreed with it shows here.
    for (int64_t i = 1; i < n; ++i)
        CSV_ASSERT(!before(rules.get(), nk, sorted[i].pos, sorted[i - 1].pos),
                   "the sort leaves no pair out of order");
#endif
    // The sorted positions name kept rows: write those rows in that order.
    int64_t *spare = reinterpret_cast<int64_t *>(sorted == items.get() ? tmp.get() : items.get());
    for (int64_t i = 0; i < n; ++i) spare[i] = rows[sorted[i].pos];
    memcpy(rows, spare, un * sizeof(int64_t));
    return true;
}

}  // namespace

int csv_view_rows(const csv_table *t, const char *query, csv_progress_fn progress,
                  void *user_data, int64_t **out_rows, int64_t *out_n) {
    if (out_rows == nullptr || out_n == nullptr) return -1;
    *out_rows = nullptr;
    *out_n = 0;
    if (t == nullptr) {
        csv_set_error("no table");
        return -1;
    }
    csv_view_query *q = csv_view_compile(t, query);
    if (q == nullptr) return -1;
    progress_ticker pt{progress, user_data, t->n_rows};
    heap_rows rows;
    int64_t n = 0;
    bool ok;
    {
        evaluator ev(t, q);
        ok = pt.report(0, 0) && prepare_nums(ev, pt) && filter_rows(ev, pt, &rows, &n) &&
             sort_rows(ev, pt, rows.get(), n) &&
             pt.report(t->n_rows, n);
        if (ok) ev.publish();
    }
    csv_view_query_free(q);
    if (!ok) return -1;
    // The list grew by doubling: give back what the kept rows do not use.
    void *fitted = n > 0 ? csv_realloc(rows.get(), static_cast<size_t>(n) * sizeof(int64_t)) : nullptr;
    if (fitted != nullptr) {
        rows.release();
        rows.reset(static_cast<int64_t *>(fitted));
    }
    *out_rows = rows.release();
    *out_n = n;
    return 0;
}
