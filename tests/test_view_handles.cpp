// Views as handles: every query of a view answers as the same query of a
// table loaded from the view's rows; source rows; close orders; the handle
// limit; cancel and allocation failure leave nothing behind; threads
// reading views while others close their base.
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "arrow_check.h"
#include "csv_alloc.h"
#include "csv_arrow.h"
#include "csv_parse.h"
#include "csv_registry.h"
#include "csv_view.h"
#include "test_util.h"
#include "velmora_csv.h"

namespace {

using Rows = std::vector<int64_t>;
using Cells = std::vector<std::vector<std::string>>;

std::string str(const char *s) { return s == nullptr ? std::string("(null) ") + csv_last_error() : s; }

// The integers of a JSON array.
Rows ints_of(const char *json) {
    Rows out;
    if (json == nullptr) return out;
    yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
    size_t i, n;
    yyjson_val *v;
    yyjson_arr_foreach(yyjson_doc_get_root(doc), i, n, v) out.push_back(yyjson_get_sint(v));
    yyjson_doc_free(doc);
    return out;
}

Rows source_rows(int h, int64_t offset = 0, int64_t limit = -1) {
    return ints_of(csv_source_rows(h, offset, limit));
}

// The value text of `key` in a flat JSON object ("" when absent).
std::string field(const std::string &json, const std::string &key) {
    const std::string k = "\"" + key + "\":";
    size_t p = json.find(k);
    if (p == std::string::npos) return "";
    p += k.size();
    size_t e = p;
    while (e < json.size() && json[e] != ',' && json[e] != '}') ++e;
    return json.substr(p, e - p);
}

int open_handles() {
    int n = 0;
    for (int h = 0; h < 64; ++h) n += csv_col_count(h) >= 0;
    csv_clear_error();
    return n;
}

// A CSV text of a header and rows (cells hold no delimiter, quote or line
// break); rows may be shorter than the header.
std::string csv_text(const std::vector<std::string> &header, const Cells &rows) {
    std::string s;
    for (size_t c = 0; c < header.size(); ++c) s += (c ? "," : "") + header[c];
    s += "\n";
    for (const auto &row : rows) {
        for (size_t c = 0; c < row.size(); ++c) s += (c ? "," : "") + row[c];
        s += "\n";
    }
    return s;
}

int load_text(const std::string &text) {
    static int k = 0;
    const std::string path = vtest::write_temp("vh" + std::to_string(k++) + ".csv", text);
    const int h = csv_load(path.c_str(), 1);
    EXPECT_GE(h, 0) << csv_last_error();
    return h;
}

// Rows the query keeps, by the engine run over a table of its own.
Rows kept_rows(const std::string &text, const std::string &query) {
    vtest::Table t(text, true);
    int64_t *rows = nullptr;
    int64_t n = 0;
    EXPECT_EQ(csv_view_rows(t.get(), query.c_str(), nullptr, nullptr, &rows, &n), 0) << csv_last_error();
    Rows out(rows, rows + n);
    csv_free(rows);
    return out;
}

varrow::Collected export_of(int h, int flags) {
    ArrowArrayStream s;
    if (csv_arrow_stream(h, nullptr, flags, &s) != 0) {
        varrow::Collected c;
        c.error = csv_last_error();
        return c;
    }
    return varrow::collect(&s);
}

// Every query of `v` against the same query of `twin`, a table of the same
// rows in the same order.
void expect_same_answers(int v, int twin, const std::string &where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(csv_row_count(v), csv_row_count(twin));
    EXPECT_EQ(csv_col_count(v), csv_col_count(twin));
    EXPECT_EQ(str(csv_headers(v)), str(csv_headers(twin)));
    const int64_t n = csv_row_count(twin);
    for (int64_t off : {int64_t{-3}, int64_t{0}, int64_t{1}, n / 2, n - 1, n, n + 5})
        for (int64_t lim : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{3}})
            EXPECT_EQ(str(csv_rows64(v, off, lim)), str(csv_rows64(twin, off, lim))) << off << "," << lim;
    EXPECT_EQ(str(csv_rows(v, 0, -1)), str(csv_rows(twin, 0, -1)));
    EXPECT_EQ(str(csv_select(v, "2,1,2")), str(csv_select(twin, "2,1,2")));
    for (const char *col : {"1", "2", "3"}) {
        EXPECT_EQ(str(csv_sort(v, col, 0)), str(csv_sort(twin, col, 0))) << col;
        EXPECT_EQ(str(csv_sort(v, col, 1)), str(csv_sort(twin, col, 1))) << col;
        EXPECT_EQ(str(csv_search(v, col, "a", 1)), str(csv_search(twin, col, "a", 1))) << col;
    }
    EXPECT_EQ(str(csv_stats(v)), str(csv_stats(twin)));
    const std::string vi = str(csv_info(v)), ti = str(csv_info(twin));
    EXPECT_EQ(field(vi, "rows"), field(ti, "rows"));
    EXPECT_EQ(field(vi, "columns"), field(ti, "columns"));
    EXPECT_EQ(field(vi, "view"), "true");
    for (int flags : {CSV_ARROW_TEXT, CSV_ARROW_TYPED}) {
        const varrow::Collected a = export_of(v, flags), b = export_of(twin, flags);
        EXPECT_EQ(a.error, "");
        EXPECT_EQ(a.problem, "");
        EXPECT_EQ(a.names, b.names);
        EXPECT_EQ(a.formats, b.formats) << flags;
        EXPECT_EQ(a.cells, b.cells) << flags;
    }
}

