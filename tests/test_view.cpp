// Views: the conditions, search and sort keys of a view query, its error
// messages, and its behaviour on cancel and on allocation failure; the
// model test also goes through the handles.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arrow_check.h"

#include "csv_alloc.h"
#include "csv_cells.h"
#include "csv_parse.h"
#include "csv_queries.h"
#include "csv_registry.h"
#include "csv_table.h"
#include "csv_view.h"
#include "test_util.h"
#include "velmora_csv.h"

namespace {

using Rows = std::vector<int64_t>;

// The rows a query keeps; fails the test when the call fails.
Rows view(const csv_table *t, const std::string &query) {
    // n starts at -1 and rows at nullptr, so a failed call that writes neither still gives an
    // empty result and a harmless free.
    int64_t *rows = nullptr;
    int64_t n = -1;
    const int rc = csv_view_rows(t, query.c_str(), nullptr, nullptr, &rows, &n);
    EXPECT_EQ(rc, 0) << query << ": " << csv_last_error();
    // On failure the length used is 0, so the vector is empty whatever n holds; rows is freed in
    // either case.
    Rows out(rows, rows + (rc == 0 ? n : 0));
    csv_free(rows);
    return out;
}

// The error of a query that must fail, with nothing handed out.
std::string view_error(const csv_table *t, const std::string &query) {
    // rows and n start at a non-null address and at 7, so the expectations below prove that the
    // failing call itself reset them to nullptr and 0.
    int64_t *rows = reinterpret_cast<int64_t *>(1);
    int64_t n = 7;
    const int rc = csv_view_rows(t, query.c_str(), nullptr, nullptr, &rows, &n);
    EXPECT_EQ(rc, -1) << query;
    EXPECT_EQ(rows, nullptr) << query;
    EXPECT_EQ(n, 0) << query;
    // If the call succeeds against expectation, the rows it handed out are still freed before
    // returning.
    if (rc == 0) csv_free(rows);
    return csv_last_error();
}

// Six rows, each numbered in its trailing comment. price mixes integers, a decimal, a non-number,
// an empty cell and 1e1. city has both "Berlin" and "berlin", and state is empty in rows 1 and 5.
const char k_people[] =
    "name,price,city,state\n"
    "Ann,10,Berlin,CA\n"        // 0
    "Bob,20.5,Bern,\n"          // 1
    "Cy,abc,Paris,NY\n"         // 2
    "Dee,9,berlin,CA\n"         // 3
    "Eve,,Rome,TX\n"            // 4
    "Fay,1e1,Oslo,\n";          // 5

struct Case {
    const char *query;
    Rows want;
};

TEST(View, EachOpKeepsTheRowsItNames) {
    vtest::Table t(k_people, true);
    // No case sorts, so each want lists rows in table order. For example, price eq 10 keeps rows 0
    // and 5, because "10" and "1e1" read as the same double. Row 2 ("abc") and row 4 ("") are not
    // numbers and match no numeric op, ne included, so ne 10 keeps only rows 1 and 3.
    const Case cases[] = {
        {"{}", {0, 1, 2, 3, 4, 5}},
        {R"({"where": []})", {0, 1, 2, 3, 4, 5}},
        // A number compares values: 10 and 1e1 are equal, "abc" and "" never match.
        {R"({"where": [{"col": "price", "op": "eq", "value": 10}]})", {0, 5}},
        {R"({"where": [{"col": "price", "op": "eq", "value": "10"}]})", {0}},
        {R"({"where": [{"col": "price", "op": "ne", "value": 10}]})", {1, 3}},
        {R"({"where": [{"col": "city", "op": "ne", "value": "Bern"}]})", {0, 2, 3, 4, 5}},
        {R"({"where": [{"col": "price", "op": "lt", "value": 10}]})", {3}},
        {R"({"where": [{"col": "price", "op": "le", "value": 10}]})", {0, 3, 5}},
        {R"({"where": [{"col": "price", "op": "gt", "value": 10}]})", {1}},
        {R"({"where": [{"col": "price", "op": "ge", "value": 10}]})", {0, 1, 5}},
        // Text compares bytes: "9" sorts after "10".
        {R"({"where": [{"col": "price", "op": "gt", "value": "10"}]})", {1, 2, 3, 5}},
        {R"({"where": [{"col": "price", "op": "between", "value": [10, 20.5]}]})", {0, 1, 5}},
        {R"({"where": [{"col": "city", "op": "between", "value": ["Bern", "Paris"]}]})", {1, 2, 5}},
        {R"({"where": [{"col": "city", "op": "contains", "value": "er"}]})", {0, 1, 3}},
        {R"({"where": [{"col": "city", "op": "contains", "value": "ber"}]})", {3}},
        {R"({"where": [{"col": "city", "op": "starts", "value": "Ber"}]})", {0, 1}},
        {R"({"where": [{"col": "city", "op": "ends", "value": "lin"}]})", {0, 3}},
        {R"({"where": [{"col": "city", "op": "in", "value": ["Rome", "Oslo", "X"]}]})", {4, 5}},
        {R"({"where": [{"col": "price", "op": "in", "value": [9, "abc"]}]})", {2, 3}},
        {R"({"where": [{"col": "price", "op": "in", "value": ["zzz", 20.5, "abc", 9, "a", 9, 1e9]}]})", {1, 2, 3}},
        {R"({"where": [{"col": "price", "op": "in", "value": ["10", "1"]}]})", {0}},
        {R"({"where": [{"col": "price", "op": "in", "value": [10, "9"]}]})", {0, 3, 5}},
        {R"({"where": [{"col": "price", "op": "in", "value": []}]})", {}},
        {R"({"where": [{"col": "state", "op": "empty"}]})", {1, 5}},
        {R"({"where": [{"col": "price", "op": "nonempty"}]})", {0, 1, 2, 3, 5}},
        {R"({"where": [{"col": 3, "op": "eq", "value": "Rome"}]})", {4}},
        // Every condition must hold; one of an "any".
        {R"({"where": [{"col": "state", "op": "eq", "value": "CA"},
                       {"col": "price", "op": "ge", "value": 10}]})", {0}},
        {R"({"where": [{"any": [{"col": "state", "op": "eq", "value": "CA"},
                                {"col": "state", "op": "empty"}]}]})", {0, 1, 3, 5}},
        {R"({"where": [{"any": [{"col": "name", "op": "eq", "value": "Eve"},
                                {"any": [{"col": "city", "op": "eq", "value": "Oslo"}]}]}]})", {4, 5}},
        {R"({"where": [{"any": []}]})", {}},
        {R"({"where": [{"col": "city", "op": "regex", "value": "^B.*n$"}]})", {0, 1}},
        {R"({"where": [{"col": "city", "op": "regex", "value": "^b", "case": "fold"}]})", {0, 1, 3}},
    };
    // The query goes out with each failure so that the failing case is named.
    for (const Case &c : cases) EXPECT_EQ(view(t.get(), c.query), c.want) << c.query;
}

