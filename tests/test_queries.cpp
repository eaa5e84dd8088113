// Tests of the query modules: column selection, row search, row sort and
// column statistics, both through their internal entry points and through
// the exported functions on loaded files.
#include <math.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "csv_alloc.h"
#include "csv_cells.h"
#include "csv_emit.h"
#include "csv_parse.h"
#include "csv_queries.h"
#include "csv_registry.h"
#include "csv_table.h"
#include "test_util.h"
#include "velmora_csv.h"

namespace {

using Rows = std::vector<int64_t>;

// One CSV field, always quoted (so commas, quotes and NUL bytes survive).
std::string quoted(const std::string &v) {
    std::string out = "\"";
    for (char ch : v) {
        // A double quote inside the value is written twice, so a"b becomes "a""b" and the parser
        // reads the one quote back; commas, newlines and NUL bytes need no escape once the field
        // is quoted.
        if (ch == '"') out += '"';
        out += ch;
    }
    return out + "\"";
}

// A table "id,v" whose column 1 holds `values` in row order; an empty
// string is an empty cell.
std::string column_csv(const std::vector<std::string> &values) {
    std::string text = "id,v\n";
    // Column 0 holds the row index, so its texts are all distinct. An empty value is written with
    // nothing between the commas and not as "", so {"9", ""} gives id,v then 0,"9" then 1, which
    // makes row 1 a truly empty cell.
    for (size_t i = 0; i < values.size(); ++i)
        text += std::to_string(i) + "," + (values[i].empty() ? "" : quoted(values[i])) + "\n";
    return text;
}

// A loaded file, closed at the end of the scope.
struct Loaded {
    // Stays -1 until csv_load answers, so the destructor always has a value to pass to csv_close.
    int h = -1;
    Loaded(const std::string &name, const std::string &text, int has_header = 1) {
        h = csv_load(vtest::write_temp(name, text).c_str(), has_header);
        // EXPECT and not ASSERT, because a constructor cannot return early; a failed load leaves a
        // negative h for the tests to trip over.
        EXPECT_GE(h, 0) << csv_last_error();
    }
    ~Loaded() { csv_close(h); }
    // Copying is deleted so that each load is closed by exactly one destructor.
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
};

// Building a std::string from a null pointer is undefined, so null results are turned into the
// text "(null)", which shows up in failure messages and never equals a JSON document.
std::string str_or_null(const char *s) { return s == nullptr ? "(null)" : s; }

// The JSON of the rows document listing `rows` of handle h, in that order,
// assembled from single-row pages of csv_rows.
std::string rows_json(int h, const Rows &rows) {
    std::string out = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
        // A page of one row starting at rows[i] is that row's document alone, wrapped in its own
        // brackets.
        std::string one = str_or_null(csv_rows(h, static_cast<int>(rows[i]), 1));
        // Even an empty page "[]" has two bytes, so the substr below never runs past the text.
        EXPECT_GE(one.size(), 2u);
        if (i) out += ",";
        // The brackets are stripped and the objects joined with commas. For rows {3, 0} the result
        // is "[" + object 3 + "," + object 0 + "]", which is what a call that lists those rows in
        // that order should return.
        out += one.substr(1, one.size() - 2);
    }
    return out + "]";
}

Rows sort_order(const csv_table *t, int32_t col, int32_t desc) {
    // The null list and the count of -1 are the values seen if the call never writes its outputs.
    int64_t *list = nullptr;
    int64_t n = -1;
    EXPECT_EQ(csv_sort_rows(t, col, desc, &list, &n), 0) << csv_last_error();
    // The n > 0 guard turns a count of 0, or of -1 when the call failed, into an empty vector
    // instead of a bad range.
    Rows out(list, list + (n > 0 ? n : 0));
    csv_free(list);
    return out;
}

Rows search_rows(const csv_table *t, int32_t col, const char *q, int32_t ci) {
    int64_t *list = nullptr;
    int64_t n = -1;
    EXPECT_EQ(csv_search_rows(t, col, q, ci, &list, &n), 0) << csv_last_error();
    Rows out(list, list + (n > 0 ? n : 0));
    // With no match the call must hand back a null list, not an empty allocation, so csv_free
    // below gets null.
    if (n == 0) EXPECT_EQ(list, nullptr) << "no match allocates no list";
    csv_free(list);
    return out;
}

Rows iota_rows(int64_t n) {
    // Gives 0, 1, ..., n-1: the order of a table left as it is, and every row of a match-all
    // search.
    Rows r(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) r[static_cast<size_t>(i)] = i;
    return r;
}

/* ---- row sort: fixed cases ------------------------------------------------ */

struct SortCase {
    const char *name;
    // Cells of column 1, one per row in row order; an empty string is an empty cell.
    std::vector<std::string> values;
    // Expected row orders for direction 0 and for direction 1.
    Rows asc;
    Rows desc;
};

// gtest calls this to print a parameter, so failures show the case name and not a byte dump of the
// vectors.
void PrintTo(const SortCase &c, std::ostream *os) { *os << c.name; }

class SortCases : public ::testing::TestWithParam<SortCase> {};

TEST_P(SortCases, OrdersRowsBothWays) {
    const SortCase &c = GetParam();
    vtest::Table t(column_csv(c.values), true);
    // The header line of column_csv is not a row, so the row count equals the number of values.
    ASSERT_EQ(t->n_rows, static_cast<int64_t>(c.values.size()));
    EXPECT_EQ(sort_order(t.get(), 1, 0), c.asc);
    EXPECT_EQ(sort_order(t.get(), 1, 1), c.desc);
    // Any non-zero direction is descending.
    EXPECT_EQ(sort_order(t.get(), 1, -7), c.desc);
}

// A one-byte string holding NUL. A literal "\0" turned into std::string would stop at the NUL and
// give an empty string.
const std::string kNul(1, '\0');

// In numeric_with_empty, ascending puts the empty row 2 first, then 9 (row 1), 10 (row 0), 100
// (row 3). Descending gives {3, 0, 1, 2}: empties go last, and it is not the ascending list
// reversed. Equal keys keep row order in both directions, so 5 and 5.0 give {2, 0, 1} and {0, 1,
// 2}. NaN sorts above every number, and a column holding any non-numeric text is ordered by bytes.
// The last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Table, SortCases,
    ::testing::Values(
        SortCase{"numeric_with_empty", {"10", "9", "", "100"}, {2, 1, 0, 3}, {3, 0, 1, 2}},
        SortCase{"equal_values_keep_row_order", {"5", "5.0", "3"}, {2, 0, 1}, {0, 1, 2}},
        SortCase{"one_text_makes_column_text", {"10", "9", "x"}, {0, 1, 2}, {2, 1, 0}},
        SortCase{"bytes_case_and_prefix", {"b", "a", "B", "ab", ""}, {4, 2, 1, 3, 0}, {0, 3, 1, 2, 4}},
        SortCase{"all_empty", {"", ""}, {0, 1}, {0, 1}},
        SortCase{"all_equal_text", {"x", "x", "x"}, {0, 1, 2}, {0, 1, 2}},
        SortCase{"spaces_around_number", {"10", "  5", "7  "}, {1, 2, 0}, {0, 2, 1}},
        SortCase{"zero_and_minus_zero_tie", {"0", "-0", "0.0", "-1"}, {3, 0, 1, 2}, {0, 1, 2, 3}},
        SortCase{"hex_and_exponent", {"0x10", "1e1", "15", "-0x1p4"}, {3, 1, 2, 0}, {0, 2, 1, 3}},
        SortCase{"infinities", {"inf", "1", "-Infinity", "1e999"}, {2, 1, 0, 3}, {0, 3, 1, 2}},
        SortCase{"nan_spellings_after_numbers",
                 {"3", "", "nan", "-1", "NaN", "-nan", "2", "nan(123)", ""},
                 {1, 8, 3, 6, 0, 2, 4, 5, 7},
                 {2, 4, 5, 7, 0, 6, 3, 1, 8}},
        SortCase{"nan_with_infinity", {"nan", "inf", "-inf", "NAN"}, {2, 1, 0, 3}, {0, 3, 1, 2}},
        SortCase{"only_nan", {"nan", "nan", "NaN"}, {0, 1, 2}, {0, 1, 2}},
        SortCase{"negative_numbers", {"-1", "-10", "-2.5", "0"}, {1, 2, 0, 3}, {3, 0, 2, 1}},
        SortCase{"text_bytes_unsigned", {"\xff", "a", "\x7f", "A"}, {3, 1, 2, 0}, {0, 2, 1, 3}},
        SortCase{"nul_bytes_compared", {"a" + kNul + "b", "a" + kNul + "a", "a", "a" + kNul},
                 {2, 3, 1, 0}, {0, 1, 3, 2}},
        SortCase{"long_common_prefix",
                 {"abcdefghij2", "abcdefghij1", "abcdefgh", "abcdefghij", "abcdefghi"},
                 {2, 4, 3, 1, 0}, {0, 1, 3, 4, 2}},
        SortCase{"eight_byte_prefix_ties", {"12345678b", "12345678", "12345678a", "12345678"},
                 {1, 3, 2, 0}, {0, 2, 1, 3}},
        // The same bytes up to a NUL, then a difference: short texts and
        // texts sharing more than 64 bytes.
        SortCase{"bytes_after_nul_count", {"p" + kNul + "pb", "p" + kNul + "pazz", "p" + kNul + "p"},
                 {2, 1, 0}, {0, 1, 2}},
        SortCase{"bytes_after_nul_count_deep",
                 {std::string(40, 'p') + kNul + std::string(39, 'p') + "b",
                  std::string(40, 'p') + kNul + std::string(39, 'p') + "azz",
                  std::string(40, 'p') + kNul + std::string(39, 'p')},
                 {2, 1, 0}, {0, 1, 2}},
        SortCase{"text_with_empty_cells", {"", "b", "", "a"}, {0, 2, 3, 1}, {1, 3, 0, 2}},
        SortCase{"single_row", {"x"}, {0}, {0}},
        SortCase{"numbers_as_text_by_bytes", {"10", "9", "100", "x1"}, {0, 2, 1, 3}, {3, 1, 2, 0}}),
    [](const ::testing::TestParamInfo<SortCase> &info) { return std::string(info.param.name); });

