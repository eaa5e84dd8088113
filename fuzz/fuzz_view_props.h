// Properties of views, checked by fuzz_view and replayed from
// fuzz/corpus/view/ by tests/test_reliability.cpp.
//
// A query runs over two tables: the one the input's CSV text gives, and a
// fixed one with numbers, texts, empty cells, short and long rows,
// non-ASCII and invalid UTF-8. Whatever the query, the call either keeps
// rows or fails with a message. Kept rows are distinct and in range, in
// table order when there are no sort keys, and the same set as without the
// sort keys. Conditions simple enough to decide on the cell's bytes alone
// (text ops, numbers well inside the exact range of a double, case folding
// of ASCII) are decided here and must agree; text sort keys are checked as
// an order, stable on ties, and so are number keys; one "auto" key lists
// rows as the column sort. Through the exported calls, csv_view keeps the
// same rows (or fails the same way), pages and source rows name them, a
// view of a view and a summary over a view of every row agree, a cancel
// takes no slot, and a view outlives its table's handle. Every handle is
// closed again.
#pragma once

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <yyjson.h>

#include "csv_queries.h"
#include "csv_view.h"
#include "fuzz_props.h"
#include "velmora_csv.h"

namespace vfuzz {

/* ---- the fixed table ------------------------------------------------------ */

inline const Bytes &view_fixed_csv() {
    static const Bytes text =
        "name,price,city,state,note\n"
        "Ann,10,Berlin,CA,x\n"
        "Bob,20.5,Bern,,\n"
        "Cy,abc,Paris,NY\n"                                      // short
        "Dee,9,berlin,CA,y,extra\n"                              // long
        "M\xC3\x9C" "LLER,9007199254740993,M\xC3\xBCnchen,,stra\xC3\x9F" "e\n"
        "M\xC3\xBCller,9007199254740992,\xFF\xFE,TX,STRASSE\n"   // invalid UTF-8
        ",-0,Z\xC3\xBCrich,ca,\n"
        "eve,1e1,Oslo,,nan\n"
        "Fay,,\xC3,NY,inf\n"                                     // cut sequence
        "\"a,b\",-3.5,\"two\nlines\",ny,\"q\"\"q\"\n"
        "\n";                                                    // blank
    return text;
}

/* ---- the query as JSON ------------------------------------------------------ */

// The member of an object with that key; the last one when a key repeats,
// as a query is read.
inline yyjson_val *member(yyjson_val *obj, const char *key) {
    yyjson_val *found = nullptr;
    size_t i, max;
    yyjson_val *k, *v;
    yyjson_obj_foreach(obj, i, max, k, v) {
        if (yyjson_equals_str(k, key)) found = v;
    }
    return found;
}

inline bool is_ascii(const Bytes &s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

inline Bytes ascii_lower(Bytes s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// The column a "col" value names, or -1.
inline int32_t view_col(const csv_table &t, yyjson_val *v) {
    if (yyjson_is_str(v)) return resolve_model(t, yyjson_get_str(v));
    if (yyjson_is_int(v)) {
        const int64_t n = yyjson_get_sint(v);
        if (yyjson_is_uint(v) && yyjson_get_uint(v) > INT64_MAX) return -1;
        return n >= 1 && n <= t.n_cols ? static_cast<int32_t>(n - 1) : -1;
    }
    return -1;
}

// A number of a cell or a query compared here only when a double holds it
// exactly and plainly: finite, below 2^53.
inline bool small_num(double d) { return isfinite(d) && fabs(d) < 9007199254740992.0; }

inline bool json_small_num(yyjson_val *v, double *out) {
    if (!yyjson_is_num(v)) return false;
    if (yyjson_is_real(v)) *out = yyjson_get_real(v);
    else if (yyjson_is_sint(v)) *out = static_cast<double>(yyjson_get_sint(v));
    else if (yyjson_get_uint(v) < (1ull << 53)) *out = static_cast<double>(yyjson_get_uint(v));
    else return false;
    return small_num(*out);
}

enum Verdict { V_NO, V_YES, V_UNKNOWN };

inline Verdict verdict(bool b) { return b ? V_YES : V_NO; }

// A text test on bytes.
inline bool text_op(const std::string &op, const Bytes &cell, const Bytes &v) {
    if (op == "eq") return cell == v;
    if (op == "ne") return cell != v;
    if (op == "contains") return cell.find(v) != Bytes::npos;
    if (op == "starts") return cell.size() >= v.size() && cell.compare(0, v.size(), v) == 0;
    if (op == "ends") return cell.size() >= v.size() && cell.compare(cell.size() - v.size(), v.size(), v) == 0;
    if (op == "lt") return cell < v;
    if (op == "le") return cell <= v;
    if (op == "gt") return cell > v;
    return cell >= v;  // ge
}

inline bool num_op(const std::string &op, double c, double v) {
    if (op == "eq") return c == v;
    if (op == "ne") return c != v;
    if (op == "lt") return c < v;
    if (op == "le") return c <= v;
    if (op == "gt") return c > v;
    return c >= v;  // ge
}

// One condition of a "where" on one row, decided on the cell's bytes when
// that is simple; V_UNKNOWN otherwise ("any", regex, non-ASCII folding,
// numbers a double does not hold plainly).
inline Verdict decide(const csv_table &t, yyjson_val *cond, int64_t row) {
    if (!yyjson_is_obj(cond) || member(cond, "any") != nullptr) return V_UNKNOWN;
    const int32_t col = view_col(t, member(cond, "col"));
    yyjson_val *opv = member(cond, "op"), *value = member(cond, "value"), *cs = member(cond, "case");
    if (col < 0 || !yyjson_is_str(opv)) return V_UNKNOWN;
    const std::string op = yyjson_get_str(opv);
    const bool fold = yyjson_equals_str(cs, "fold");
    Bytes cell = cell_of(t, row, col);
    if (op == "empty") return verdict(cell.empty());
    if (op == "nonempty") return verdict(!cell.empty());
    static const char *const text_ops[] = {"eq", "ne", "contains", "starts", "ends", "lt", "le", "gt", "ge"};
    const bool known = std::find_if(std::begin(text_ops), std::end(text_ops),
                                    [&](const char *o) { return op == o; }) != std::end(text_ops);
    if (known && yyjson_is_str(value)) {
        Bytes v(yyjson_get_str(value), yyjson_get_len(value));
        if (fold) {
            if (!is_ascii(v) || !is_ascii(cell)) return V_UNKNOWN;
            v = ascii_lower(v);
            cell = ascii_lower(cell);
        }
        return verdict(text_op(op, cell, v));
    }
    if (cell.find('\0') != Bytes::npos) return V_UNKNOWN;
    double x = 0;
    const bool cell_num = csv_is_numeric_field(cell.data(), cell.size(), &x) != 0;
    if (known && op != "contains" && op != "starts" && op != "ends" && yyjson_is_num(value)) {
        double v;
        if (!json_small_num(value, &v)) return V_UNKNOWN;
        if (!cell_num) return V_NO;
        return small_num(x) ? verdict(num_op(op, x, v)) : V_UNKNOWN;
    }
    if (op == "between" && yyjson_is_arr(value) && yyjson_arr_size(value) == 2) {
        yyjson_val *lo = yyjson_arr_get(value, 0), *hi = yyjson_arr_get(value, 1);
        if (yyjson_is_str(lo) && yyjson_is_str(hi)) {
            Bytes l(yyjson_get_str(lo), yyjson_get_len(lo)), h(yyjson_get_str(hi), yyjson_get_len(hi));
            if (fold) {
                if (!is_ascii(l) || !is_ascii(h) || !is_ascii(cell)) return V_UNKNOWN;
                l = ascii_lower(l);
                h = ascii_lower(h);
                cell = ascii_lower(cell);
            }
            return verdict(cell >= l && cell <= h);
        }
        double l, h;
        if (!json_small_num(lo, &l) || !json_small_num(hi, &h)) return V_UNKNOWN;
        if (!cell_num) return V_NO;
        return small_num(x) ? verdict(x >= l && x <= h) : V_UNKNOWN;
    }
    if (op == "in" && yyjson_is_arr(value)) {
        // Only lists of texts, compared without folding.
        if (fold) return V_UNKNOWN;
        size_t i, max;
        yyjson_val *e;
        bool hit = false;
        yyjson_arr_foreach(value, i, max, e) {
            if (!yyjson_is_str(e)) return V_UNKNOWN;
            hit = hit || cell == Bytes(yyjson_get_str(e), yyjson_get_len(e));
        }
        return verdict(hit);
    }
    return V_UNKNOWN;
}

// The search on one row: text found in any column, exact or ASCII folding.
inline Verdict decide_search(const csv_table &t, yyjson_val *search, int64_t row) {
    if (!yyjson_is_obj(search)) return V_UNKNOWN;
    yyjson_val *text = member(search, "text"), *cols = member(search, "cols"), *cs = member(search, "case");
    if (!yyjson_is_str(text) || (cols != nullptr && !yyjson_is_null(cols))) return V_UNKNOWN;
    const bool fold = cs == nullptr || yyjson_equals_str(cs, "fold");
    Bytes q(yyjson_get_str(text), yyjson_get_len(text));
    if (fold && !is_ascii(q)) return V_UNKNOWN;
    bool unknown = false;
    for (int32_t c = 0; c < t.n_cols; ++c) {
        Bytes cell = cell_of(t, row, c);
        if (fold && !is_ascii(cell)) {
            unknown = true;
            continue;
        }
        if ((fold ? ascii_lower(cell) : cell).find(fold ? ascii_lower(q) : q) != Bytes::npos) return V_YES;
    }
    return unknown ? V_UNKNOWN : V_NO;
}

// Every kept row passes each decided condition; every row that passes all
// of them, all decided, is kept.
inline std::string check_view_filter(const csv_table &t, yyjson_val *root, const std::vector<int64_t> &rows) {
    yyjson_val *where = member(root, "where"), *search = member(root, "search");
    std::vector<bool> kept(static_cast<size_t>(t.n_rows), false);
    for (int64_t r : rows) kept[static_cast<size_t>(r)] = true;
    for (int64_t r = 0; r < t.n_rows; ++r) {
        Verdict all = V_YES;
        size_t i, max;
        yyjson_val *cond;
        yyjson_arr_foreach(where, i, max, cond) {
            const Verdict v = decide(t, cond, r);
            VF_CHECK(!(v == V_NO && kept[static_cast<size_t>(r)]),
                     "row " << r << " kept against condition " << i);
            if (v != V_YES) all = v == V_NO ? V_NO : (all == V_NO ? V_NO : V_UNKNOWN);
        }
        if (search != nullptr) {
            const Verdict v = decide_search(t, search, r);
            VF_CHECK(!(v == V_NO && kept[static_cast<size_t>(r)]), "row " << r << " kept without the search text");
            if (v != V_YES) all = v == V_NO ? V_NO : (all == V_NO ? V_NO : V_UNKNOWN);
        }
        VF_CHECK(!(all == V_YES && !kept[static_cast<size_t>(r)]), "row " << r << " passes every condition, not kept");
    }
    return "";
}

// A cell as a number key orders it: plain integers exactly, other numbers
// as their double (a long double holds both exactly), NaN above all.
struct NumKey {
    bool num = false, nan = false;
    long double v = 0;
};

inline NumKey num_key(const Bytes &cell) {
    NumKey k;
    double d;
    if (!csv_is_numeric_field(cell.data(), cell.size(), &d)) return k;
    k.num = true;
    k.nan = isnan(d);
    k.v = d;
    size_t b = 0, e = cell.size();
    while (b < e && is_blank_byte(cell[b])) ++b;
    while (e > b && is_blank_byte(cell[e - 1])) --e;
    const Bytes plain = cell.substr(b, e - b);
    errno = 0;
    char *end = nullptr;
    const long long i = strtoll(plain.c_str(), &end, 10);
    const bool digits = !plain.empty() && plain.find_first_not_of("+-0123456789") == Bytes::npos;
    if (digits && errno == 0 && end == plain.c_str() + plain.size()) k.v = static_cast<long double>(i);
    return k;
}

inline int num_key_cmp(const NumKey &a, const NumKey &b) {
    if (a.nan || b.nan) return a.nan - b.nan;
    return (a.v > b.v) - (a.v < b.v);
}

// Sort keys all "as": "text" or "number": consecutive rows in key order
// (numbers before non-numbers in either direction), ties in table order.
// Empty when some key is "auto".
inline std::string check_key_order(const csv_table &t, yyjson_val *sort, const std::vector<int64_t> &rows) {
    struct Key {
        int32_t col;
        bool desc, number;
    };
    std::vector<Key> keys;
    size_t i, max;
    yyjson_val *k;
    yyjson_arr_foreach(sort, i, max, k) {
        yyjson_val *as = member(k, "as");
        if (!yyjson_equals_str(as, "text") && !yyjson_equals_str(as, "number")) return "";
        const int32_t col = view_col(t, member(k, "col"));
        if (col < 0) return "";
        keys.push_back({col, yyjson_get_bool(member(k, "desc")), yyjson_equals_str(as, "number")});
    }
    for (size_t p = 1; p < rows.size(); ++p) {
        int c = 0;
        for (const Key &key : keys) {
            const Bytes a = cell_of(t, rows[p - 1], key.col), b = cell_of(t, rows[p], key.col);
            if (key.number) {
                const NumKey x = num_key(a), y = num_key(b);
                c = x.num != y.num ? (x.num ? -1 : 1) : (x.num ? num_key_cmp(x, y) : 0);
                if (x.num && y.num && key.desc) c = -c;
            } else {
                c = a.compare(b);
                c = key.desc ? -c : c;
            }
            if (c != 0) break;
        }
        VF_CHECK(c < 0 || (c == 0 && rows[p - 1] < rows[p]),
                 "rows " << rows[p - 1] << " and " << rows[p] << " out of key order at " << p);
    }
    return "";
}

/* ---- running a query ------------------------------------------------------ */

struct ViewRun {
    int rc = -1;
    std::vector<int64_t> rows;
    std::string error;
    bool handed_out = false;  // a failed call that left rows or a count behind
};

inline ViewRun run_view(const csv_table &t, const std::string &q, csv_progress_fn progress = nullptr,
                        void *user_data = nullptr) {
    ViewRun out;
    int64_t *rows = reinterpret_cast<int64_t *>(8);  // must be replaced or nulled
    int64_t n = -7;
    csv_clear_error();
    out.rc = csv_view_rows(&t, q.c_str(), progress, user_data, &rows, &n);
    out.error = csv_last_error();
    if (out.rc == 0) {
        if (rows != nullptr) out.rows.assign(rows, rows + n);
        csv_free(rows);
    } else {
        out.handed_out = rows != nullptr || n != 0;
    }
    return out;
}

// The query without its sort keys, or "" when it cannot be written.
inline std::string without_sort(yyjson_doc *doc) {
    yyjson_mut_doc *m = yyjson_doc_mut_copy(doc, nullptr);
    if (m == nullptr) return "";
    yyjson_mut_val *root = yyjson_mut_doc_get_root(m);
    while (yyjson_mut_obj_remove_key(root, "sort") != nullptr) {
    }
    char *s = yyjson_mut_write(m, 0, nullptr);
    yyjson_mut_doc_free(m);
    std::string out = s ? s : "";
    free(s);
    return out;
}

// The properties of one query over one table, through the internal call.
inline std::string check_view_rows(const csv_table &t, const std::string &q, int cancel_at, ViewRun *out) {
    ProgressLog log;
    ViewRun run = run_view(t, q, progress_record, &log);
    *out = run;
    if (run.rc != 0) {
        VF_CHECK(run.rc == -1, "csv_view_rows returned " << run.rc);
        VF_CHECK(!run.error.empty(), "failed without a message");
        VF_CHECK(!run.handed_out, "a failed view handed out rows");
        VF_CHECK(run.error != "cancelled by progress callback", "cancelled without being asked");
        // Failing again the same way: nothing was left half done.
        const ViewRun again = run_view(t, q);
        VF_CHECK(again.rc == -1 && again.error == run.error,
                 "second run " << again.rc << " " << show(again.error) << ", first " << show(run.error));
        return "";
    }
    const std::vector<int64_t> &rows = run.rows;
    VF_CHECK(static_cast<int64_t>(rows.size()) <= t.n_rows, rows.size() << " rows of " << t.n_rows);
    std::vector<bool> seen(static_cast<size_t>(t.n_rows), false);
    for (int64_t r : rows) {
        VF_CHECK(r >= 0 && r < t.n_rows, "row " << r << " out of range");
        VF_CHECK(!seen[static_cast<size_t>(r)], "row " << r << " kept twice");
        seen[static_cast<size_t>(r)] = true;
    }
    VF_TRY(check_progress(log, t.n_rows, t.n_rows, static_cast<int64_t>(rows.size())));
    VF_CHECK(run_view(t, q).rows == rows, "a second run kept other rows");

    // A cancel at any progress call fails the call and hands out nothing.
    if (cancel_at > 0 && static_cast<size_t>(cancel_at) <= log.calls.size()) {
        ProgressLog cancel;
        cancel.cancel_at = cancel_at - 1;
        const ViewRun c = run_view(t, q, progress_record, &cancel);
        VF_CHECK(c.rc == -1 && c.error == "cancelled by progress callback",
                 "cancel at call " << cancel_at << " gave " << c.rc << " " << show(c.error));
        VF_CHECK(!c.handed_out, "a cancelled view handed out rows");
    }

    Doc doc;
    doc.d = yyjson_read(q.c_str(), q.size(), 0);
    VF_CHECK(yyjson_is_obj(doc.root()), "a query that is not a JSON object succeeded: " << show(q));
    yyjson_val *root = doc.root();
    yyjson_val *sort = member(root, "sort");
    VF_TRY(check_view_filter(t, root, rows));
    if (sort == nullptr || yyjson_arr_size(sort) == 0) {
        for (size_t p = 1; p < rows.size(); ++p)
            VF_CHECK(rows[p - 1] < rows[p], "no sort keys, yet row " << rows[p] << " follows " << rows[p - 1]);
        return "";
    }
    // Sorting only orders the rows the conditions keep.
    const std::string plain = without_sort(doc.d);
    if (!plain.empty()) {
        const ViewRun unsorted = run_view(t, plain);
        VF_CHECK(unsorted.rc == 0, "the query without sort keys failed: " << unsorted.error);
        std::vector<int64_t> set = rows;
        std::sort(set.begin(), set.end());
        VF_CHECK(set == unsorted.rows, "sort keys changed which rows are kept");
    }
    VF_TRY(check_key_order(t, sort, rows));
    // One "auto" key over every row lists them as the column sort does.
    yyjson_val *key = yyjson_arr_get_first(sort);
    yyjson_val *as = member(key, "as");
    if (yyjson_arr_size(sort) == 1 && member(root, "where") == nullptr && member(root, "search") == nullptr &&
        (as == nullptr || yyjson_equals_str(as, "auto"))) {
        const int32_t col = view_col(t, member(key, "col"));
        int64_t *want = nullptr, n = 0;
        VF_CHECK(col >= 0, "sort by an unknown column succeeded");
        VF_CHECK(csv_sort_rows(&t, col, yyjson_get_bool(member(key, "desc")), &want, &n) == 0,
                 "csv_sort_rows failed: " << csv_last_error());
        const std::vector<int64_t> w(want, want + n);
        csv_free(want);
        VF_CHECK(w == rows, "one auto key does not list rows as the column sort");
    }
    return "";
}

/* ---- the exported calls ---------------------------------------------------- */

// The rows a csv_source_rows answer lists, or a description of what is wrong.
inline std::string source_rows(int v, int64_t n, std::vector<int64_t> *out) {
    Doc doc;
    VF_TRY(parse_json(csv_source_rows(v, 0, n), &doc, "csv_source_rows"));
    VF_CHECK(yyjson_is_arr(doc.root()), "csv_source_rows is not a list");
    size_t i, max;
    yyjson_val *e;
    yyjson_arr_foreach(doc.root(), i, max, e) {
        VF_CHECK(yyjson_is_int(e), "csv_source_rows item " << i << " is not an integer");
        out->push_back(yyjson_get_sint(e));
    }
    return "";
}

// The checks of a view handle `v` over table `t` (handle h) that kept `rows`.
inline std::string check_open_view(int h, int v, const csv_table &t, const std::vector<int64_t> &rows,
                                   int page_offset, int page_limit) {
    const int64_t n = static_cast<int64_t>(rows.size());
    VF_CHECK(csv_row_count(v) == (n > INT_MAX ? INT_MAX : n), "csv_row_count of the view " << csv_row_count(v));
    VF_CHECK(csv_col_count(v) == t.n_cols, "csv_col_count of the view");
    std::vector<int64_t> src;
    VF_TRY(source_rows(v, n, &src));
    VF_CHECK(src == rows, "csv_source_rows differs from the rows kept");
    const int64_t start = std::min<int64_t>(page_offset, n);
    const int64_t end = page_limit < 0 ? n : std::min<int64_t>(start + page_limit, n);
    {
        Doc doc;
        VF_TRY(parse_json(csv_rows(v, page_offset, page_limit), &doc, "csv_rows of a view"));
        VF_TRY(check_rows_doc(t, doc.root(), std::vector<int64_t>(rows.begin() + start, rows.begin() + end),
                              all_cols(t), "csv_rows of a view"));
    }
    // A view of the view keeps the same rows, listed by their base rows.
    const int vv = csv_view(v, "{}");
    VF_CHECK(vv >= 0, "a view of the view failed: " << csv_last_error());
    std::vector<int64_t> again;
    std::string err = source_rows(vv, n, &again);
    if (err.empty() && again != rows) err = "a view of the view lists other rows";
    csv_close(vv);
    VF_TRY(err);
    // A view of every row summarises a column as the table does.
    if (t.n_cols > 0) {
        const int all = csv_view(h, "{}");
        VF_CHECK(all >= 0, "a view of every row failed: " << csv_last_error());
        const char *a = csv_summary(h, "1", nullptr);
        const std::string want = a ? a : std::string("failed: ") + csv_last_error();
        const char *b = csv_summary(all, "1", nullptr);
        const std::string got = b ? b : std::string("failed: ") + csv_last_error();
        csv_close(all);
        VF_CHECK(got == want, "summary over a view of every row " << show(got) << ", over the table " << show(want));
    }
    return "";
}

inline int open_handles() {
    int n = 0;
    for (int i = 0; i < CSV_MAX_HANDLES; ++i) n += csv_table_get(i) != nullptr;
    return n;
}

// csv_view_progress cancelled at its `cancel_at`-th progress call (when it
// makes that many): -1 with the message, and no slot taken.
inline std::string check_view_cancel(int h, const std::string &q, int cancel_at) {
    ProgressLog log;
    const int v = csv_view_progress(h, q.c_str(), progress_record, &log);
    csv_close(v);
    if (v < 0 || static_cast<size_t>(cancel_at) > log.calls.size()) return "";
    const int before = open_handles();
    ProgressLog cancel;
    cancel.cancel_at = cancel_at - 1;
    const int c = csv_view_progress(h, q.c_str(), progress_record, &cancel);
    if (c >= 0) csv_close(c);
    VF_CHECK(c == -1 && strcmp(csv_last_error(), "cancelled by progress callback") == 0,
             "csv_view_progress cancelled at call " << cancel_at << " gave " << c << " " << show(csv_last_error()));
    VF_CHECK(open_handles() == before, "a cancelled view took a slot");
    return "";
}

// csv_view over a loaded handle: the same rows as the internal call, or
// the same failure. With close_base the table's handle is closed while the
// view is open: the view keeps the table and answers as before.
inline std::string check_view_handle(int h, const csv_table &t, const std::string &q, const ViewRun &run,
                                     int page_offset, int page_limit, bool close_base) {
    csv_clear_error();
    const int v = csv_view(h, q.c_str());
    if (run.rc != 0) {
        VF_CHECK(v == -1, "csv_view succeeded where the rows failed with " << show(run.error));
        VF_CHECK(csv_last_error() == stored_msg(run.error),
                 "csv_view message " << show(csv_last_error()) << ", expected " << show(run.error));
        return "";
    }
    VF_CHECK(v >= 0, "csv_view failed: " << csv_last_error());
    std::string err = check_open_view(h, v, t, run.rows, page_offset, page_limit);
    if (err.empty() && close_base) {
        const char *page = csv_rows(v, page_offset, page_limit);
        const std::string before = page ? page : "";
        csv_close(h);
        page = csv_rows(v, page_offset, page_limit);
        if (page == nullptr || before != page) err = "the view answers otherwise once its table is closed";
    }
    csv_close(v);
    VF_TRY(err);
    VF_CHECK(csv_row_count(v) == -1, "a closed view still answers");
    return "";
}

/* ---- target --------------------------------------------------------------- */

// Byte 0: bit 0 the CSV text has a header line; bits 1-3 the progress call
// that cancels a second run (0: none); bits 4-7 the page asked of the view
// (offset bits 4-5, limit bits 6-7: -1, 0, 1, 3). Then the CSV text up to
// the first NUL byte, then the query (to the next NUL). Without a NUL the
// whole rest is the query, over an empty text.
inline std::string check_view(const uint8_t *data, size_t size) {
    if (size < 1) return "";
    const uint8_t flags = data[0];
    const Bytes rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t nul = rest.find('\0');
    const Bytes csv = nul == Bytes::npos ? Bytes() : rest.substr(0, nul);
    const std::string q = cut_nul(nul == Bytes::npos ? rest : rest.substr(nul + 1));
    const bool has_header = flags & 1;
    const int cancel_at = (flags >> 1) & 7;
    const int page_offset = (flags >> 4) & 3;
    static const int limits[] = {-1, 0, 1, 3};
    const int page_limit = limits[(flags >> 6) & 3];

    const std::string &path = api_temp_path();
    const Bytes *texts[] = {&view_fixed_csv(), &csv};
    for (int which = 0; which < 2; ++which) {
        VF_CHECK(write_file(path, *texts[which]), "cannot write " << path);
        const bool header = which == 0 || has_header;
        const int h = csv_load(path.c_str(), header);
        VF_CHECK(h >= 0, "csv_load failed: " << csv_last_error());
        const csv_table &t = *csv_table_get(h);
        ViewRun run;
        std::string err = check_view_rows(t, q, cancel_at, &run);
        // The input's table is closed while its view is open.
        const bool close_base = which == 1 && run.rc == 0;
        if (err.empty() && cancel_at > 0) err = check_view_cancel(h, q, cancel_at);
        if (err.empty()) err = check_view_handle(h, t, q, run, page_offset, page_limit, close_base);
        csv_close(h);  // no-op when closed already: nothing else took the slot
        if (!err.empty()) return (which == 0 ? "fixed table: " : "input table: ") + err;
    }
    return "";
}

}  // namespace vfuzz