TEST(View, FoldFollowsUnicodeNotOnlyAscii) {
    // Row 5 starts with the byte \xff and ends with a lone \xc3, neither of them well-formed
    // UTF-8. Row 4, "muller", has a plain u and never matches "Müller".
    vtest::Table t("name\nMÜLLER\nMüller\nSTRASSE\nStraße\nmuller\n\xff" "ABC\xc3\n", true);
    // Folding goes beyond ASCII: Ü matches ü, and straße matches STRASSE, so ß and SS fold alike.
    // The search cases show that search folds unless "case" is "exact".
    const Case cases[] = {
        {R"({"where": [{"col": "name", "op": "eq", "value": "Müller", "case": "fold"}]})", {0, 1}},
        {R"({"where": [{"col": "name", "op": "eq", "value": "Müller"}]})", {1}},
        {R"({"where": [{"col": "name", "op": "contains", "value": "straße", "case": "fold"}]})", {2, 3}},
        {R"({"where": [{"col": "name", "op": "eq", "value": "STRASSE", "case": "fold"}]})", {2, 3}},
        {R"({"where": [{"col": "name", "op": "in", "value": ["müller"], "case": "fold"}]})", {0, 1}},
        // Bytes that are not UTF-8 stay as they are; the rest still folds.
        {R"({"where": [{"col": "name", "op": "contains", "value": "abc", "case": "fold"}]})", {5}},
        {R"({"where": [{"col": "name", "op": "regex", "value": "abc", "case": "fold"}]})", {5}},
        {R"({"where": [{"col": "name", "op": "regex", "value": "^mü", "case": "fold"}]})", {0, 1}},
        {R"({"search": {"text": "ü"}})", {0, 1}},
        {R"({"search": {"text": "ü", "case": "exact"}})", {1}},
    };
    for (const Case &c : cases) EXPECT_EQ(view(t.get(), c.query), c.want) << c.query;
}

TEST(View, SearchLooksInTheColumnsNamed) {
    // Row 3 has only two cells, so its column c is missing rather than empty text.
    vtest::Table t("a,b,c\nfoo,x,y\nx,FOO,y\nx,y,foo\nx,y\n", true);
    EXPECT_EQ(view(t.get(), R"({"search": {"text": "foo"}})"), (Rows{0, 1, 2}));
    EXPECT_EQ(view(t.get(), R"({"search": {"text": "foo", "cols": null}})"), (Rows{0, 1, 2}));
    // Columns can be named by header or by a number counted from 1, so 3 here is column c, where
    // row 2 holds foo.
    EXPECT_EQ(view(t.get(), R"({"search": {"text": "foo", "cols": ["b", 3]}})"), (Rows{1, 2}));
    EXPECT_EQ(view(t.get(), R"({"search": {"text": "foo", "cols": ["b"], "case": "exact"}})"), Rows{});
    // A short row's missing cell reads as empty.
    EXPECT_EQ(view(t.get(), R"({"where": [{"col": "c", "op": "empty"}]})"), Rows{3});
    // Search and where must both hold: row 0 matches y only in... it has no y in any column and
    // also fails a eq x, so rows 1 to 3 remain.
    EXPECT_EQ(view(t.get(), R"({"search": {"text": "y"}, "where": [{"col": "a", "op": "eq", "value": "x"}]})"),
              (Rows{1, 2, 3}));
}