TEST(SortRows, TableWithoutRowsGivesEmptyList) {
    // A header and no body: zero rows, and column 1 exists.
    vtest::Table t("a,b\n", true);
    ASSERT_EQ(t->n_rows, 0);
    // A non-null sentinel, so a call that left the list unwritten would show here.
    int64_t *list = reinterpret_cast<int64_t *>(0x1);
    int64_t n = 99;
    EXPECT_EQ(csv_sort_rows(t.get(), 1, 0, &list, &n), 0);
    EXPECT_EQ(n, 0);
    csv_free(list);
}

TEST(SortRows, RejectsBadArgumentsAndColumns) {
    vtest::Table t("a,b\n1,2\n", true);
    int64_t *list = reinterpret_cast<int64_t *>(0x1);
    int64_t n = 99;
    // A call with a null argument must fail without touching the error text; this marker shows
    // whether it was overwritten.
    csv_set_error("untouched");
    EXPECT_EQ(csv_sort_rows(nullptr, 0, 0, &list, &n), -1);
    EXPECT_EQ(csv_sort_rows(t.get(), 0, 0, nullptr, &n), -1);
    EXPECT_EQ(csv_sort_rows(t.get(), 0, 0, &list, nullptr), -1);
    EXPECT_STREQ(csv_last_error(), "untouched");
    // Column 2 is one past the last of the two columns; INT32_MAX checks that a huge index is not
    // wrapped into range.
    for (int32_t col : {-1, 2, INT32_MAX}) {
        list = reinterpret_cast<int64_t *>(0x1);
        n = 99;
        EXPECT_EQ(csv_sort_rows(t.get(), col, 0, &list, &n), -1);
        EXPECT_STREQ(csv_last_error(), "column index out of range");
        // On a bad column both outputs are reset, so the caller never sees the sentinel values.
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(n, 0);
    }
}

TEST(SortRows, LeavesTableUnchanged) {
    vtest::Table t(column_csv({"3", "1", "2"}), true);
    // A copy of every cell taken before sorting; the sort must produce a separate list of row
    // numbers and leave the cells in place.
    auto before = vtest::rows(*t.get());
    sort_order(t.get(), 1, 0);
    sort_order(t.get(), 1, 1);
    EXPECT_EQ(vtest::rows(*t.get()), before);
}

/* ---- row sort: against a plain reference ---------------------------------- */

// The order written out rule by rule and sorted stably, so that equal keys
// keep their row order.
Rows reference_order(const std::vector<std::string> &values, bool desc) {
    // A column sorts as numbers only if it has at least one numeric non-empty cell and no other
    // kind; empty cells do not count either way. So {"10", "9", "x"} is text, and {"", ""} is not
    // numeric.
    bool numeric = false, all = true;
    std::vector<double> num(values.size(), 0.0);
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i].empty()) continue;
        double v;
        // The library's own number test is used, so hex, exponents, infinities, NaN spellings and
        // surrounding blanks count exactly as in the code under test.
        if (csv_is_numeric_field(values[i].data(), values[i].size(), &v)) {
            num[i] = v;
            numeric = true;
        } else {
            all = false;
        }
    }
    numeric = numeric && all;
    // -1, 0, 1 in ascending order.
    auto cmp = [&](size_t a, size_t b) {
        bool ea = values[a].empty(), eb = values[b].empty();
        // Empty cells rank below everything else and tie with each other, in both kinds of column.
        if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);
        if (numeric) {
            double x = num[a], y = num[b];
            bool nx = isnan(x), ny = isnan(y);
            // NaN ranks above every number, infinities included, and all NaN spellings tie with
            // each other.
            if (nx || ny) return nx == ny ? 0 : (nx ? 1 : -1);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        // std::string::compare goes through char_traits<char>, which compares bytes as unsigned
        // char and then by length, so "\xff" sorts after "a" and "a" before "a" followed by NUL.
        int r = values[a].compare(values[b]);  // bytes as unsigned, then length
        return (r > 0) - (r < 0);
    };
    Rows order = iota_rows(static_cast<int64_t>(values.size()));
    // stable_sort keeps equal keys in row order. Descending uses r > 0 and not a reversed list, so
    // ties stay in row order there too: values {"", "1"} give {0, 1} ascending and {1, 0}
    // descending.
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        int r = cmp(static_cast<size_t>(a), static_cast<size_t>(b));
        return desc ? r > 0 : r < 0;
    });
    return order;
}

struct RandomSortCase {
    const char *name;
    // Values drawn with replacement for each row, so large tables repeat values and exercise ties.
    std::vector<std::string> pool;
    int rows;
};

void PrintTo(const RandomSortCase &c, std::ostream *os) { *os << c.name; }

class SortMatchesReference : public ::testing::TestWithParam<RandomSortCase> {};

TEST_P(SortMatchesReference, BothDirections) {
    const RandomSortCase &c = GetParam();
    // A fixed seed makes every run draw the same table, so a failure can be reproduced.
    std::mt19937 rng(12345);
    std::vector<std::string> values;
    for (int i = 0; i < c.rows; ++i) values.push_back(c.pool[rng() % c.pool.size()]);
    vtest::Table t(column_csv(values), true);
    ASSERT_EQ(t->n_rows, c.rows);
    EXPECT_EQ(sort_order(t.get(), 1, 0), reference_order(values, false));
    EXPECT_EQ(sort_order(t.get(), 1, 1), reference_order(values, true));
}

std::vector<std::string> random_numbers() {
    // Hand-picked spellings: empties, NaN variants, signed infinities, both zeros, padded, hex and
    // exponent forms.
    std::vector<std::string> pool = {"", "", "nan", "-nan", "NaN", "inf", "-inf", "0", "-0",
                                     "0.0", "  7", "0x10", "1e3", "-2.25", "1.5"};
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    char buf[64];
    for (int i = 0; i < 300; ++i) {
        // %.17g prints enough digits for the text to read back as the same double.
        snprintf(buf, sizeof buf, "%.17g", d(rng));
        pool.push_back(buf);
        // Small integers from -25 to 24 give many exact ties among the 600 added entries.
        snprintf(buf, sizeof buf, "%d", static_cast<int>(rng() % 50) - 25);
        pool.push_back(buf);
    }
    return pool;
}

std::vector<std::string> random_texts() {
    std::vector<std::string> pool = {""};
    std::mt19937 rng(9);
    // Upper and lower case, a byte above 0x7f, a space and NUL, so case, unsigned order and
    // embedded NUL all matter.
    const std::string alphabet = std::string("aAb\xff ") + kNul;
    for (int i = 0; i < 400; ++i) {
        std::string s(rng() % 14 + 1, 'a');
        for (char &ch : s) ch = alphabet[rng() % alphabet.size()];
        // "prefix12" is eight bytes, so these texts are equal in their first eight bytes and
        // differ only after them.
        pool.push_back("prefix12" + s);  // shares the first 8 bytes
        pool.push_back(s);
    }
    return pool;
}

// Texts sharing long runs of bytes, with lengths around multiples of 8
// and past 64 bytes.
std::vector<std::string> long_shared_texts() {
    // Includes the empty text so that empty cells mix with the long ones.
    std::vector<std::string> pool = {""};
    std::mt19937 rng(11);
    for (int i = 0; i < 300; ++i) {
        // Runs of 0 to 79 'p' bytes, so lengths fall below, on and past multiples of 8 and past
        // 64.
        std::string s(rng() % 80, 'p');
        // Up to two changed bytes, some of them NUL, so that texts equal up
        // to a NUL byte still differ after it.
        for (int k = rng() % 3; k > 0 && !s.empty(); --k) s[rng() % s.size()] = "oq\0"[rng() % 3];
        // One extra byte on a third of the texts puts pairs one byte apart in length right next to
        // each other.
        if (rng() % 3 == 0) s += "p";
        pool.push_back(s);
    }
    return pool;
}

// The few_distinct pools give thousands of ties per value, which test that equal keys keep their
// row order.
INSTANTIATE_TEST_SUITE_P(
    Random, SortMatchesReference,
    ::testing::Values(RandomSortCase{"numbers_small", random_numbers(), 40},
                      RandomSortCase{"numbers_large", random_numbers(), 5000},
                      RandomSortCase{"texts_small", random_texts(), 40},
                      RandomSortCase{"texts_large", random_texts(), 5000},
                      RandomSortCase{"few_distinct_numbers", {"1", "2", "", "nan", "-0", "0"}, 3000},
                      RandomSortCase{"long_shared_texts", long_shared_texts(), 3000},
                      RandomSortCase{"few_distinct_texts", {"b", "a", "", "ab", "a\xff"}, 3000}),
    [](const ::testing::TestParamInfo<RandomSortCase> &info) { return std::string(info.param.name); });