const char *const k_words[] = {"", "a", "Ab", "b", "10", "2", "-3", "2.5", "x", "M\xC3\xBCller",
                               "M\xC3\x9CLLER", "9007199254740993", "9007199254740992", "ba"};

// A random table of three columns: numeric-only, mixed, and text; rows
// ragged (short) when asked.
Cells random_rows(std::mt19937 &rng, int n_rows, bool ragged) {
    Cells rows(static_cast<size_t>(n_rows));
    for (auto &row : rows) {
        const int width = ragged ? 1 + static_cast<int>(rng() % 3) : 3;
        for (int c = 0; c < width; ++c) {
            const uint32_t w = c == 0 ? rng() % 8 : rng() % 14;
            row.push_back(c == 0 && w < 2 ? std::to_string(rng() % 50) : k_words[w]);
        }
    }
    return rows;
}

struct LayoutCase {
    const char *name;
    int layout;        // body layout seam
    uint64_t segment;  // segment size seam; 0: one segment
    int64_t batch;     // Arrow rows per batch: one batch or several
};

class ViewAnswers : public vtest::CleanHandles, public ::testing::WithParamInterface<LayoutCase> {
protected:
    void TearDown() override {
        csv_segment_limit_for_tests(0);
        csv_parse_body_layout(CSV_BODY_AUTO);
        csv_arrow_test_limits(0, 0);
        vtest::CleanHandles::TearDown();
    }
};