TEST(View, BadQueriesNameWhatIsWrong) {
    vtest::Table t(k_people, true);
    const struct {
        const char *query;
        const char *want;
    } cases[] = {
        {"{\"where\": [", "invalid view query: "},
        {"[]", "invalid view query: a view query is a JSON object"},
        {R"({"filter": []})", "invalid view query: unknown key: filter"},
        {R"({"where": [{"col": "city", "op": "foo", "value": 1}]})", "invalid view query: unknown op: foo"},
        {R"({"where": [{"col": "town", "op": "eq", "value": 1}]})", "unknown column: town"},
        {R"({"where": [{"col": 9, "op": "eq", "value": 1}]})", "unknown column: 9"},
        {R"({"sort": [{"col": "town"}]})", "unknown column: town"},
        {R"({"search": {"text": "x", "cols": ["town"]}})", "unknown column: town"},
        {R"({"where": [{"col": "city", "op": "eq", "value": [1]}]})",
         "invalid view query: op eq wants a number or a string value"},
        {R"({"where": [{"col": "city", "op": "contains", "value": 1}]})",
         "invalid view query: op contains wants a string value"},
        {R"({"where": [{"col": "city", "op": "in", "value": "x"}]})",
         "invalid view query: op in wants a list of numbers and strings"},
        {R"({"where": [{"col": "city", "op": "between", "value": [1, "x"]}]})",
         "invalid view query: op between wants [low, high], two numbers or two strings"},
        {R"({"where": [{"col": "city", "op": "empty", "value": 1}]})", "invalid view query: op empty takes no value"},
        {R"({"where": [{"col": "city", "op": "eq", "value": "x", "case": "upper"}]})",
         "invalid view query: condition: case must be \"exact\" or \"fold\""},
        {R"({"where": [{"col": "city", "op": "eq", "value": "x", "colour": 1}]})",
         "invalid view query: unknown key in condition: colour"},
        {R"({"sort": [{"col": "city", "as": "date"}]})",
         "invalid view query: sort: as must be \"auto\", \"number\" or \"text\""},
        {R"({"where": [{"col": "city", "op": "regex", "value": "a(b"}]})",
         "invalid view query: regex: missing closing parenthesis at offset 3"},
    };
    // Only the start of each message is compared, so a message that goes on with a parser position
    // or a detail still matches its case.
    for (const auto &c : cases) {
        const std::string got = view_error(t.get(), c.query);
        EXPECT_EQ(got.substr(0, strlen(c.want)), c.want) << c.query << " -> " << got;
    }
    // A JSON syntax error names yyjson's message and where it is.
    EXPECT_EQ(view_error(t.get(), "{\"where\": 1,}"), "invalid view query: trailing comma is not allowed at 11");
}

// A regex that backtracks without end stops at PCRE2's match limit and
// fails the call, instead of running for the age of the universe.
TEST(View, RunawayRegexFailsTheCall) {
    vtest::Table t("v\n" + std::string(60, 'a') + "b\n", true);
    // Against 60 a's followed by a b, "^(a|aa)*$" can split the run of a's in very many ways, and
    // each way fails at the b, so matching stops at the limit instead of finishing.
    const std::string err = view_error(t.get(), R"({"where": [{"col": 1, "op": "regex", "value": "^(a|aa)*$"}]})");
    EXPECT_EQ(err, "regex could not run: match limit exceeded");
}

TEST(View, DeepNestingIsRefusedNotRecursedInto) {
    vtest::Table t(k_people, true);
    std::string q = R"({"where": [)";
    // 100000 nested "any" objects; the call must fail with a message about nesting rather than
    // recurse once per level.
    for (int i = 0; i < 100000; ++i) q += R"({"any": [)";
    for (int i = 0; i < 100000; ++i) q += "]}";
    q += "]}";
    EXPECT_NE(view_error(t.get(), q).find("nest deeper"), std::string::npos);
}

TEST(View, SortIsStableOverSeveralKeys) {
    vtest::Table t("g,v,s\nb,2,x\na,2,y\nb,1,z\na,1,w\nb,2,v\n", true);
    // Ascending g puts rows 1 and 3 (a) before 0, 2 and 4 (b). Ties keep table order, which shows
    // the sort is stable.
    EXPECT_EQ(view(t.get(), R"({"sort": [{"col": "g"}]})"), (Rows{1, 3, 0, 2, 4}));
    // Descending reverses the groups, but ties inside each group stay in table order; they are not
    // reversed.
    EXPECT_EQ(view(t.get(), R"({"sort": [{"col": "g", "desc": true}]})"), (Rows{0, 2, 4, 1, 3}));
    // Within g = a, v descending gives rows 1 (2) then 3 (1). Within b it gives 0 and 4 (both 2,
    // in table order) and then 2 (1).
    EXPECT_EQ(view(t.get(), R"({"sort": [{"col": "g"}, {"col": "v", "desc": true}]})"),
              (Rows{1, 3, 0, 4, 2}));
    // v = 1 holds rows 2 (b) and 3 (a), ordered by g as 3, 2. v = 2 holds rows 0, 1 and 4, ordered
    // as 1, 0, 4.
    EXPECT_EQ(view(t.get(), R"({"sort": [{"col": "v"}, {"col": "g"}]})"), (Rows{3, 2, 1, 0, 4}));
    // The filter keeps rows 0, 2 and 4, whose s values x, z and v sort as text to rows 4, 0, 2.
    EXPECT_EQ(view(t.get(), R"({"where": [{"col": "g", "op": "eq", "value": "b"}],
                               "sort": [{"col": "s", "as": "text"}]})"), (Rows{4, 0, 2}));
}

TEST(View, NumberKeysAreExactForIntegersAndPutNonNumbersLast) {
    vtest::Table t("v\n9007199254740993\nx\n9007199254740992\n\n-1\n2.5\n", true);
    // Ascending by number: -1 (row 4), 2.5 (row 5), ...992 (row 2), ...993 (row 0), then the
    // non-numbers "x" and "" in table order. The two large integers are the same double, yet they
    // still order correctly.
    EXPECT_EQ(view(t.get(), R"({"sort": [{"col": "v", "as": "number"}]})"), (Rows{4, 5, 2, 0, 1, 3}));
    // Descending reverses the numbers only; "x" (row 1) and "" (row 3) stay last.
    EXPECT_EQ(view(t.get(), R"({"sort": [{"col": "v", "as": "number", "desc": true}]})"),
              (Rows{0, 2, 5, 4, 1, 3}));
    // As text, "" sorts first and "-1" before the digits; "...992" precedes "...993" byte by byte,
    // and "x" comes last.
    EXPECT_EQ(view(t.get(), R"({"sort": [{"col": "v", "as": "text"}]})"), (Rows{3, 4, 5, 2, 0, 1}));
    // The condition tells the two large integers apart as well: row 2 equals the bound and is not
    // kept.
    EXPECT_EQ(view(t.get(), R"({"where": [{"col": "v", "op": "gt", "value": 9007199254740992}]})"), Rows{0});
}

// One key "auto" lists rows as csv_sort_rows does, on every kind of column.
TEST(View, AutoKeyOrdersAsTheColumnSort) {
    vtest::Table t(
        "num,mixed,empties,nan,text\n"
        "3,b,,nan,b\n"
        "-0,10,1,1,a\n"
        "0,9,,-inf,\n"
        "1e3,,2,nan,ab\n"
        "3,a,1,inf,a\x00z\n"
        " 2 ,10,,0,B\n",
        true);
    // For each column and direction, csv_sort_rows gives the expected order. The query names the
    // column as col + 1 because view queries count columns from 1, while csv_sort_rows takes the
    // 0-based index.
    for (int32_t col = 0; col < 5; ++col) {
        for (int desc = 0; desc < 2; ++desc) {
            int64_t *rows = nullptr, n = 0;
            ASSERT_EQ(csv_sort_rows(t.get(), col, desc, &rows, &n), 0);
            const Rows want(rows, rows + n);
            csv_free(rows);
            const std::string q = "{\"sort\": [{\"col\": " + std::to_string(col + 1) +
                                  ", \"desc\": " + (desc ? "true" : "false") + "}]}";
            EXPECT_EQ(view(t.get(), q), want) << q;
        }
    }
}

// A table whose texts lie in several segments of the blob answers as the
// same table in one.
TEST(View, SegmentedTablesAnswerAsWhole) {
    std::string text = "k,v,w\n";
    for (int i = 0; i < 200; ++i)
        text += "key" + std::to_string(i * 37 % 101) + "," + std::to_string(i % 13) + ",Straße" +
                std::to_string(i % 7) + "\n";
    vtest::Table whole(text, true);
    // Parsing with a segment limit of 128 spreads the split table's texts over many segments. The
    // limit is set back to 0 before any other table is parsed.
    csv_segment_limit_for_tests(128);
    vtest::Table split(text, true);
    csv_segment_limit_for_tests(0);
    // Both assertions make sure the table really was split; otherwise the comparison below would
    // prove nothing.
    ASSERT_NE(split->segments, nullptr);
    ASSERT_GT(split->n_segments, 4);
    // Each query goes through a different path: a substring condition, a folded search that must
    // match "Straße3" for "STRASSE3", a numeric range, and a two-key sort with a descending text
    // key.
    for (const char *q : {
             R"({"where": [{"col": "k", "op": "contains", "value": "y1"}]})",
             R"({"search": {"text": "STRASSE3"}, "sort": [{"col": "k", "desc": true}]})",
             R"({"where": [{"col": "v", "op": "between", "value": [3, 9]}],
                 "sort": [{"col": "v"}, {"col": "w", "as": "text", "desc": true}]})",
         })
        EXPECT_EQ(view(split.get(), q), view(whole.get(), q)) << q;
}