TEST(SortRows, DirectionIsPerThread) {
    std::vector<std::string> values;
    // 7919 shares no factor with 1000, so i * 7919 % 1000 takes every value 0 to 999 once per 1000
    // rows: each value appears in exactly two rows, one tie per value.
    for (int i = 0; i < 2000; ++i) values.push_back(std::to_string((i * 7919) % 1000));
    vtest::Table t(column_csv(values), true);
    const Rows asc = reference_order(values, false), desc = reference_order(values, true);
    auto worker = [&](int32_t d, const Rows &want, int *bad) {
        // Each thread counts its own mismatches through its own counter, so the counters are never
        // shared. A direction kept in state shared between threads would make some sorts come out
        // in the other thread's order.
        for (int k = 0; k < 20; ++k) *bad += sort_order(t.get(), 1, d) != want;
    };
    int bad_asc = 0, bad_desc = 0;
    // std::thread copies its arguments, and std::cref passes the expected order by reference
    // instead.
    std::thread a(worker, 0, std::cref(asc), &bad_asc);
    std::thread b(worker, 1, std::cref(desc), &bad_desc);
    a.join();
    b.join();
    EXPECT_EQ(bad_asc, 0);
    EXPECT_EQ(bad_desc, 0);
}

// Every allocation of a sort may fail: the call then fails cleanly with
// "out of memory", or (when only a helper buffer was refused) still gives
// the right order.
class SortOutOfMemory : public ::testing::TestWithParam<const char *> {};