// Views and views of views of tables of every layout answer every query as
// a table holding their rows does; their source rows are those rows.
TEST_P(ViewAnswers, EveryQueryAnswersAsATableOfTheViewsRows) {
    const LayoutCase &c = GetParam();
    const std::vector<std::string> header = {"n", "m", "t"};
    const char *const queries[] = {
        "{}",
        "{\"where\": [{\"col\": \"m\", \"op\": \"nonempty\"}]}",
        "{\"sort\": [{\"col\": 1, \"desc\": true}]}",
        "{\"where\": [{\"col\": 2, \"op\": \"contains\", \"value\": \"m\\u00fc\", \"case\": \"fold\"}]}",
        "{\"search\": {\"text\": \"B\"}, \"sort\": [{\"col\": \"t\", \"as\": \"text\"}, {\"col\": 1}]}",
        "{\"where\": [{\"col\": \"n\", \"op\": \"gt\", \"value\": 2}], \"sort\": [{\"col\": 2, \"as\": \"number\"}]}",
        "{\"where\": [{\"col\": \"n\", \"op\": \"eq\", \"value\": \"none\"}]}",
    };
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        const Cells rows = random_rows(rng, 40 + static_cast<int>(rng() % 40), c.layout == CSV_BODY_RAGGED);
        const std::string text = csv_text(header, rows);
        csv_segment_limit_for_tests(c.segment);
        csv_parse_body_layout(c.layout);
        csv_arrow_test_limits(c.batch, 0);
        const int base = load_text(text);
        csv_segment_limit_for_tests(0);
        csv_parse_body_layout(CSV_BODY_AUTO);
        for (const char *q : queries) {
            const std::string where = std::string(c.name) + " seed " + std::to_string(seed) + " " + q;
            const int v = csv_view(base, q);
            ASSERT_GE(v, 0) << where << ": " << csv_last_error();
            const Rows want = kept_rows(text, q);
            EXPECT_EQ(source_rows(v), want) << where;
            Cells kept;
            for (int64_t r : want) kept.push_back(rows[static_cast<size_t>(r)]);
            const std::string kept_text = csv_text(header, kept);
            const int twin = load_text(kept_text);
            expect_same_answers(v, twin, where);
            // A view of the view: the second query over the first's rows.
            const int vv = csv_view(v, queries[seed % 7]);
            ASSERT_GE(vv, 0) << csv_last_error();
            const Rows inner = kept_rows(kept_text, queries[seed % 7]);
            Rows composed;
            Cells kept2;
            for (int64_t p : inner) {
                composed.push_back(want[static_cast<size_t>(p)]);
                kept2.push_back(kept[static_cast<size_t>(p)]);
            }
            EXPECT_EQ(source_rows(vv), composed) << where;
            const int twin2 = load_text(csv_text(header, kept2));
            expect_same_answers(vv, twin2, where + " then " + queries[seed % 7]);
            for (int h : {vv, twin2, twin, v}) csv_close(h);
        }
        csv_close(base);
        ASSERT_EQ(open_handles(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ViewAnswers,
    ::testing::Values(LayoutCase{"rectangular", CSV_BODY_RECTANGULAR, 0, 0},
                      LayoutCase{"ragged", CSV_BODY_RAGGED, 0, 0},
                      LayoutCase{"segmented", CSV_BODY_RECTANGULAR, 64, 0},
                      LayoutCase{"ragged_segmented_batches", CSV_BODY_RAGGED, 48, 7}),
    [](const ::testing::TestParamInfo<LayoutCase> &i) { return std::string(i.param.name); });

using ViewHandles = vtest::CleanHandles;

// Views sorted and filtered through the table's cached orders and numbers
// list their rows as the engine does from the cells: for any kept subset,
// either direction, after other views, and from a parent in another order
// (ties keep its order).
TEST_F(ViewHandles, CachedOrdersAgreeWithTheCells) {
    const char *const words[] = {"", "1", "2", "10", "-3", "2.5", "9007199254740993", "9007199254740992",
                                 "abc", "abcdefghij", "abcdefghik", "ab", "B", "nan", "x"};
    std::mt19937 rng(7);
    const std::vector<std::string> header = {"a", "b", "c"};
    Cells rows(300);
    for (auto &row : rows)
        row = {words[rng() % 8], words[rng() % 15], words[8 + rng() % 7]};
    const std::string text = csv_text(header, rows);
    const int base = load_text(text);
    const std::string parents[] = {"", "{\"sort\": [{\"col\": 3, \"desc\": true, \"as\": \"text\"}]}"};
    const char *const wheres[] = {
        "", "{\"col\": 2, \"op\": \"ge\", \"value\": -100}",  // keeps only numbers of a mixed column
        "{\"col\": 3, \"op\": \"ne\", \"value\": \"ab\"}", "{\"col\": 1, \"op\": \"nonempty\"}",
        "{\"col\": 1, \"op\": \"between\", \"value\": [-3, 9007199254740992]}",
        "{\"col\": 2, \"op\": \"in\", \"value\": [2, \"ab\", 9007199254740993]}"};
    for (int i = 0; i < 120; ++i) {
        const std::string &pq = parents[static_cast<size_t>(i) % 2];
        std::string q = "{\"where\": [";
        q += wheres[rng() % 6];
        q += "], \"sort\": [";
        for (uint32_t k = 0, nk = 1 + rng() % 3; k < nk; ++k)
            q += std::string(k ? ", " : "") + "{\"col\": " + std::to_string(1 + rng() % 3) +
                 ", \"desc\": " + (rng() % 2 ? "true" : "false") + ", \"as\": \"" +
                 (const char *[]){"auto", "number", "text"}[rng() % 3] + "\"}";
        q += "]}";
        if (q.find("[], ") != std::string::npos) q.replace(q.find("\"where\": [], "), 13, "");
        Rows from;
        Cells parent_rows;
        int parent = base;
        if (pq.empty()) {
            for (int64_t r = 0; r < 300; ++r) from.push_back(r);
            parent_rows = rows;
        } else {
            parent = csv_view(base, pq.c_str());
            from = kept_rows(text, pq);
            for (int64_t r : from) parent_rows.push_back(rows[static_cast<size_t>(r)]);
        }
        Rows want;
        for (int64_t p : kept_rows(csv_text(header, parent_rows), q)) want.push_back(from[static_cast<size_t>(p)]);
        const int v = csv_view(parent, q.c_str());
        ASSERT_GE(v, 0) << q << ": " << csv_last_error();
        EXPECT_EQ(source_rows(v), want) << i << " " << pq << " then " << q;
        csv_close(v);
        if (parent != base) csv_close(parent);
    }
    // The orders are the table's: counted in its views' csv_info, and the
    // same key in the other direction adds nothing.
    const int v1 = csv_view(base, "{\"sort\": [{\"col\": 2, \"as\": \"text\"}]}");
    const std::string bytes = field(str(csv_info(v1)), "cache_bytes");
    EXPECT_GT(std::stoll(bytes), 300 * 8);
    const int v2 = csv_view(base, "{\"sort\": [{\"col\": 2, \"as\": \"text\", \"desc\": true}]}");
    EXPECT_EQ(field(str(csv_info(v2)), "cache_bytes"), bytes);
}

const char k_text[] =
    "name,price\n"
    "a,3\n"   // 0
    "b,1\n"   // 1
    "c,2\n"   // 2
    "d,1\n";  // 3

TEST_F(ViewHandles, SourceRowsOfTablesViewsAndViewsOfViews) {
    const int t = load_text(k_text);
    EXPECT_EQ(source_rows(t), (Rows{0, 1, 2, 3}));
    const int v = csv_view(t, "{\"sort\": [{\"col\": \"price\"}]}");
    ASSERT_GE(v, 0) << csv_last_error();
    EXPECT_EQ(source_rows(v), (Rows{1, 3, 2, 0}));
    const int vv = csv_view(v, "{\"where\": [{\"col\": \"price\", \"op\": \"ne\", \"value\": 2}], "
                               "\"sort\": [{\"col\": \"name\", \"desc\": true}]}");
    ASSERT_GE(vv, 0) << csv_last_error();
    EXPECT_EQ(source_rows(vv), (Rows{3, 1, 0}));
    EXPECT_EQ(str(csv_rows(vv, 0, -1)),
              "[{\"name\":\"d\",\"price\":\"1\"},{\"name\":\"b\",\"price\":\"1\"},{\"name\":\"a\",\"price\":\"3\"}]");
    // The window is read as csv_rows64 reads it.
    struct Window {
        int64_t offset, limit;
        Rows want;
    };
    const Window windows[] = {{1, 2, {3, 2}}, {-5, 1, {1}}, {3, 9, {0}}, {4, -1, {}}, {99, 1, {}},
                              {0, 0, {}},     {2, -7, {2, 0}}};
    for (const Window &w : windows) {
        EXPECT_EQ(source_rows(v, w.offset, w.limit), w.want) << w.offset << "," << w.limit;
        EXPECT_EQ(source_rows(t, w.offset, w.limit).size(), w.want.size()) << w.offset << "," << w.limit;
    }
    EXPECT_EQ(str(csv_source_rows(t, 2, 5)), "[2,3]");
    EXPECT_EQ(str(csv_source_rows(v, 4, 1)), "[]");
    EXPECT_EQ(csv_source_rows(63, 0, 1), nullptr);
    EXPECT_STREQ(csv_last_error(), "invalid handle: 63");
    const std::string info = str(csv_info(vv));
    EXPECT_EQ(field(info, "rows"), "3");
    EXPECT_EQ(field(info, "source_rows"), "4");
    EXPECT_EQ(field(str(csv_info(t)), "view"), "");
}

// Parse warnings are the base table's, of any view of it.
TEST_F(ViewHandles, ViewsGiveTheirTablesWarnings) {
    const int t = load_text("a,b\n1,2\n3\n\n4,5,6\n");
    const int v = csv_view(t, "{\"where\": [{\"col\": 1, \"op\": \"eq\", \"value\": 1}]}");
    ASSERT_GE(v, 0) << csv_last_error();
    EXPECT_EQ(csv_row_count(v), 1);
    EXPECT_EQ(csv_parse_warning_count(v), csv_parse_warning_count(t));
    EXPECT_GT(csv_parse_warning_count(v), 0);
    EXPECT_EQ(str(csv_parse_warnings(v)), str(csv_parse_warnings(t)));
}

TEST_F(ViewHandles, BadArgumentsAndQueriesMakeNothing) {
    const int t = load_text(k_text);
    struct Bad {
        int handle;
        const char *query;
        const char *error;
    };
    const Bad bad[] = {
        {t, nullptr, "query is NULL"},
        {t + 1, "{}", "invalid handle: 1"},
        {-1, "{}", "invalid handle: -1"},
        {t, "{", "invalid view query: "},
        {t, "{\"wher\": []}", "invalid view query: unknown key: wher"},
        {t, "{\"where\": [{\"col\": \"nope\", \"op\": \"eq\", \"value\": 1}]}", "unknown column: nope"},
        {t, "{\"where\": [{\"col\": 1, \"op\": \"regex\", \"value\": \"(\"}]}", "invalid view query: regex: "},
    };
    for (const Bad &b : bad) {
        EXPECT_EQ(csv_view(b.handle, b.query), -1) << (b.query ? b.query : "NULL");
        EXPECT_EQ(std::string(csv_last_error()).rfind(b.error, 0), 0u) << csv_last_error();
        EXPECT_EQ(open_handles(), 1);
    }
    // Success clears the message.
    const int v = csv_view(t, "{}");
    EXPECT_GE(v, 0);
    EXPECT_STREQ(csv_last_error(), "");
}

// Closing the base, the view or both while a stream of the view is read:
// every reader that is left still gets the view's rows.
TEST_F(ViewHandles, AnyCloseOrderLeavesTheOthersWorking) {
    const std::string rows_want =
        "[{\"name\":\"b\",\"price\":\"1\"},{\"name\":\"d\",\"price\":\"1\"},{\"name\":\"c\",\"price\":\"2\"}]";
    const char q[] = "{\"where\": [{\"col\": 2, \"op\": \"lt\", \"value\": 3}], \"sort\": [{\"col\": 2}]}";
    for (int order = 0; order < 3; ++order) {
        SCOPED_TRACE(order);
        const int t = load_text(k_text);
        const int v = csv_view(t, q);
        ASSERT_GE(v, 0) << csv_last_error();
        ArrowArrayStream s;
        ASSERT_EQ(csv_arrow_stream(v, nullptr, CSV_ARROW_TYPED, &s), 0) << csv_last_error();
        if (order == 0) {  // base first: the view reads on
            csv_close(t);
            EXPECT_EQ(str(csv_rows(v, 0, -1)), rows_want);
            const int vv = csv_view(v, "{\"sort\": [{\"col\": 1, \"desc\": true}]}");
            EXPECT_EQ(source_rows(vv), (Rows{3, 2, 1}));
            csv_close(v);
            EXPECT_EQ(str(csv_rows(vv, 0, 1)), "[{\"name\":\"d\",\"price\":\"1\"}]");
            csv_close(vv);
        } else if (order == 1) {  // view first: the table is untouched
            csv_close(v);
            EXPECT_EQ(csv_row_count(t), 4);
            csv_close(t);
        } else {  // both, then the stream alone
            csv_close(t);
            csv_close(v);
        }
        EXPECT_EQ(open_handles(), 0);
        varrow::Collected c = varrow::collect(&s);
        EXPECT_EQ(c.problem, "");
        EXPECT_EQ(c.formats, (std::vector<std::string>{"u", "l"}));
        EXPECT_EQ(c.cells, (Cells{{"b", "1"}, {"d", "1"}, {"c", "2"}}));
    }
}

// A stream of a view in another order than the table's, left the last
// reader of the table's memory, reads every row it lists: the memory of
// rows a batch has delivered may still be needed by a later batch.
TEST_F(ViewHandles, StreamOfASortedViewOutlivesItsViewAndTable) {
    std::string text = "n,s\n";
    for (int i = 0; i < 20000; ++i) text += std::to_string(i) + ",text of row " + std::to_string(i) + "\n";
    csv_arrow_test_limits(4096, 0);
    const int t = load_text(text);
    const int v = csv_view(t, "{\"sort\": [{\"col\": 1, \"desc\": true}]}");
    ASSERT_GE(v, 0) << csv_last_error();
    ArrowArrayStream s;
    ASSERT_EQ(csv_arrow_stream(v, nullptr, CSV_ARROW_TYPED, &s), 0);
    csv_close(t);
    csv_close(v);
    const varrow::Collected c = varrow::collect(&s);
    csv_arrow_test_limits(0, 0);
    EXPECT_EQ(c.problem, "");
    ASSERT_EQ(c.cells.size(), 20000u);
    for (int i = 0; i < 20000; i += 997) {
        EXPECT_EQ(c.cells[static_cast<size_t>(i)][0], std::to_string(19999 - i));
        EXPECT_EQ(c.cells[static_cast<size_t>(i)][1], "text of row " + std::to_string(19999 - i));
    }
}

TEST_F(ViewHandles, ViewsCountAgainstTheHandlesAndFreeTheirSlots) {
    const int t = load_text(k_text);
    std::vector<int> views;
    for (int i = 1; i < 64; ++i) {
        const int v = csv_view(i % 2 ? t : views.back(), "{}");
        ASSERT_EQ(v, i) << csv_last_error();
        views.push_back(v);
    }
    EXPECT_EQ(csv_view(t, "{}"), -1);
    EXPECT_STREQ(csv_last_error(), "too many open handles (max 64)");
    csv_close(17);
    csv_close(5);
    EXPECT_EQ(csv_view(views.back(), "{\"sort\":[{\"col\":2}]}"), 5);  // the lowest free slot
    EXPECT_EQ(source_rows(5), (Rows{1, 3, 2, 0}));
    EXPECT_EQ(csv_view(5, "{}"), 17);
    EXPECT_EQ(open_handles(), 64);
}

int cancel_after(uint64_t, int64_t, int64_t, void *calls) {
    return --*static_cast<int *>(calls) < 0;
}

// A cancelled view, at any call of the callback, takes no slot and leaves
// no memory behind; one that is let run is the view csv_view makes.
TEST_F(ViewHandles, CancelLeavesNothingBehind) {
    std::string text = "n,s\n";
    for (int i = 0; i < 1100000; ++i) text += std::to_string(i % 977) + ",x\n";
    const int t = load_text(text);
    const char q[] = "{\"where\": [{\"col\": 1, \"op\": \"lt\", \"value\": 900}], \"sort\": [{\"col\": 1}]}";
    // The table's share is made once, here; the cached orders and numbers
    // are worked out by the views below, which may be cancelled meanwhile.
    const int first = csv_view(t, "{}");
    ASSERT_GE(first, 0);
    csv_close(first);
    const Rows kept = kept_rows(text, q);
    ASSERT_GT(kept.size(), 1000005u);
    const Rows want(kept.begin() + 1000000, kept.begin() + 1000005);
    for (int calls = 0;; ++calls) {
        const size_t heap = VTEST_HEAP();
        int left = calls;
        const int v = csv_view_progress(t, q, cancel_after, &left);
        if (v >= 0) {
            EXPECT_GE(calls, 3) << "a long view reports midway";
            EXPECT_EQ(source_rows(v, 1000000, 5), want);
            break;
        }
        EXPECT_STREQ(csv_last_error(), "cancelled by progress callback");
        EXPECT_EQ(open_handles(), 1);
        EXPECT_EQ(VTEST_HEAP(), heap) << "cancelled at call " << calls;
        ASSERT_LT(calls, 100);
    }
}

struct PageWhileBuilding {
    int other;
    std::string page;
};

int read_page_elsewhere(uint64_t, int64_t, int64_t, void *p) {
    PageWhileBuilding *w = static_cast<PageWhileBuilding *>(p);
    // Another thread reads a page while the view is being built: it would
    // wait for ever if the build held the lock every handle's call takes.
    std::thread reader([w] {
        const char *s = csv_rows64(w->other, 1, 1);
        w->page = s != nullptr ? s : csv_last_error();
    });
    reader.join();
    return 0;
}

TEST_F(ViewHandles, BuildingAViewHoldsUpNoOtherHandle) {
    const int t = load_text(k_text);
    PageWhileBuilding w{load_text(k_text), ""};
    const int v = csv_view_progress(t, "{\"sort\": [{\"col\": 2}]}", read_page_elsewhere, &w);
    EXPECT_GE(v, 0) << csv_last_error();
    EXPECT_EQ(w.page, "[{\"name\":\"b\",\"price\":\"1\"}]");
}

// Every allocation of csv_view and csv_source_rows may fail: each failure
// is a clean error that makes no handle and holds no memory.
TEST_F(ViewHandles, EveryFailedAllocationIsACleanError) {
    const int t = load_text(k_text);
    const char *const queries[] = {
        "{\"where\": [{\"col\": 1, \"op\": \"in\", \"value\": [\"a\", \"c\"], \"case\": \"fold\"}], "
        "\"sort\": [{\"col\": 2}, {\"col\": 1, \"desc\": true}]}",
        "{\"search\": {\"text\": \"B\"}}",
    };
    const int parent = csv_view(t, "{\"sort\": [{\"col\": 2, \"desc\": true}]}");
    // A table whose first views fill its cache during the sweep: a failure
    // there leaves the view sorting without it, with the same rows.
    const int fresh = load_text(k_text);
    csv_close(csv_view(fresh, "{}"));  // its share, kept with the table
    const int open = open_handles();
    for (int from : {t, parent, fresh}) {
        for (const char *q : queries) {
            const Rows want = kept_rows(k_text, q);
            int64_t n = 0;
            for (;; ++n) {
                const size_t heap = VTEST_HEAP();
                csv_alloc_fail_after(n);
                const int v = csv_view(from, q);
                csv_alloc_fail_after(-1);
                if (v >= 0) {
                    EXPECT_EQ(open_handles(), open + 1);
                    if (from != parent) EXPECT_EQ(source_rows(v), want) << q;
                    csv_close(v);
                    break;
                }
                EXPECT_NE(std::string(csv_last_error()).find("out of memory"), std::string::npos)
                    << n << ": " << csv_last_error();
                EXPECT_EQ(open_handles(), open);
                EXPECT_EQ(VTEST_HEAP(), heap) << "allocation " << n << " of " << q;
            }
            EXPECT_GT(n, 0);
        }
    }
    for (int64_t n = 0; n < 4; ++n) {
        csv_alloc_fail_after(n);
        const char *s = csv_source_rows(parent, 0, -1);
        csv_alloc_fail_after(-1);
        if (s != nullptr) {
            EXPECT_STREQ(s, "[0,2,1,3]");
            break;
        }
        EXPECT_STREQ(csv_last_error(), "out of memory for JSON buffer");
    }
}

// Threads read pages, statistics and streams of views, and fill the
// table's sort-key cache side by side, while another closes the base table
// and makes and closes views of them.
TEST_F(ViewHandles, ThreadsReadViewsWhileTheBaseIsClosed) {
    std::string text = "n,s\n";
    for (int i = 0; i < 3000; ++i) text += std::to_string(i * 7919 % 1000) + ",w" + std::to_string(i % 13) + "\n";
    const int t = load_text(text);
    const int v1 = csv_view(t, "{\"sort\": [{\"col\": 1}]}");
    const int v2 = csv_view(v1, "{\"where\": [{\"col\": 2, \"op\": \"starts\", \"value\": \"w1\"}]}");
    ASSERT_GE(v2, 0);
    const std::string page1 = str(csv_rows64(v1, 100, 20)), stats2 = str(csv_stats(v2));
    const varrow::Collected arrow2 = export_of(v2, CSV_ARROW_TYPED);
    // Keys no view has sorted by yet: the readers work their orders out at
    // once, and publish them to the table's cache side by side.
    const char *const fresh[] = {"{\"sort\": [{\"col\": 2, \"as\": \"text\"}]}",
                                 "{\"where\": [{\"col\": 1, \"op\": \"lt\", \"value\": 500}], "
                                 "\"sort\": [{\"col\": 1, \"as\": \"number\", \"desc\": true}]}"};
    std::string fresh_rows[2];
    {
        const int other = load_text(text);
        const int other_v1 = csv_view(other, "{\"sort\": [{\"col\": 1}]}");
        for (int k = 0; k < 2; ++k) {
            const int v = csv_view(other_v1, fresh[k]);
            fresh_rows[k] = str(csv_source_rows(v, 0, -1));
            csv_close(v);
        }
        csv_close(other_v1);
        csv_close(other);
    }
    std::atomic<bool> failed{false};
    auto reader = [&](int seed) {
        std::mt19937 rng(static_cast<uint32_t>(seed));
        for (int k = 0; k < 2; ++k) {
            const int v = csv_view(v1, fresh[k]);  // v1 keeps every row: the order is worked out
            const int vt = v < 0 ? -1 : csv_view(v, "{}");
            if (str(csv_source_rows(v, 0, -1)) != fresh_rows[k] || csv_row_count(vt) != csv_row_count(v))
                failed = true;
            csv_close(vt);
            csv_close(v);
        }
        for (int i = 0; i < 60; ++i) {
            if (str(csv_rows64(v1, 100, 20)) != page1) failed = true;
            if (rng() % 4 == 0 && str(csv_stats(v2)) != stats2) failed = true;
            if (rng() % 8 == 0) {
                varrow::Collected c = export_of(v2, CSV_ARROW_TYPED);
                if (c.cells != arrow2.cells) failed = true;
            }
            if (csv_source_rows(v2, rng() % 3000, 10) == nullptr) failed = true;
        }
    };
    std::thread a(reader, 1), b(reader, 2);
    std::thread closer([&] {
        for (int i = 0; i < 40; ++i) {
            if (i == 10) csv_close(t);
            const int v = csv_view(i % 2 ? v1 : v2, "{\"sort\": [{\"col\": 2, \"desc\": true}]}");
            if (v < 0 || csv_row_count(v) != csv_row_count(i % 2 ? v1 : v2)) failed = true;
            csv_close(v);
        }
    });
    a.join();
    b.join();
    closer.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(open_handles(), 2);
}

}  // namespace