// Counts its calls through the int that user points to, and returns 1 on the first call, so the
// first report cancels.
int cancel_at_first(uint64_t, int64_t, int64_t, void *calls) {
    ++*static_cast<int *>(calls);
    return 1;
}

TEST(View, ProgressCanCancel) {
    vtest::Table t(k_people, true);
    int calls = 0;
    int64_t *rows = nullptr, n = 0;
    // Exactly one report is made: the cancel is acted on at once, and no rows are handed out.
    EXPECT_EQ(csv_view_rows(t.get(), R"({"sort": [{"col": 1}]})", cancel_at_first, &calls, &rows, &n), -1);
    EXPECT_STREQ(csv_last_error(), "cancelled by progress callback");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(rows, nullptr);
}

int count_calls(uint64_t, int64_t, int64_t, void *calls) {
    ++*static_cast<int *>(calls);
    return 0;
}

struct CancelAt {
    int call, calls;
};
// Returns 1 only on the call-th report, counting from 1, so c.call picks which report cancels.
int cancel_at(uint64_t, int64_t, int64_t, void *p) {
    CancelAt *c = static_cast<CancelAt *>(p);
    return ++c->calls == c->call;
}

// A cancel at any call, the last one included, fails the call and hands
// out nothing.
TEST(View, CancelAtAnyCallHandsOutNothing) {
    vtest::Table t(k_people, true);
    const char *q = R"({"where": [{"col": 2, "op": "nonempty"}], "sort": [{"col": 1, "desc": true}]})";
    int calls = 0;
    int64_t *rows = nullptr, n = 0;
    // A first run without cancelling counts the reports, so the loop below can cancel at each one
    // in turn, the last included.
    ASSERT_EQ(csv_view_rows(t.get(), q, count_calls, &calls, &rows, &n), 0);
    csv_free(rows);
    ASSERT_GE(calls, 2);
    for (int k = 1; k <= calls; ++k) {
        CancelAt c{k, 0};
        // VTEST_HEAP is 0 outside sanitizer builds, so the heap check there holds trivially.
        const size_t heap = VTEST_HEAP();
        rows = nullptr;
        EXPECT_EQ(csv_view_rows(t.get(), q, cancel_at, &c, &rows, &n), -1) << k;
        EXPECT_STREQ(csv_last_error(), "cancelled by progress callback");
        EXPECT_EQ(rows, nullptr);
        EXPECT_EQ(VTEST_HEAP(), heap);
    }
}