TEST_P(SortOutOfMemory, EveryAllocationFailureIsClean) {
    std::vector<std::string> values;
    // The parameter picks a column of numbers or of texts, which may go through different sort
    // paths.
    bool numeric = std::string(GetParam()) == "numeric";
    for (int i = 0; i < 300; ++i)
        values.push_back(numeric ? std::to_string((i * 37) % 101) : "t" + std::to_string(i % 17));
    // One empty cell, so the empty-cell ordering is covered under failure too.
    values[5] = "";
    vtest::Table t(column_csv(values), true);
    const Rows want = reference_order(values, true);
    // -1 removes any limit; the return value of the next call is read as the number of allocations
    // made in between.
    csv_alloc_fail_after(-1);
    sort_order(t.get(), 1, 1);
    // How many allocations a successful descending sort of this column makes; each one is refused
    // in turn below.
    const int64_t made = csv_alloc_fail_after(-1);
    ASSERT_GT(made, 0);
    for (int64_t k = 0; k <= made; ++k) {
        int64_t *list = reinterpret_cast<int64_t *>(0x1);
        int64_t n = 99;
        csv_clear_error();
        // Only k allocations are allowed, and the one after them fails.
        csv_alloc_fail_after(k);
        int rc = csv_sort_rows(t.get(), 1, 1, &list, &n);
        // The limit is lifted right after the call, so it covers the sort alone and not the checks
        // that follow.
        csv_alloc_fail_after(-1);
        if (rc == 0) {
            EXPECT_EQ(Rows(list, list + n), want) << "allocations allowed: " << k;
            csv_free(list);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(csv_last_error(), "out of memory") << "allocations allowed: " << k;
            EXPECT_EQ(list, nullptr);
            EXPECT_EQ(n, 0);
        }
        // With as many allocations as a full run makes, the sort must succeed.
        if (k == made) EXPECT_EQ(rc, 0);
        // With none allowed even the output list cannot be had, so the call must fail.
        if (k == 0) EXPECT_EQ(rc, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Columns, SortOutOfMemory, ::testing::Values("numeric", "text"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

/* ---- row sort: the export ----------------------------------------------- */

TEST(SortExport, ReturnsRowsDocumentInOrder) {
    Loaded f("sort.csv", "name,n\nx,10\ny,9\nz,\nw,100\n");
    // Sorted by the column named n: the empty cell of row 2 first, then 9, 10, 100. Cells are
    // emitted as strings in header order.
    EXPECT_EQ(str_or_null(csv_sort(f.h, "n", 0)),
              R"([{"name":"z","n":""},{"name":"y","n":"9"},{"name":"x","n":"10"},{"name":"w","n":"100"}])");
    // A successful call leaves the error text empty.
    EXPECT_STREQ(csv_last_error(), "");
    EXPECT_EQ(str_or_null(csv_sort(f.h, "n", 1)), rows_json(f.h, {3, 0, 1, 2}));
    // By number as by name.
    EXPECT_EQ(str_or_null(csv_sort(f.h, "2", 1)), rows_json(f.h, {3, 0, 1, 2}));
    // A leading blank before the number is accepted; a trailing one is not (see trailing_space
    // below).
    EXPECT_EQ(str_or_null(csv_sort(f.h, " 2", 0)), rows_json(f.h, {2, 1, 0, 3}));
    // Names sort as bytes: w (row 3), x, y, z.
    EXPECT_EQ(str_or_null(csv_sort(f.h, "name", 0)), rows_json(f.h, {3, 0, 1, 2}));
}

TEST(SortExport, EmptyAndSingleRowTables) {
    Loaded none("sort_none.csv", "a,b\n");
    // A header with no rows gives an empty JSON array, not null.
    EXPECT_EQ(str_or_null(csv_sort(none.h, "a", 0)), "[]");
    EXPECT_EQ(str_or_null(csv_sort(none.h, "b", 1)), "[]");
    Loaded one("sort_one.csv", "a,b\n1,2\n");
    EXPECT_EQ(str_or_null(csv_sort(one.h, "b", 1)), R"([{"a":"1","b":"2"}])");
}

struct ExportError {
    const char *name;
    bool open;  // use the open handle (else a closed one)
    const char *col;
    // May hold %d, which is filled in with the handle used.
    const char *message;
};

void PrintTo(const ExportError &c, std::ostream *os) { *os << c.name; }

class SortExportErrors : public ::testing::TestWithParam<ExportError> {};

TEST_P(SortExportErrors, FailsWithMessage) {
    const ExportError &e = GetParam();
    Loaded f("sort_err.csv", "a,b\n1,2\n");
    // Loaded and closed at once, which gives a handle number that no longer refers to an open
    // file.
    Loaded closed("sort_closed.csv", "a\n1\n");
    const int closed_handle = closed.h;
    csv_close(closed_handle);
    char want[600];
    // The handle is used only by messages that hold %d.
    snprintf(want, sizeof want, e.message, e.open ? f.h : closed_handle);
    // A stale text that a failing call must replace.
    csv_set_error("stale");
    EXPECT_EQ(csv_sort(e.open ? f.h : closed_handle, e.col, 0), nullptr);
    EXPECT_STREQ(csv_last_error(), want);
}

// "0" is unknown because numbers start at 1; "3" is past the two columns; a trailing blank is not
// trimmed, so "2 " is looked up as a name. null_col_closed_handle shows that a null col is
// reported before the handle is checked.
INSTANTIATE_TEST_SUITE_P(
    Table, SortExportErrors,
    ::testing::Values(ExportError{"null_col_closed_handle", false, nullptr, "col is NULL"},
                      ExportError{"null_col_open_handle", true, nullptr, "col is NULL"},
                      ExportError{"closed_handle", false, "a", "invalid handle: %d"},
                      ExportError{"unknown_column", true, "zz", "unknown column: zz"},
                      ExportError{"column_zero", true, "0", "unknown column: 0"},
                      ExportError{"column_past_end", true, "3", "unknown column: 3"},
                      ExportError{"trailing_space", true, "2 ", "unknown column: 2 "},
                      ExportError{"empty_name", true, "", "unknown column: "}),
    [](const ::testing::TestParamInfo<ExportError> &info) { return std::string(info.param.name); });

TEST(SortExport, InvalidHandleNumbers) {
    for (int h : {-1, 64, 1000}) {
        EXPECT_EQ(csv_sort(h, "a", 0), nullptr);
        // The message echoes the rejected number, negative or large.
        EXPECT_EQ(std::string(csv_last_error()), "invalid handle: " + std::to_string(h));
    }
}

/* ---- column statistics ----------------------------------------------------- */

struct StatsCase {
    const char *name;
    // Column 1, one per row; an empty string is an empty cell.
    std::vector<std::string> cells;
    // count is the non-empty cells and nulls the empty ones; their sum is the row count.
    int64_t count, nulls;
    // unique counts distinct texts, the empty text included; numeric is 1 or 0.
    int32_t unique, numeric;
    double min, max, mean;
};

void PrintTo(const StatsCase &c, std::ostream *os) { *os << c.name; }

struct Stats {
    // Every output starts at -1, so one that is never written shows up as a mismatch.
    int64_t count = -1, nulls = -1;
    int32_t unique = -1, numeric = -1;
    double min = -1, max = -1, mean = -1;
};

Stats stats_of(const csv_table *t, int32_t col) {
    Stats s;
    // The seven outputs are written through pointers; the return value of the call is not used.
    csv_col_stats(t, col, &s.count, &s.nulls, &s.unique, &s.numeric, &s.min, &s.max, &s.mean);
    return s;
}

// Doubles equal bit for bit, or both NaN.
void expect_same(double got, double want, const char *what) {
    // NaN never equals itself, so a NaN is matched by isnan and not by ==.
    if (isnan(want)) {
        EXPECT_TRUE(isnan(got)) << what << ": " << got;
    } else {
        EXPECT_EQ(got, want) << what;
        // == treats -0.0 and 0.0 as equal, so the sign bit is compared too.
        EXPECT_EQ(signbit(got), signbit(want)) << what;
    }
}

class StatsCases : public ::testing::TestWithParam<StatsCase> {};

TEST_P(StatsCases, Figures) {
    const StatsCase &c = GetParam();
    vtest::Table t(column_csv(c.cells), true);
    ASSERT_EQ(t->n_rows, static_cast<int64_t>(c.cells.size()));
    Stats s = stats_of(t.get(), 1);
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(s.nulls, c.nulls);
    EXPECT_EQ(s.unique, c.unique);
    EXPECT_EQ(s.numeric, c.numeric);
    expect_same(s.min, c.min, "min");
    expect_same(s.max, c.max, "max");
    expect_same(s.mean, c.mean, "mean");
    // Each row is either counted or a null, never both and never neither.
    EXPECT_EQ(s.count + s.nulls, t->n_rows);
    // The standalone distinct count must agree with the one from the full statistics.
    EXPECT_EQ(csv_col_unique(t.get(), 1), c.unique);
    // A column of only empty cells is left out: its flag from csv_col_stats is fixed to 0, so it
    // is not compared with the other test.
    if (s.count > 0) EXPECT_EQ(s.numeric, csv_col_is_numeric(t.get(), 1));
}

const double kNaN = NAN;
const double kInf = INFINITY;

// In numbers_with_empty, unique is 4 (1, 2, 3 and the empty text) and the mean is 6 / 3 = 2.
// Distinctness is by text, so 1, 1.0 and 01 are 3 distinct yet all equal 1. Texts are read to
// their first NUL, so "a\0b", "a\0c" and "a" are one. The first value seeds min and max; 0 is
// neither below nor above -0, so both stay -0, and NaN stays when it comes first. A later NaN is
// passed over by min and max but makes the mean NaN. For 1.5e308, 1.5e308 and -1e308 the mean is
// 2/3 of 1e308, written in halves so the expected value does not overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, StatsCases,
    ::testing::Values(
        StatsCase{"text_with_empty", {"a", "", "a", "b"}, 3, 1, 3, 0, 0, 0, 0},
        StatsCase{"numbers_with_empty", {"1", "2", "", "3"}, 3, 1, 4, 1, 1, 3, 2},
        StatsCase{"number_then_text", {"1", "x"}, 2, 0, 2, 0, 0, 0, 0},
        StatsCase{"equal_values_distinct_texts", {"1", "1.0", "01"}, 3, 0, 3, 1, 1, 1, 1},
        StatsCase{"only_empty", {"", ""}, 0, 2, 1, 0, 0, 0, 0},
        StatsCase{"negative_and_positive", {"-2.5", "10"}, 2, 0, 2, 1, -2.5, 10, 3.75},
        StatsCase{"one_space_is_text", {"1", " "}, 2, 0, 2, 0, 0, 0, 0},
        StatsCase{"case_and_spaces_distinct", {"a", "A", " a", "a "}, 4, 0, 4, 0, 0, 0, 0},
        StatsCase{"text_read_to_first_nul", {"a" + kNul + "b", "a" + kNul + "c", "a"}, 3, 0, 1, 0, 0, 0, 0},
        StatsCase{"leading_nul_is_empty_text", {kNul + "x", ""}, 1, 1, 1, 0, 0, 0, 0},
        StatsCase{"minus_zero_first_stays", {"-0", "0"}, 2, 0, 2, 1, -0.0, -0.0, 0},
        StatsCase{"spaces_around_numbers", {" 4", "6 ", "\t5"}, 3, 0, 3, 1, 4, 6, 5},
        StatsCase{"infinity_kept", {"1", "inf"}, 2, 0, 2, 1, 1, kInf, kInf},
        StatsCase{"infinities_both_ways", {"-inf", "inf"}, 2, 0, 2, 1, -kInf, kInf, kNaN},
        StatsCase{"nan_first_stays_in_min_and_max", {"nan", "1", "2"}, 3, 0, 3, 1, kNaN, kNaN, kNaN},
        StatsCase{"nan_later_ignored_by_min_max", {"1", "nan", "2"}, 3, 0, 3, 1, 1, 2, kNaN},
        // A running sum beyond the double range with finite values: the
        // mean is still the mean.
        StatsCase{"sum_overflows_up", {"1e308", "1e308"}, 2, 0, 1, 1, 1e308, 1e308, 1e308},
        StatsCase{"sum_overflows_down", {"-1e308", "", "-1e308", "-1e308"}, 3, 1, 2, 1, -1e308, -1e308, -1e308},
        StatsCase{"sum_overflows_then_falls",
                  {"1.5e308", "1.5e308", "-1e308"}, 3, 0, 2, 1, -1e308, 1.5e308,
                  (1.5e308 / 2 + 1.5e308 / 2 - 1e308 / 2) / 3 * 2},
        StatsCase{"largest_doubles", {"1.7976931348623157e308", "1.7976931348623157e308", "1.7976931348623157e308"},
                  3, 0, 1, 1, 1.7976931348623157e308, 1.7976931348623157e308, 1.7976931348623157e308}),
    [](const ::testing::TestParamInfo<StatsCase> &info) { return std::string(info.param.name); });

TEST(Stats, MeanIsThePlainRowOrderSum) {
    // 0.1 + 0.2 + 0.3 in row order differs from other orders in the last bit.
    const std::vector<std::string> cells = {"0.1", "0.2", "0.3", "1e-17", "1e16", "-1e16"};
    vtest::Table t(column_csv(cells), true);
    double sum = 0;
    for (const std::string &s : cells) sum += strtod(s.c_str(), nullptr);
    Stats s = stats_of(t.get(), 1);
    EXPECT_EQ(s.numeric, 1);
    // Exact equality: the mean must be this row-order sum divided by the count, with no
    // compensated or reordered summation.
    EXPECT_EQ(s.mean, sum / 6);
}

TEST(Stats, BadColumnsAndEmptyTables) {
    vtest::Table t("a,b\n1,2\n", true);
    // Both lie outside the two columns, -1 below and 2 one past the end.
    for (int32_t col : {-1, 2}) {
        Stats s = stats_of(t.get(), col);
        EXPECT_EQ(s.count, 0);
        EXPECT_EQ(s.nulls, 0);
        EXPECT_EQ(s.unique, 0);
        EXPECT_EQ(s.numeric, 0);
        EXPECT_EQ(s.min, 0);
        EXPECT_EQ(s.max, 0);
        EXPECT_EQ(s.mean, 0);
        EXPECT_EQ(csv_col_unique(t.get(), col), 0);
    }
    // A null table zeroes the outputs like a bad column; the four counts must sum to 0.
    Stats s = stats_of(nullptr, 0);
    EXPECT_EQ(s.count + s.nulls + s.unique + s.numeric, 0);
    EXPECT_EQ(csv_col_unique(nullptr, 0), 0);
    vtest::Table none("a,b\n", true);
    // A table with no rows: every output, figures included, comes back 0.
    s = stats_of(none.get(), 0);
    EXPECT_EQ(s.count + s.nulls + s.unique + s.numeric, 0);
    EXPECT_EQ(s.min + s.max + s.mean, 0);
    EXPECT_EQ(csv_col_unique(none.get(), 0), 0);
}

TEST(Stats, CountsEveryColumnOfAWideTable) {
    // Column a is {1, 2, 1}: two distinct values, mean 4/3. Column c is empty, empty, z: count 1,
    // nulls 2, and two distinct texts, the empty one and z.
    vtest::Table t("a,b,c\n1,x,\n2,y,\n1,x,z\n", true);
    Stats a = stats_of(t.get(), 0), b = stats_of(t.get(), 1), c = stats_of(t.get(), 2);
    EXPECT_EQ(a.unique, 2);
    EXPECT_EQ(a.numeric, 1);
    EXPECT_EQ(a.mean, 4.0 / 3);
    EXPECT_EQ(b.unique, 2);
    EXPECT_EQ(b.numeric, 0);
    EXPECT_EQ(c.count, 1);
    EXPECT_EQ(c.nulls, 2);
    EXPECT_EQ(c.unique, 2);
}

// Distinct counts of many texts, checked against a set of the texts read
// up to their first NUL.
TEST(Stats, UniqueMatchesASetOfTexts) {
    std::mt19937 rng(3);
    for (int rows : {1, 2, 7, 100, 5000}) {
        std::vector<std::string> cells;
        for (int i = 0; i < rows; ++i) {
            // Lengths 0 to 11 drawn from six bytes, including one above 0x7f and a space.
            std::string s(rng() % 12, 'a');
            for (char &ch : s) ch = "abAB\xe9 "[rng() % 6];
            // One cell in ten gets a NUL and a digit, which must not make it distinct from the
            // same text without them.
            if (rng() % 10 == 0) s += kNul + std::to_string(rng() % 3);
            cells.push_back(s);
        }
        std::vector<std::string> texts;
        // c_str() cuts each text at its first NUL, the way the distinct count reads cells.
        for (const std::string &s : cells) texts.push_back(std::string(s.c_str()));
        std::sort(texts.begin(), texts.end());
        int32_t want = static_cast<int32_t>(std::unique(texts.begin(), texts.end()) - texts.begin());
        vtest::Table t(column_csv(cells), true);
        EXPECT_EQ(csv_col_unique(t.get(), 1), want) << rows << " rows";
        EXPECT_EQ(stats_of(t.get(), 1).unique, want) << rows << " rows";
        // Column 0 holds the row indices, so every row is distinct.
        EXPECT_EQ(csv_col_unique(t.get(), 0), rows);
    }
}

TEST(Stats, UniqueOutOfMemoryIsZeroAndLeavesTheRest) {
    vtest::Table t(column_csv({"1", "2", "", "2"}), true);
    // No allocation is allowed at all during the two calls below.
    csv_alloc_fail_after(0);
    Stats s = stats_of(t.get(), 1);
    int32_t u = csv_col_unique(t.get(), 1);
    csv_alloc_fail_after(-1);
    // A distinct count that cannot get its memory is reported as 0; the other figures do not need
    // allocations and are still filled in.
    EXPECT_EQ(u, 0);
    EXPECT_EQ(s.unique, 0);
    EXPECT_EQ(s.count, 3);
    EXPECT_EQ(s.nulls, 1);
    EXPECT_EQ(s.numeric, 1);
    EXPECT_EQ(s.min, 1);
    EXPECT_EQ(s.max, 2);
    EXPECT_EQ(s.mean, 5.0 / 3);
    // With allocations allowed again the count is 3: 1, 2 and the empty text.
    EXPECT_EQ(stats_of(t.get(), 1).unique, 3);
}

// csv_cmp_cstr takes pointers to the text pointers, the shape of a qsort comparator over an array
// of char pointers.
TEST(Stats, CompareTextPointers) {
    const char *a = "abc", *b = "abd", *empty = "", *null = nullptr;
    EXPECT_LT(csv_cmp_cstr(&a, &b), 0);
    EXPECT_GT(csv_cmp_cstr(&b, &a), 0);
    EXPECT_EQ(csv_cmp_cstr(&a, &a), 0);
    // A null pointer compares equal to the empty text and below any other text.
    EXPECT_EQ(csv_cmp_cstr(&null, &empty), 0);
    EXPECT_LT(csv_cmp_cstr(&null, &a), 0);
    EXPECT_GT(csv_cmp_cstr(&a, &null), 0);
    const char *hi = "\xff", *lo = "a";
    // Bytes compare unsigned, so 0xff sorts after 'a'.
    EXPECT_GT(csv_cmp_cstr(&hi, &lo), 0);
}

/* ---- statistics of a whole table ------------------------------------------- */

// A number member of a column object; NaN when it is null (not finite).
double number_of(yyjson_val *col, const char *key) {
    yyjson_val *v = yyjson_obj_get(col, key);
    // A non-finite figure is written as something other than a JSON number; it is read back as
    // NaN, which expect_same then matches against an expected NaN.
    return yyjson_is_num(v) ? yyjson_get_num(v) : NAN;
}

// Stats JSON of `t` from the walk over the stored cells of the whole table
// (csv_emit_stats by default) beside csv_col_stats of each column, which
// reads every cell of the column, stored or not. A lost distinct count (0)
// passes when `unique_may_be_lost`.
void expect_stats_match_cell_by_cell(const csv_table *t, const std::string &what,
                                     const char *json = nullptr, bool unique_may_be_lost = false) {
    // With no text given, the whole-table statistics are computed here; callers that measure
    // failing allocations pass in a copy they already hold.
    if (json == nullptr) json = csv_emit_stats(t);
    ASSERT_NE(json, nullptr) << what << ": " << csv_last_error();
    yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
    ASSERT_NE(doc, nullptr) << what;
    yyjson_val *cols = yyjson_obj_get(yyjson_doc_get_root(doc), "columns");
    EXPECT_EQ(yyjson_arr_size(cols), static_cast<size_t>(t->n_cols)) << what;
    // Bounded by both sizes, so a short columns array is reported by the size check above and not
    // read past its end.
    for (int32_t c = 0; c < t->n_cols && c < static_cast<int32_t>(yyjson_arr_size(cols)); ++c) {
        const std::string where = what + ", column " + std::to_string(c);
        const Stats s = stats_of(t, c);
        yyjson_val *col = yyjson_arr_get(cols, static_cast<size_t>(c));
        EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(col, "count")), s.count) << where;
        EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(col, "nulls")), s.nulls) << where;
        const int64_t unique = yyjson_get_sint(yyjson_obj_get(col, "unique"));
        // Under failing allocations a distinct count may come back as 0; any other value must
        // still be right.
        if (!(unique_may_be_lost && unique == 0)) EXPECT_EQ(unique, s.unique) << where;
        EXPECT_EQ(yyjson_get_bool(yyjson_obj_get(col, "numeric")), s.numeric != 0) << where;
        // Min, max and mean are compared only for numeric columns.
        if (s.numeric == 0) continue;
        // Infinities in the expected figures are mapped to NaN, since the JSON holds no non-number
        // for them.
        expect_same(number_of(col, "min"), isfinite(s.min) ? s.min : NAN, where.c_str());
        expect_same(number_of(col, "max"), isfinite(s.max) ? s.max : NAN, where.c_str());
        expect_same(number_of(col, "mean"), isfinite(s.mean) ? s.mean : NAN, where.c_str());
    }
    yyjson_doc_free(doc);
}