struct ProgressLog {
    std::vector<uint64_t> done;
    int cancel_at = 0;  // 0: never
};
// Records every done value; cancel_at 0 never matches, because the size is at least 1 after the
// push.
int log_progress(uint64_t done, int64_t, int64_t, void *p) {
    ProgressLog *log = static_cast<ProgressLog *>(p);
    log->done.push_back(done);
    return static_cast<int>(log->done.size()) == log->cancel_at;
}

// A long filter reports while it works, not only before and after, and a
// cancel there stops it.
TEST(View, LongFiltersReportProgressAndCancelMidway) {
    std::string text = "v\n";
    // 1.1 million rows, with "b" wherever i is divisible by 3, which is large enough for the
    // filter to report while it runs.
    for (int i = 0; i < 1100000; ++i) text += i % 3 ? "a\n" : "b\n";
    vtest::Table t(text, true);
    const char *q = R"({"where": [{"col": 1, "op": "eq", "value": "b"}], "sort": [{"col": 1}]})";
    ProgressLog log;
    int64_t *rows = nullptr, n = 0;
    ASSERT_EQ(csv_view_rows(t.get(), q, log_progress, &log, &rows, &n), 0);
    csv_free(rows);
    ASSERT_GE(log.done.size(), 3u);
    EXPECT_TRUE(std::is_sorted(log.done.begin(), log.done.end()));
    // A second report strictly between 0 and n_rows shows a report made partway through the
    // filter, not only at its ends.
    EXPECT_GT(log.done[1], 0u);
    EXPECT_LT(log.done[1], static_cast<uint64_t>(t->n_rows));
    ProgressLog cancel;
    cancel.cancel_at = 2;
    rows = nullptr;
    EXPECT_EQ(csv_view_rows(t.get(), q, log_progress, &cancel, &rows, &n), -1);
    EXPECT_STREQ(csv_last_error(), "cancelled by progress callback");
    EXPECT_EQ(rows, nullptr);
    // Cancelling at the second report stops the call after exactly two reports.
    EXPECT_EQ(cancel.done.size(), 2u);
}

TEST(View, EveryFailedAllocationIsACleanError) {
    vtest::Table t(k_people, true);
    // The query combines a folded regex, a nested any, an in over mixed types, a folded comparison
    // with a non-ASCII letter, a search and two sort keys, so that many allocation paths are
    // taken.
    const char *q =
        R"({"where": [{"col": "city", "op": "regex", "value": "e", "case": "fold"},
                      {"any": [{"col": "price", "op": "in", "value": [10, "x"]},
                               {"col": "name", "op": "eq", "value": "Bøb", "case": "fold"}]}],
            "search": {"text": "E"},
            "sort": [{"col": "price", "as": "number"}, {"col": "name", "desc": true}]})";
    const Rows want = view(t.get(), q);
    // The count returned by the second csv_alloc_fail_after(-1) call below is taken as the number
    // of allocations made by the calls between the two.
    csv_alloc_fail_after(-1);
    // With null out-pointers the call must return -1.
    ASSERT_EQ(csv_view_rows(t.get(), q, nullptr, nullptr, nullptr, nullptr), -1);
    int64_t *rows = nullptr, n = 0;
    ASSERT_EQ(csv_view_rows(t.get(), q, nullptr, nullptr, &rows, &n), 0);
    csv_free(rows);
    const int64_t made = csv_alloc_fail_after(-1);
    ASSERT_GT(made, 0);
    // Each k moves the point at which allocations start failing. Every run must either return the
    // exact rows or fail with "out of memory" and hand out nothing.
    for (int64_t k = 0; k <= made; ++k) {
        const size_t heap = VTEST_HEAP();
        csv_alloc_fail_after(k);
        rows = nullptr;
        n = 0;
        const int rc = csv_view_rows(t.get(), q, nullptr, nullptr, &rows, &n);
        csv_alloc_fail_after(-1);
        if (rc == 0) {
            EXPECT_EQ(Rows(rows, rows + n), want) << "failing at " << k;
            csv_free(rows);
        } else {
            EXPECT_EQ(rows, nullptr);
            EXPECT_NE(strstr(csv_last_error(), "out of memory"), nullptr)
                << "failing at " << k << ": " << csv_last_error();
        }
        // The heap must be back where it started, whether the run succeeded or failed.
        EXPECT_EQ(VTEST_HEAP(), heap) << "failing at " << k;
    }
}

/* ---- a plain model, checked on random tables and queries ---------------- */

struct Cond {
    // col counts from 0. num selects a comparison of values against x and y; otherwise the texts s
    // and s2 are used. fold is honoured only for text.
    int col;
    std::string op;
    bool num, fold;
    double x, y;
    std::string s, s2;
};

// The integers of a JSON array.
std::vector<int64_t> json_ints(const char *json) {
    // A null input gives an empty list, so a failed handle call shows up as a mismatch rather than
    // a crash.
    std::vector<int64_t> out;
    if (json == nullptr) return out;
    yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
    size_t i, n;
    yyjson_val *v;
    yyjson_arr_foreach(yyjson_doc_get_root(doc), i, n, v) out.push_back(yyjson_get_sint(v));
    yyjson_doc_free(doc);
    return out;
}

bool model_num(const std::string &cell, double *v) {
    // The model uses the library's own test of numeric text, so it and the engine agree on which
    // cells are numbers.
    return csv_is_numeric_field(cell.data(), cell.size(), v) != 0;
}

std::string lower(std::string s) {
    // This lowers ASCII letters only. That is enough here, because every word the model uses is
    // ASCII.
    for (char &ch : s) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
    return s;
}

bool model_text(const Cond &c, const std::string &cell);

bool model_holds(const Cond &c, const std::string &cell) {
    // Folding applies only to text conditions; a numeric condition compares values and ignores it.
    if (c.fold && !c.num) {
        Cond folded = c;
        folded.s = lower(c.s);
        folded.s2 = lower(c.s2);
        return model_text(folded, lower(cell));
    }
    return model_text(c, cell);
}

bool model_text(const Cond &c, const std::string &cell) {
    if (c.op == "empty") return cell.empty();
    if (c.op == "nonempty") return !cell.empty();
    // A cell that is not a number fails every numeric condition, ne included, as the engine does.
    if (c.num) {
        double v;
        if (!model_num(cell, &v)) return false;
        if (c.op == "eq") return v == c.x;
        if (c.op == "ne") return v != c.x;
        if (c.op == "lt") return v < c.x;
        if (c.op == "ge") return v >= c.x;
        if (c.op == "between") return v >= c.x && v <= c.y;
        // A numeric "in" holds exactly the two values x and y, because json_cond always writes a
        // two-element list.
        if (c.op == "in") return v == c.x || v == c.y;
        return false;
    }
    if (c.op == "eq") return cell == c.s;
    if (c.op == "ne") return cell != c.s;
    if (c.op == "contains") return cell.find(c.s) != std::string::npos;
    if (c.op == "starts") return cell.compare(0, c.s.size(), c.s) == 0 && cell.size() >= c.s.size();
    if (c.op == "ends") return cell.size() >= c.s.size() && cell.compare(cell.size() - c.s.size(), c.s.size(), c.s) == 0;
    if (c.op == "lt") return cell < c.s;
    if (c.op == "ge") return cell >= c.s;
    if (c.op == "between") return cell >= c.s && cell <= c.s2;
    if (c.op == "in") return cell == c.s || cell == c.s2;
    return false;
}

std::string json_cond(const Cond &c) {
    std::string q = "{\"col\": " + std::to_string(c.col + 1) + ", \"op\": \"" + c.op + "\"" +
                    (c.fold ? ", \"case\": \"fold\"" : "");
    if (c.op == "empty" || c.op == "nonempty") return q + "}";
    if (c.op == "between" || c.op == "in")
        return q + ", \"value\": " +
               (c.num ? "[" + std::to_string(c.x) + ", " + std::to_string(c.y) + "]"
                      : "[\"" + c.s + "\", \"" + c.s2 + "\"]") + "}";
    return q + ", \"value\": " + (c.num ? std::to_string(c.x) : "\"" + c.s + "\"") + "}";
}