struct WholeTableCase {
    const char *name;
    std::string text;  // with a header line
};

void PrintTo(const WholeTableCase &c, std::ostream *os) { *os << c.name; }

class WholeTableStats : public ::testing::TestWithParam<WholeTableCase> {
protected:
    // The body layout and segment limit are global settings; restoring them here also covers a
    // test that stops halfway through.
    void TearDown() override {
        csv_parse_body_layout(CSV_BODY_AUTO);
        csv_segment_limit_for_tests(0);
    }
};

// Every body layout, in one segment and in many: the same figures as the
// column read cell by cell.
TEST_P(WholeTableStats, MatchCellByCell) {
    const WholeTableCase &c = GetParam();
    for (int layout : {CSV_BODY_AUTO, CSV_BODY_RAGGED, CSV_BODY_RECTANGULAR}) {
        // 0 is the default limit restored afterwards; 32 bytes splits even these short tables into
        // many segments.
        for (uint64_t segment : {0u, 32u}) {
            csv_parse_body_layout(layout);
            csv_segment_limit_for_tests(segment);
            vtest::Table t(c.text, true);
            // Restored right after parsing, so the statistics walk and the cell-by-cell reads run
            // with the default settings.
            csv_parse_body_layout(CSV_BODY_AUTO);
            csv_segment_limit_for_tests(0);
            expect_stats_match_cell_by_cell(t.get(), std::string(c.name) + ", layout " +
                                                         std::to_string(layout) + ", segment " +
                                                         std::to_string(segment));
        }
    }
}

// Missing cells of short rows count as nulls of the wider columns, and cells past the header's
// width are covered by the rows_wider case. stored_empty_and_nul_texts mixes empty and NUL-led
// texts that are stored with cells that are absent altogether.
INSTANTIATE_TEST_SUITE_P(
    Table, WholeTableStats,
    ::testing::Values(
        WholeTableCase{"header_wider_than_every_row", ",,,,,\n1\n2\n1\n"},
        WholeTableCase{"rows_of_every_width", "a,b,c,d\n1\n1,x\n1,x,3\n1,y,3,z\n5\n"},
        WholeTableCase{"wide_rows_after_narrow_ones", "a,b,c\n7\n8,p,q\n9\n8,p,r\n7\n"},
        WholeTableCase{"rows_wider_than_the_header", "a,b\n1,2,3,4\n5\n6,7,8\n"},
        WholeTableCase{"stored_empty_and_nul_texts",
                       "a,b,c\n,\"\"\n\"" + kNul + "x\",,z\n\"\",\"" + kNul + "\"\nq\n"},
        WholeTableCase{"text_after_numbers_in_a_later_row", "a,b\n1,2\n3\n4,x\n5\n"},
        WholeTableCase{"sum_overflows_in_a_sparse_column",
                       "a,b\n1\n1e308,1e308\n2\n1e308,1e308\n1e308,-1e308\n"},
        WholeTableCase{"no_rows", "a,b,c\n"}),
    [](const ::testing::TestParamInfo<WholeTableCase> &info) { return std::string(info.param.name); });

// Each allocation of the statistics of a ragged table failing in turn: a
// failure, or the figures of the column read cell by cell (a distinct
// count may be lost), also when the list of rows storing a column cannot
// be had.
TEST(Stats, WholeTableUnderFailingAllocations) {
    // Forces the ragged layout, which keeps only each row's own cells, so the walk over stored
    // cells differs from reading every cell.
    csv_parse_body_layout(CSV_BODY_RAGGED);
    vtest::Table t("a,b,c,d\n1\n2,x\n3,y,z\n4,x,z,w\n5\n", true);
    csv_parse_body_layout(CSV_BODY_AUTO);
    // A set row_start is taken as the sign of the ragged storage.
    ASSERT_NE(t->row_start, nullptr);
    csv_alloc_fail_after(-1);
    // A full run with no limit, to count the allocations the statistics make.
    ASSERT_NE(csv_emit_stats(t.get()), nullptr);
    const int64_t made = csv_alloc_fail_after(-1);
    // n < made: every count that leaves at least one allocation refused.
    for (int64_t n = 0; n < made; ++n) {
        csv_alloc_fail_after(n);
        const char *json = csv_emit_stats(t.get());
        csv_alloc_fail_after(-1);
        // A failure is allowed; the only requirement is that a result which does come back is
        // right.
        if (json == nullptr) continue;
        // A copy of the text, so the checks below, which call into the library again, compare
        // against this result.
        const std::string text = json;
        expect_stats_match_cell_by_cell(t.get(), "allocation " + std::to_string(n), text.c_str(), true);
        // Stops at the first wrong allocation count instead of repeating the same failure for
        // every later one.
        if (HasFailure()) return;
    }
}