TEST(View, AgreesWithAPlainModel) {
    const char *words[] = {"", "a", "ab", "B", "bA", "1", "2", "10", "-3", "x1", "Aba"};
    const char *ops[] = {"eq", "ne", "contains", "starts", "ends", "lt", "ge", "between", "in", "empty", "nonempty"};
    for (uint32_t seed = 1; seed <= 500; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
        // 1 to 3 columns and 0 to 8 rows, so tables without rows are tried as well.
        const int n_cols = 1 + pick(3), n_rows = pick(9);
        std::vector<std::vector<std::string>> cells(n_rows, std::vector<std::string>(n_cols));
        std::string text = "c1,c2,c3\n";
        // The header is cut to the columns in use: with 2 columns, 3 * 2 - 1 = 5 characters keep
        // "c1,c2".
        text = text.substr(0, static_cast<size_t>(3 * n_cols - 1)) + "\n";
        for (auto &row : cells) {
            for (int c = 0; c < n_cols; ++c) {
                row[c] = words[pick(11)];
                text += (c ? "," : "") + row[c];
            }
            text += "\n";
        }
        vtest::Table t(text, true);
        ASSERT_EQ(t->n_rows, n_rows) << text;
        // A where of up to three conditions, the last two maybe an "any".
        std::vector<Cond> conds;
        for (int k = pick(4); k > 0; --k) {
            // x and y range over -3 to 8, and s and s2 are drawn from the same words as the cells.
            Cond c{pick(n_cols), ops[pick(11)], pick(2) == 0, pick(2) == 0, static_cast<double>(pick(12) - 3),
                   static_cast<double>(pick(12) - 3), words[pick(11)], words[pick(11)]};
            // contains, starts and ends take only strings, so these ops are forced to text.
            if (c.op == "contains" || c.op == "starts" || c.op == "ends") c.num = false;
            conds.push_back(c);
        }
        const bool any = conds.size() >= 2 && pick(2) == 0;
        std::string q = "{\"where\": [";
        for (size_t i = 0; i < conds.size(); ++i) {
            // With three conditions the query reads [c0, {"any": [c1, c2]}]: the any opens before
            // the second-to-last condition and is closed after the loop.
            const bool opens_any = any && i == conds.size() - 2;
            if (i) q += ", ";
            if (opens_any) q += "{\"any\": [";
            q += json_cond(conds[i]);
        }
        if (any) q += "]}";
        // One or two sort keys, each by text or by number.
        struct Key {
            int col;
            bool desc, number;
        };
        std::vector<Key> keys;
        for (int k = 1 + pick(2); k > 0; --k) keys.push_back(Key{pick(n_cols), pick(2) == 0, pick(2) == 0});
        q += "], \"sort\": [";
        for (size_t k = 0; k < keys.size(); ++k)
            q += std::string(k ? ", " : "") + "{\"col\": " + std::to_string(keys[k].col + 1) +
                 ", \"as\": \"" + (keys[k].number ? "number" : "text") +
                 "\", \"desc\": " + (keys[k].desc ? "true" : "false") + "}";
        q += "]}";
        Rows want;
        for (int r = 0; r < n_rows; ++r) {
            bool ok = true;
            // plain is the number of conditions outside the any; the remaining two must have at
            // least one hold.
            const size_t plain = any ? conds.size() - 2 : conds.size();
            for (size_t i = 0; i < plain; ++i) ok = ok && model_holds(conds[i], cells[r][conds[i].col]);
            if (any)
                ok = ok && (model_holds(conds[plain], cells[r][conds[plain].col]) ||
                            model_holds(conds[plain + 1], cells[r][conds[plain + 1].col]));
            if (ok) want.push_back(r);
        }
        // Number keys: values in order, non-numbers last in both directions.
        auto cmp = [&](const Key &k, const std::string &a, const std::string &b) {
            // Text keys compare bytes, and descending swaps the operands. Number keys put
            // non-numbers last in both directions and treat them as equal to each other.
            if (!k.number) return k.desc ? b.compare(a) : a.compare(b);
            double x, y;
            const bool nx = model_num(a, &x), ny = model_num(b, &y);
            if (nx != ny) return nx ? -1 : 1;
            if (!nx) return 0;
            const int c = (x > y) - (x < y);
            return k.desc ? -c : c;
        };
        // stable_sort leaves ties in table order, which is what the engine's sort promises.
        std::stable_sort(want.begin(), want.end(), [&](int64_t a, int64_t b) {
            for (const Key &k : keys) {
                const int c = cmp(k, cells[a][k.col], cells[b][k.col]);
                if (c != 0) return c < 0;
            }
            return false;
        });
        ASSERT_EQ(view(t.get(), q), want) << "seed " << seed << "\n" << q << "\n" << text;
        // The same through the handles: the view's source rows, and a page
        // at a random window, against the model.
        const int h = csv_load(vtest::write_temp("model.csv", text).c_str(), 1);
        ASSERT_GE(h, 0) << csv_last_error();
        const int v = csv_view(h, q.c_str());
        ASSERT_GE(v, 0) << csv_last_error();
        EXPECT_EQ(json_ints(csv_source_rows(v, 0, -1)), want) << "seed " << seed;
        const int64_t n = static_cast<int64_t>(want.size());
        // off and lim are each drawn from -1 to n. The model reads a negative off as 0 and a
        // negative lim as no limit. For example, with n = 3, off = -1 and lim = 2, the page is
        // rows want[0] and want[1].
        const int64_t off = pick(static_cast<int>(n) + 2) - 1, lim = pick(static_cast<int>(n) + 2) - 1;
        std::vector<std::vector<std::string>> page;
        for (int64_t p = off < 0 ? 0 : off; p < n && (lim < 0 || p < (off < 0 ? 0 : off) + lim); ++p)
            page.push_back(cells[static_cast<size_t>(want[static_cast<size_t>(p)])]);
        EXPECT_EQ(varrow::json_rows(csv_rows64(v, off, lim)), page) << "seed " << seed << " " << off << "," << lim;
        EXPECT_EQ(json_ints(csv_source_rows(v, off, lim)).size(), page.size()) << "seed " << seed;
        csv_close(h);
        csv_close(v);
    }
}

}  // namespace