// 300,000 columns over 1,000,000 rows of one cell each: 2.3 MB of text,
// but 3 * 10^11 cells read one by one (minutes). Only the stored ones may
// be visited.
TEST(Stats, WideHeaderOverNarrowRowsCountsTheMissingCells) {
    constexpr int32_t kCols = 300000;
    constexpr int64_t kRows = 1000000;
    // kCols - 1 commas make a header of kCols empty names.
    std::string text(kCols - 1, ',');
    text += '\n';
    // Each row has a single cell, 1 or 3 in turn, so column 0 has two distinct values and a mean
    // of exactly 2.
    for (int64_t r = 0; r < kRows; ++r) text += r % 2 == 0 ? "1\n" : "3\n";
    vtest::Table t(text, true);
    ASSERT_EQ(t->n_cols, kCols);
    ASSERT_EQ(t->n_rows, kRows);
    // With this layout the missing cells of columns 1 onward are not stored, so their nulls must
    // be counted without visiting them.
    ASSERT_NE(t->row_start, nullptr) << "a ragged body, which stores only the rows' own cells";
    const char *json = csv_emit_stats(t.get());
    ASSERT_NE(json, nullptr) << csv_last_error();
    yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
    ASSERT_NE(doc, nullptr);
    yyjson_val *cols = yyjson_obj_get(yyjson_doc_get_root(doc), "columns");
    ASSERT_EQ(yyjson_arr_size(cols), static_cast<size_t>(kCols));
    yyjson_val *first = yyjson_arr_get_first(cols);
    EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(first, "count")), kRows);
    EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(first, "nulls")), 0);
    EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(first, "unique")), 2);
    EXPECT_EQ(number_of(first, "mean"), 2.0);
    size_t i = 0, n = 0;
    yyjson_val *col;
    int64_t wrong = 0;
    yyjson_arr_foreach(cols, i, n, col) {
        if (i == 0) continue;
        // Every column past the first must report no counted cells, kRows nulls, one distinct text
        // (the empty one) and numeric false; the four mismatches are added up as integers.
        wrong += yyjson_get_sint(yyjson_obj_get(col, "count")) != 0 ||
                 yyjson_get_sint(yyjson_obj_get(col, "nulls")) != kRows ||
                 yyjson_get_sint(yyjson_obj_get(col, "unique")) != 1 ||
                 yyjson_get_bool(yyjson_obj_get(col, "numeric"));
    }
    EXPECT_EQ(wrong, 0) << "columns past the first with other figures than all empty";
    yyjson_doc_free(doc);
}

// Equal texts in different segments lie at different offsets of the
// blob: each is still one distinct text, and the figures are those of the
// table in one segment.
TEST(Stats, SegmentedTableMatchesOneSegment) {
    const char *const words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"};
    std::string text = "word,n,sparse\n";
    for (int r = 0; r < 3000; ++r) {
        // Suffixes appear on rows with r % 5 != 0; since 385 = 5 * 7 * 11 divides into 3000 rows
        // many times, every word occurs alone and with every suffix 0 to 10.
        text += std::string(words[r % 7]) + (r % 5 == 0 ? "" : "_" + std::to_string(r % 11)) + "," +
                std::to_string(r % 97) + (r % 13 == 0 ? ",x" + std::to_string(r % 4) : "") + "\n";
    }
    vtest::Table one(text, true);
    // With no limit the whole text fits one segment, so no segment list is made.
    ASSERT_EQ(one->segments, nullptr);
    // A limit of 128 bytes splits the same text into more than 100 segments.
    csv_segment_limit_for_tests(128);
    vtest::Table many(text, true);
    csv_segment_limit_for_tests(0);
    ASSERT_GT(many->n_segments, 100);
    // The emitted statistics must match byte for byte, not only figure by figure.
    const std::string want = str_or_null(csv_emit_stats(one.get()));
    EXPECT_EQ(str_or_null(csv_emit_stats(many.get())), want);
    for (int32_t c = 0; c < 3; ++c) {
        EXPECT_EQ(csv_col_unique(many.get(), c), csv_col_unique(one.get(), c)) << "column " << c;
        EXPECT_EQ(stats_of(many.get(), c).unique, stats_of(one.get(), c).unique) << "column " << c;
    }
    // 7 words, alone and with each of 11 suffixes: 7 * 12 = 84.
    EXPECT_EQ(csv_col_unique(many.get(), 0), 7 * 12) << "7 words, alone and with each of 11 suffixes";
    // r % 97 takes all 97 values within 3000 rows.
    EXPECT_EQ(csv_col_unique(many.get(), 1), 97);
    // Rows with r % 13 == 0 cover every r % 4, since 52 = 13 * 4, giving x0 to x3; the other rows
    // lack the cell, which adds the empty text.
    EXPECT_EQ(csv_col_unique(many.get(), 2), 5) << "4 texts and the empty one";
    expect_stats_match_cell_by_cell(many.get(), "segmented");
}

/* ---- row search -------------------------------------------------------------- */

const std::string kSearchCsv =
    "name,city\n"
    "Anna,Berlin\n"        // 0
    "bob,\n"               // 1
    "ANNE,berlin-west\n"   // 2
    "\xc3\x89mile,Paris\n" // 3: upper-case E acute
    "\xc3\xa9lise,Lyon\n"  // 4: lower-case e acute
    "x,ab\n";              // 5

struct SearchCase {
    const char *name;
    // A column name, or a 1-based number written as text.
    const char *col;
    const char *query;
    // 0 for an exact byte test; any other value folds case.
    int32_t ci;
    Rows rows;
};

void PrintTo(const SearchCase &c, std::ostream *os) { *os << c.name; }

class SearchCases : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchCases, MatchingRows) {
    const SearchCase &c = GetParam();
    vtest::Table t(kSearchCsv, true);
    // Resolves names and numbers the way the exports do; -1 would mean not found.
    int32_t col = csv_resolve_col(t.get(), c.col);
    ASSERT_GE(col, 0);
    EXPECT_EQ(search_rows(t.get(), col, c.query, c.ci), c.rows);
    Loaded f(std::string("search_") + c.name + ".csv", kSearchCsv);
    // The export on a loaded copy of the same text must list the same rows as the internal scan.
    EXPECT_EQ(str_or_null(csv_search(f.h, c.col, c.query, c.ci)), rows_json(f.h, c.rows));
    EXPECT_STREQ(csv_last_error(), "");
}

// The empty query matches every row, the empty cell of row 1 included; any non-empty query never
// matches an empty cell. Folding covers ASCII letters only, so the lower-case e acute query
// matches row 4 and not row 3. "2" is the city column: berlin matches only row 2 exactly, and rows
// 0 and 2 when folded.
INSTANTIATE_TEST_SUITE_P(
    Table, SearchCases,
    ::testing::Values(
        SearchCase{"empty_query_every_row", "city", "", 0, {0, 1, 2, 3, 4, 5}},
        SearchCase{"empty_query_every_row_nocase", "city", "", 1, {0, 1, 2, 3, 4, 5}},
        SearchCase{"exact_case", "name", "Ann", 0, {0}},
        SearchCase{"folded_case", "name", "anN", 1, {0, 2}},
        SearchCase{"any_nonzero_flag_folds", "name", "ann", -3, {0, 2}},
        SearchCase{"lower_does_not_match_upper", "name", "a", 0, {0}},
        SearchCase{"lower_matches_upper_folded", "name", "a", 1, {0, 2}},
        SearchCase{"non_empty_never_matches_empty_cell", "city", "e", 1, {0, 2}},
        SearchCase{"ascii_only_folding", "name", "\xc3\xa9", 1, {4}},
        SearchCase{"utf8_exact", "name", "\xc3\x89", 0, {3}},
        SearchCase{"query_longer_than_cell", "city", "abc", 0, {}},
        SearchCase{"whole_cell", "city", "ab", 0, {5}},
        SearchCase{"no_match", "name", "zzz", 1, {}},
        SearchCase{"column_by_number", "2", "berlin", 0, {2}},
        SearchCase{"column_by_number_with_leading_space", " 2", "berlin", 1, {0, 2}},
        SearchCase{"match_at_end", "city", "west", 0, {2}}),
    [](const ::testing::TestParamInfo<SearchCase> &info) { return std::string(info.param.name); });

TEST(Search, NulByteHidesTheRestFromTheExactTest) {
    // Row 0: "x", NUL, "abc"; row 1: "abc", NUL, "x".
    std::string text = "c\n" + quoted("x" + kNul + "abc") + "\n" + quoted("abc" + kNul + "x") + "\n";
    vtest::Table t(text, true);
    // The cell keeps every byte, the NUL and what follows it included.
    ASSERT_EQ(vtest::cell(*t.get(), 0, 0), "x" + kNul + "abc");
    // The exact test stops at the NUL, so "abc" after it in row 0 is not found and only row 1
    // matches.
    EXPECT_EQ(search_rows(t.get(), 0, "abc", 0), Rows({1}));
    // The folding test reads the whole cell, NUL included, so both rows match.
    EXPECT_EQ(search_rows(t.get(), 0, "abc", 1), Rows({0, 1}));
    EXPECT_EQ(search_rows(t.get(), 0, "ABC", 1), Rows({0, 1}));
    EXPECT_EQ(search_rows(t.get(), 0, "x", 0), Rows({0}));
    EXPECT_EQ(search_rows(t.get(), 0, "x", 1), Rows({0, 1}));
    Loaded f("search_nul.csv", text);
    EXPECT_EQ(str_or_null(csv_search(f.h, "c", "abc", 0)), rows_json(f.h, {1}));
    EXPECT_EQ(str_or_null(csv_search(f.h, "c", "abc", 1)), rows_json(f.h, {0, 1}));
}

// The scan agrees with the one-cell test on every cell, whatever the bytes.
TEST(Search, AgreesWithTheCellTest) {
    std::mt19937 rng(5);
    // Letters in both cases, a two-byte UTF-8 letter and NUL, so folding, multi-byte text and the
    // NUL rule are all exercised.
    const std::string alphabet = std::string("aAbB\xc3\x89") + kNul;
    auto random_text = [&](size_t max_len) {
        std::string s(rng() % (max_len + 1), 'a');
        for (char &ch : s) ch = alphabet[rng() % alphabet.size()];
        return s;
    };
    std::vector<std::string> cells;
    for (int i = 0; i < 400; ++i) cells.push_back(random_text(10));
    vtest::Table t(column_csv(cells), true);
    for (int k = 0; k < 200; ++k) {
        std::string q = random_text(3);
        // The scan receives a C string, so the reference test must also see only the bytes up to
        // the NUL.
        q = q.c_str();  // a query ends at its NUL
        for (int32_t ci : {0, 1}) {
            Rows want;
            for (int64_t r = 0; r < t->n_rows; ++r) {
                const csv_cell *c = csv_cell_at(t.get(), r, 1);
                // The one-cell substring test applied to every row gives the expected list.
                if (csv_substr(csv_cell_text(t.get(), c), c->length, q.c_str(), ci)) want.push_back(r);
            }
            EXPECT_EQ(search_rows(t.get(), 1, q.c_str(), ci), want) << "query " << q << " ci " << ci;
        }
    }
}

// CPU time of the calling thread, in seconds: what a query costs, whatever
// else the machine is running.
double thread_seconds() {
    timespec ts{};
    // CLOCK_THREAD_CPUTIME_ID counts only this thread's CPU time, so other load on the machine
    // does not stretch the figure.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A cell of one long run of `a` searched for a run of `a` ended by `b`
// took the old byte-exact test about 27 s (64 MiB cell, 32,001-byte query)
// and the folding one about 200 s (32 MiB, 16,001 bytes); both are linear
// now, some 0.1 s. The bound is generous for a loaded machine.
struct LongRunSearch {
    const char *name;
    // Size of the long cell in MiB.
    size_t cell_mib;
    // Length of the run of 'a' in the query, before its final 'b'.
    size_t run;
    int32_t ci;
};

void PrintTo(const LongRunSearch &c, std::ostream *os) { *os << c.name; }

class SearchLongRun : public ::testing::TestWithParam<LongRunSearch> {};

TEST_P(SearchLongRun, FinishesWithinBound) {
    const LongRunSearch &c = GetParam();
    std::string text = "v\n";
    // cell_mib << 20 turns MiB into bytes: 64 gives 67,108,864 'a' bytes in row 0.
    text.append(c.cell_mib << 20, 'a');
    // Row 1 holds "b", shorter than the query.
    text += "\nb\n";
    vtest::Table t(text, true);
    ASSERT_EQ(t->n_rows, 2);
    const std::string q = std::string(c.run, 'a') + "b";
    const double start = thread_seconds();
    // Neither row holds the query: row 0 has no 'b' and row 1 is too short. A scan that restarted
    // at every offset of row 0 would compare about 32,000 bytes at each of 67 million positions,
    // which this bound rules out.
    EXPECT_EQ(search_rows(t.get(), 0, q.c_str(), c.ci), Rows{});
    // Two CPU seconds for the search alone, measured on this thread.
    EXPECT_LT(thread_seconds() - start, 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, SearchLongRun,
    ::testing::Values(LongRunSearch{"exact_64MiB_query_32001", 64, 32000, 0},
                      LongRunSearch{"nocase_32MiB_query_16001", 32, 16000, 1}),
    [](const ::testing::TestParamInfo<LongRunSearch> &info) { return std::string(info.param.name); });

TEST(Search, RejectsBadArgumentsAndColumns) {
    vtest::Table t("a,b\n1,2\n", true);
    int64_t *list = reinterpret_cast<int64_t *>(0x1);
    int64_t n = 99;
    csv_set_error("untouched");
    EXPECT_EQ(csv_search_rows(nullptr, 0, "x", 0, &list, &n), -1);
    // As with the sort, null arguments fail with -1 and leave the error text alone.
    EXPECT_EQ(csv_search_rows(t.get(), 0, "x", 0, nullptr, &n), -1);
    EXPECT_EQ(csv_search_rows(t.get(), 0, "x", 0, &list, nullptr), -1);
    EXPECT_STREQ(csv_last_error(), "untouched");
    for (int32_t col : {-1, 2}) {
        list = reinterpret_cast<int64_t *>(0x1);
        n = 99;
        // The column is checked before the query.
        EXPECT_EQ(csv_search_rows(t.get(), col, nullptr, 0, &list, &n), -1);
        EXPECT_STREQ(csv_last_error(), "column index out of range");
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(n, 0);
    }
    list = reinterpret_cast<int64_t *>(0x1);
    n = 99;
    // With a valid column, a null query is reported and both outputs are reset.
    EXPECT_EQ(csv_search_rows(t.get(), 0, nullptr, 0, &list, &n), -1);
    EXPECT_STREQ(csv_last_error(), "query is NULL");
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(n, 0);
}

TEST(Search, ManyMatchesGrowTheList) {
    std::vector<std::string> cells;
    // Every third row of 1000 is a hit, 334 in all, enough to grow the list several times.
    for (int i = 0; i < 1000; ++i) cells.push_back(i % 3 == 0 ? "hit" : "miss");
    vtest::Table t(column_csv(cells), true);
    Rows want;
    for (int i = 0; i < 1000; i += 3) want.push_back(i);
    EXPECT_EQ(search_rows(t.get(), 1, "hit", 0), want);
    // The empty query matches all 1000 rows.
    EXPECT_EQ(search_rows(t.get(), 1, "", 0), iota_rows(1000));
}

TEST(Search, EveryAllocationFailureIsClean) {
    // 40 matches: the list grows 16 -> 32 -> 64.
    std::vector<std::string> cells(40, "hit");
    vtest::Table t(column_csv(cells), true);
    // k = 0, 1 and 2 each refuse one of the three list allocations; k = 3 lets them all through.
    for (int64_t k = 0; k <= 3; ++k) {
        int64_t *list = reinterpret_cast<int64_t *>(0x1);
        int64_t n = 99;
        csv_clear_error();
        csv_alloc_fail_after(k);
        int rc = csv_search_rows(t.get(), 1, "hit", 0, &list, &n);
        // Lifts the limit and reads back how many allocations the search made.
        int64_t made = csv_alloc_fail_after(-1);
        if (k < 3) {
            EXPECT_EQ(rc, -1) << k;
            EXPECT_STREQ(csv_last_error(), "out of memory");
            EXPECT_EQ(list, nullptr);
            EXPECT_EQ(n, 0);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(made, 3) << "16, 32, 64 entries";
            EXPECT_EQ(Rows(list, list + n), iota_rows(40));
            csv_free(list);
        }
    }
}

struct SearchError {
    const char *name;
    bool open;
    const char *col;
    const char *query;
    const char *message;
};

void PrintTo(const SearchError &c, std::ostream *os) { *os << c.name; }

class SearchExportErrors : public ::testing::TestWithParam<SearchError> {};

TEST_P(SearchExportErrors, FailsWithMessage) {
    const SearchError &e = GetParam();
    Loaded f("search_err.csv", "a,b\n1,2\n");
    Loaded closed("search_closed.csv", "a\n1\n");
    const int closed_handle = closed.h;
    csv_close(closed_handle);
    char want[600];
    // Only the closed_handle message holds %d; the rest pass through unchanged.
    snprintf(want, sizeof want, e.message, closed_handle);
    csv_set_error("stale");
    EXPECT_EQ(csv_search(e.open ? f.h : closed_handle, e.col, e.query, 0), nullptr);
    EXPECT_STREQ(csv_last_error(), want);
}

// The checks run in a fixed order: a null col first, then a null query, then the handle, then the
// column. So a null col with a closed handle and a null query reports "col is NULL". A signed
// number is not read as a column number.
INSTANTIATE_TEST_SUITE_P(
    Table, SearchExportErrors,
    ::testing::Values(
        SearchError{"null_col_before_null_query", false, nullptr, nullptr, "col is NULL"},
        SearchError{"null_col_open_handle", true, nullptr, "x", "col is NULL"},
        SearchError{"null_query_before_handle", false, "a", nullptr, "query is NULL"},
        SearchError{"null_query_open_handle", true, "a", nullptr, "query is NULL"},
        SearchError{"closed_handle", false, "a", "x", "invalid handle: %d"},
        SearchError{"unknown_column", true, "nope", "x", "unknown column: nope"},
        SearchError{"trailing_space_not_trimmed", true, "2 ", "x", "unknown column: 2 "},
        SearchError{"signed_number", true, "+1", "x", "unknown column: +1"}),
    [](const ::testing::TestParamInfo<SearchError> &info) { return std::string(info.param.name); });

TEST(SearchExport, NoMatchIsAnEmptyArray) {
    Loaded f("search_none.csv", "a,b\n1,2\n");
    // No match gives an empty array and an empty error text, not null.
    EXPECT_EQ(str_or_null(csv_search(f.h, "a", "9", 0)), "[]");
    EXPECT_STREQ(csv_last_error(), "");
    Loaded none("search_norows.csv", "a,b\n");
    // A table with no rows gives an empty array even for the empty query, which matches any row.
    EXPECT_EQ(str_or_null(csv_search(none.h, "a", "", 0)), "[]");
}

TEST(SearchExport, LongUnknownColumnIsCutInTheMessage) {
    Loaded f("search_long.csv", "a\n1\n");
    std::string name(600, 'q');
    EXPECT_EQ(csv_search(f.h, name.c_str(), "x", 0), nullptr);
    // The message is cut to CSV_ERR_SIZE - 1 bytes, which leaves room for the terminating NUL.
    std::string want = ("unknown column: " + name).substr(0, CSV_ERR_SIZE - 1);
    EXPECT_EQ(std::string(csv_last_error()), want);
}

/* ---- column selection -------------------------------------------------------- */

struct SelectCase {
    const char *name;
    const char *csv;
    int has_header;
    const char *cols;
    // Null when the call is expected to fail, with message as the error text.
    const char *json;  // null: the call fails with `message`
    const char *message;
};

void PrintTo(const SelectCase &c, std::ostream *os) { *os << c.name; }

class SelectCases : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectCases, Result) {
    const SelectCase &c = GetParam();
    Loaded f(std::string("select_") + c.name + ".csv", c.csv, c.has_header);
    // A successful call must clear this stale text.
    csv_set_error("stale");
    const char *got = csv_select(f.h, c.cols);
    if (c.json != nullptr) {
        EXPECT_EQ(str_or_null(got), c.json);
        EXPECT_STREQ(csv_last_error(), "");
    } else {
        EXPECT_EQ(got, nullptr);
        EXPECT_STREQ(csv_last_error(), c.message);
    }
}

// Items are trimmed of blanks and tabs, and kept in list order with duplicates; empty items are
// skipped, but a list with no items fails. A header name wins over a number: header "2" is picked
// by "2". A number is 1-based plain digits, leading zeros allowed, so "003" is column 3; +1, -1,
// 1.0 and 1x are unknown unless a header has that exact text. Without a header the columns are
// named 1, 2, 3.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectCases,
    ::testing::Values(
        SelectCase{"trimmed_items_in_list_order", "a,b\n1,2\n", 1, " b, \ta\t",
                   R"([{"b":"2","a":"1"}])", nullptr},
        SelectCase{"duplicates_kept", "a,b\n1,2\n", 1, "a,a", R"([{"a":"1","a":"1"}])", nullptr},
        SelectCase{"empty_items_ignored", "a,b\n1,2\n3,4\n", 1, "a,,b,",
                   R"([{"a":"1","b":"2"},{"a":"3","b":"4"}])", nullptr},
        SelectCase{"leading_comma_ignored", "a,b\n1,2\n", 1, ",b", R"([{"b":"2"}])", nullptr},
        SelectCase{"empty_list", "a,b\n1,2\n", 1, "", nullptr, "no columns selected"},
        SelectCase{"only_separators", "a,b\n1,2\n", 1, " ,\t, ,", nullptr, "no columns selected"},
        SelectCase{"header_named_2_wins", "2,x\n1,2\n", 1, "2", R"([{"2":"1"}])", nullptr},
        SelectCase{"number_1_when_no_header_1", "2,x\n1,2\n", 1, "1", R"([{"2":"1"}])", nullptr},
        SelectCase{"zero", "a,b\n1,2\n", 1, "0", nullptr, "unknown column: 0"},
        SelectCase{"plus_one", "a,b\n1,2\n", 1, "+1", nullptr, "unknown column: +1"},
        SelectCase{"minus_one", "a,b\n1,2\n", 1, "-1", nullptr, "unknown column: -1"},
        SelectCase{"one_point_zero", "a,b\n1,2\n", 1, "1.0", nullptr, "unknown column: 1.0"},
        SelectCase{"one_x", "a,b\n1,2\n", 1, "1x", nullptr, "unknown column: 1x"},
        SelectCase{"header_named_plus_one", "+1,b\n1,2\n", 1, "+1", R"([{"+1":"1"}])", nullptr},
        SelectCase{"last_column_by_number", "a,b,c\n1,2,3\n", 1, "3", R"([{"c":"3"}])", nullptr},
        SelectCase{"past_last_column", "a,b,c\n1,2,3\n", 1, "4", nullptr, "unknown column: 4"},
        SelectCase{"leading_zeros", "a,b,c\n1,2,3\n", 1, "003", R"([{"c":"3"}])", nullptr},
        SelectCase{"unknown_item_after_known", "a,b\n1,2\n", 1, "a, zz ,b", nullptr, "unknown column: zz"},
        SelectCase{"generated_names", "1,2,3\n4,5,6\n", 0, "3,1",
                   R"([{"3":"3","1":"1"},{"3":"6","1":"4"}])", nullptr},
        SelectCase{"header_without_rows", "a,b\n", 1, "b", "[]", nullptr},
        SelectCase{"many_columns_grow_the_list", "a,b\n1,2\n", 1, "a,b,a,b,a,b,a,b,a,b,a,b,a,b,a,b,a",
                   R"([{"a":"1","b":"2","a":"1","b":"2","a":"1","b":"2","a":"1","b":"2","a":"1","b":"2","a":"1","b":"2","a":"1","b":"2","a":"1","b":"2","a":"1"}])",
                   nullptr}),
    [](const ::testing::TestParamInfo<SelectCase> &info) { return std::string(info.param.name); });