namespace {

// Sorts of tables big enough for the radix levels, with many ties, by one
// to three keys of every kind, against a plain comparator.
TEST(View, SortsAgreeWithAPlainModelOnLargerTables) {
    const char *words[] = {"", "1", "2", "10", "-3", "2.5", "9007199254740993", "9007199254740992",
                           "abc", "abcdefghij", "abcdefghik", "ab", "B", "abcdefgh", "abcdefgh\x01"};
    // The first 8 words are empty or numeric, so a column drawn with pick(8) holds only numbers
    // and empties.
    const int n_words = 15;
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
        // Between 64 and 363 rows, drawn from at most 15 words each, so most keys tie.
        const int n_rows = 64 + pick(300);
        // Per column, a vocabulary: only numbers (maybe empties) or anything.
        std::vector<std::vector<std::string>> cells(n_rows, std::vector<std::string>(3));
        std::string text = "a,b,c\n";
        bool numeric_only[3];
        for (bool &b : numeric_only) b = pick(2) == 0;
        for (auto &row : cells) {
            for (int c = 0; c < 3; ++c) {
                const int w = numeric_only[c] ? pick(8) : pick(n_words);
                row[c] = words[w];
                text += (c ? "," : "") + row[c];
            }
            text += "\n";
        }
        vtest::Table t(text, true);
        ASSERT_EQ(t->n_rows, n_rows);
        struct Key {
            int col;
            bool desc;
            int as;  // 0 auto, 1 number, 2 text
        };
        std::vector<Key> keys;
        std::string q = "{\"sort\": [";
        for (int k = 1 + pick(3); k > 0; --k) {
            keys.push_back(Key{pick(3), pick(2) == 0, pick(3)});
            const Key &key = keys.back();
            q += std::string(keys.size() > 1 ? ", " : "") + "{\"col\": " + std::to_string(key.col + 1) +
                 ", \"desc\": " + (key.desc ? "true" : "false") + ", \"as\": \"" +
                 (key.as == 0 ? "auto" : key.as == 1 ? "number" : "text") + "\"}";
        }
        q += "]}";
        // A column counts as numeric when every non-empty cell is a number; this decides how an
        // "auto" key compares in the model.
        bool col_numeric[3];
        for (int c = 0; c < 3; ++c) {
            col_numeric[c] = true;
            for (const auto &row : cells) {
                double v;
                if (!row[c].empty() && !model_num(row[c], &v)) col_numeric[c] = false;
            }
        }
        auto cmp = [&](const Key &k, const std::string &a, const std::string &b) {
            int c = 0;
            if (k.as == 1) {
                double x, y;
                const bool nx = model_num(a, &x), ny = model_num(b, &y);
                if (nx != ny) return nx ? -1 : 1;  // non-numbers last either way
                if (!nx) return 0;
                // Both texts are read again as long double, so two integers past 2^53 that are the
                // same double can still order, on platforms where long double is wider than
                // double.
                const long double lx = strtold(a.c_str(), nullptr), ly = strtold(b.c_str(), nullptr);
                c = (lx > ly) - (lx < ly);
            } else if (k.as == 0 && col_numeric[k.col]) {
                // An auto key on a numeric column puts empties before values when ascending; the
                // final negation for desc moves them after.
                if (a.empty() != b.empty()) c = a.empty() ? -1 : 1;
                else if (!a.empty()) {
                    double x, y;
                    model_num(a, &x);
                    model_num(b, &y);
                    c = (x > y) - (x < y);
                }
            } else {
                // Any other key compares bytes, and the result is clamped to -1, 0 or 1 before the
                // direction is applied.
                c = a.compare(b);
                c = (c > 0) - (c < 0);
            }
            return k.desc ? -c : c;
        };
        Rows want(static_cast<size_t>(n_rows));
        for (int r = 0; r < n_rows; ++r) want[r] = r;
        std::stable_sort(want.begin(), want.end(), [&](int64_t a, int64_t b) {
            for (const Key &k : keys) {
                const int c = cmp(k, cells[a][k.col], cells[b][k.col]);
                if (c != 0) return c < 0;
            }
            return false;
        });
        ASSERT_EQ(view(t.get(), q), want) << "seed " << seed << "\n" << q;
    }
}

}  // namespace