// Selecting every column of a 100,000-column table, by number or by name:
// the old scan of every header per item took 24 s and 12 s; resolution is
// linear now (about 0.1 s with the answer). The bound is generous.
class SelectWide : public ::testing::TestWithParam<bool> {};

TEST_P(SelectWide, EveryColumnWithinBound) {
    const bool by_name = GetParam();
    // 100,000 columns named c1 to c100000, one row holding v1 to v100000.
    const int cols = 100000;
    std::string text, list, row;
    for (int c = 1; c <= cols; ++c) {
        text += (c > 1 ? ",c" : "c") + std::to_string(c);
        // The list names every column in order, either as c1,c2,... or as 1,2,...
        list += (c > 1 ? "," : "") + (by_name ? "c" : std::string()) + std::to_string(c);
        row += (c > 1 ? ",v" : "v") + std::to_string(c);
    }
    Loaded f(by_name ? "select_wide_name.csv" : "select_wide_number.csv", text + "\n" + row + "\n");
    const double start = thread_seconds();
    const char *json = csv_select(f.h, list.c_str());
    // A lookup that scanned every header for each item would make 100,000 squared comparisons; two
    // CPU seconds rules that out.
    EXPECT_LT(thread_seconds() - start, 2.0);
    ASSERT_NE(json, nullptr) << csv_last_error();
    const std::string got(json);
    // rfind with position 0 is a starts-with test: the result must begin with the first two
    // columns in order.
    EXPECT_EQ(got.rfind(R"([{"c1":"v1","c2":"v2",)", 0), 0u);
    // The last column closes the only object and the array.
    EXPECT_NE(got.find(R"("c100000":"v100000"}])"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Lists, SelectWide, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "by_name" : "by_number");
                         });

TEST(Select, ItemLengthLimit) {
    const std::string n255(255, 'n'), n256(256, 'n');
    // Headers a, a 256-byte name and a 255-byte name; the third column holds 3.
    Loaded f("select_long.csv", "a," + n256 + "," + n255 + "\n1,2,3\n");
    // A 255-byte item is resolved: here it names the third column.
    EXPECT_EQ(str_or_null(csv_select(f.h, n255.c_str())), "[{\"" + n255 + "\":\"3\"}]");
    // 256 bytes is too long even though a header has exactly that text.
    EXPECT_EQ(csv_select(f.h, n256.c_str()), nullptr);
    EXPECT_STREQ(csv_last_error(), "column name too long");
    // Trimming comes first: 255 bytes between blanks is fine.
    EXPECT_NE(csv_select(f.h, (" \t" + n255 + "\t ").c_str()), nullptr) << csv_last_error();
    Loaded g("select_long2.csv", "a\n1\n");
    const std::string m255(255, 'm');
    EXPECT_EQ(csv_select(g.h, m255.c_str()), nullptr);
    // A 255-byte item that names no header reaches the lookup, and the whole name appears in the
    // message.
    EXPECT_EQ(std::string(csv_last_error()), "unknown column: " + m255);
    // A too-long item fails the call even after a valid item.
    EXPECT_EQ(csv_select(g.h, ("a," + n256).c_str()), nullptr);
    EXPECT_STREQ(csv_last_error(), "column name too long");
}

TEST(Select, NullColsAndBadHandles) {
    Loaded closed("select_closed.csv", "a\n1\n");
    const int h = closed.h;
    csv_close(h);
    csv_set_error("stale");
    // A null list is reported before the handle is checked, for a closed handle and for a negative
    // one alike.
    EXPECT_EQ(csv_select(h, nullptr), nullptr);
    EXPECT_STREQ(csv_last_error(), "cols is NULL");
    EXPECT_EQ(csv_select(-5, nullptr), nullptr);
    EXPECT_STREQ(csv_last_error(), "cols is NULL");
    EXPECT_EQ(csv_select(h, "a"), nullptr);
    EXPECT_EQ(std::string(csv_last_error()), "invalid handle: " + std::to_string(h));
    // 64 is rejected as an invalid handle.
    EXPECT_EQ(csv_select(64, "a"), nullptr);
    EXPECT_STREQ(csv_last_error(), "invalid handle: 64");
}

TEST(Select, IndicesForwardToTheListParser) {
    vtest::Table t("a,b,c\n1,2,3\n", true);
    int32_t *cols = reinterpret_cast<int32_t *>(0x1);
    int32_t n = 99;
    // Indices are 0-based: " c " is trimmed to c (2), a is 0, the empty item is skipped, "2" is
    // the second column (1), and the duplicate c stays.
    ASSERT_EQ(csv_select_indices(t.get(), " c ,a,,2,c", &cols, &n), 0);
    EXPECT_EQ(std::vector<int32_t>(cols, cols + n), (std::vector<int32_t>{2, 0, 1, 2}));
    csv_free(cols);
    cols = reinterpret_cast<int32_t *>(0x1);
    n = 99;
    EXPECT_EQ(csv_select_indices(t.get(), "d", &cols, &n), -1);
    EXPECT_STREQ(csv_last_error(), "unknown column: d");
    // A failed resolution resets both outputs.
    EXPECT_EQ(cols, nullptr);
    EXPECT_EQ(n, 0);
    csv_set_error("untouched");
    // Each null argument fails with -1 and leaves the error text as set.
    EXPECT_EQ(csv_select_indices(nullptr, "a", &cols, &n), -1);
    EXPECT_EQ(csv_select_indices(t.get(), nullptr, &cols, &n), -1);
    EXPECT_EQ(csv_select_indices(t.get(), "a", nullptr, &n), -1);
    EXPECT_EQ(csv_select_indices(t.get(), "a", &cols, nullptr), -1);
    EXPECT_STREQ(csv_last_error(), "untouched");
}

}  // namespace
