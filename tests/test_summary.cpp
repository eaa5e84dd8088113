// Column summaries through the C API: the exact answers on small tables
// (ties, quantile ends, histogram edges, ragged rows, text that is not
// UTF-8, non-finite and huge numbers), the error messages, progress and
// cancel, the answers a table keeps, and every allocation failing in turn.
#include <stdint.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "csv_alloc.h"
#include "csv_summary.h"
#include "test_util.h"
#include "velmora_csv.h"

namespace {

using vtest::CleanHandles;

// A loaded table of `text` (with a header), closed at the end of the scope.
struct Loaded {
    int h;
    explicit Loaded(const std::string &text) {
        h = csv_load(vtest::write_temp("summary.csv", text).c_str(), 1);
        EXPECT_GE(h, 0) << csv_last_error();
    }
    ~Loaded() { csv_close(h); }
};

// The answer, or "error: <message>".
std::string summary(int h, const char *col, const char *options = nullptr) {
    const char *s = csv_summary(h, col, options);
    return s != nullptr ? std::string(s) : "error: " + std::string(csv_last_error());
}

struct Case {
    const char *name;
    const char *csv;      // one column named c, unless it says otherwise
    const char *col;
    const char *options;
    const char *want;
};

// Each case is the smallest table that shows one rule.
const Case k_cases[] = {
    // The blank line is a row whose cell is empty.
    {"TiesInTopGoByBytes", "c\nb\na\nb\na\nc\n\n", "c", nullptr,
     R"({"name":"c","count":5,"empty":1,"distinct":3,"numeric":false,"length":{"min":1,"max":1,"mean":1.0},)"
     R"("top":[{"value":"a","count":2},{"value":"b","count":2},{"value":"c","count":1}]})"},
    {"TopCutsAfterTheTies", "c\nb\na\nb\na\nc\n", "c", R"({"top":1})",
     R"({"name":"c","count":5,"empty":0,"distinct":3,"numeric":false,"length":{"min":1,"max":1,"mean":1.0},)"
     R"("top":[{"value":"a","count":2}]})"},
    {"TopZeroListsNone", "c\nx\n", "c", R"({"top":0})",
     R"({"name":"c","count":1,"empty":0,"distinct":1,"numeric":false,"length":{"min":1,"max":1,"mean":1.0},"top":[]})"},
    {"PrefixSortsFirst", "c\nab\na\n", "c", nullptr,
     R"({"name":"c","count":2,"empty":0,"distinct":2,"numeric":false,"length":{"min":1,"max":2,"mean":1.5},)"
     R"("top":[{"value":"a","count":1},{"value":"ab","count":1}]})"},
    // numpy: quantile([3,1,4,1,5,9,2,6], [0,1,0.5,0.1,0.9]) = 1, 9, 3.5, 1,
    // 6.8999999999999995 (5 + 4 * 0.475 from the nearer end, 9 - 4 * 0.525);
    // std(ddof=1) = 2.748376143938713; histogram(.., 4) = [3,2,2,1] on 1,3,5,7,9.
    {"QuantilesAtBothEndsAndBetween", "c\n3\n1\n4\n1\n5\n9\n2\n6\n", "c",
     R"({"top":1,"bins":4,"quantiles":[0,1,0.5,0.1,0.9]})",
     R"({"name":"c","count":8,"empty":0,"distinct":7,"numeric":true,"top":[{"value":"1","count":2}],)"
     R"("min":1.0,"max":9.0,"mean":3.875,"stddev":2.748376143938713,"quantiles":[1.0,9.0,3.5,1.0,6.8999999999999995],)"
     R"("histogram":{"edges":[1.0,3.0,5.0,7.0,9.0],"counts":[3,2,2,1]}})"},
    // 3 equals the last edge and falls in the closed last bin; 1 and 2 open theirs.
    {"ValueEqualToMaxInLastBin", "c\n0\n1\n2\n3\n", "c", R"({"top":0,"bins":3,"quantiles":[]})",
     R"({"name":"c","count":4,"empty":0,"distinct":4,"numeric":true,"top":[],"min":0.0,"max":3.0,)"
     R"("mean":1.5,"stddev":1.2909944487358056,"quantiles":[],"histogram":{"edges":[0.0,1.0,2.0,3.0],"counts":[1,1,2]}})"},
    // numpy widens an empty range by a half each way: 5 lies on the middle edge.
    {"MinEqualsMax", "c\n5\n5\n5\n", "c", R"({"bins":2,"quantiles":[0.5]})",
     R"({"name":"c","count":3,"empty":0,"distinct":1,"numeric":true,"top":[{"value":"5","count":3}],)"
     R"("min":5.0,"max":5.0,"mean":5.0,"stddev":0.0,"quantiles":[5.0],"histogram":{"edges":[4.5,5.0,5.5],"counts":[0,3]}})"},
    {"SingleValueHasNoStddev", "c\n7\n", "c", R"({"bins":1,"quantiles":[0,0.5,1]})",
     R"({"name":"c","count":1,"empty":0,"distinct":1,"numeric":true,"top":[{"value":"7","count":1}],)"
     R"("min":7.0,"max":7.0,"mean":7.0,"stddev":null,"quantiles":[7.0,7.0,7.0],"histogram":{"edges":[6.5,7.5],"counts":[1]}})"},
    {"AllEmptyIsNotNumeric", "c,d\n,1\n,2\n", "c", nullptr,
     R"({"name":"c","count":0,"empty":2,"distinct":0,"numeric":false,)"
     R"("length":{"min":null,"max":null,"mean":null},"top":[]})"},
    {"NoRows", "c\n", "c", nullptr,
     R"({"name":"c","count":0,"empty":0,"distinct":0,"numeric":false,)"
     R"("length":{"min":null,"max":null,"mean":null},"top":[]})"},
    // Rows 2 and 3 lack the column: their cells are empty.
    {"RaggedRowsLackCells", "a,c\n1,4\n2\n3\n4,6\n", "c", R"({"top":0,"bins":1,"quantiles":[]})",
     R"({"name":"c","count":2,"empty":2,"distinct":2,"numeric":true,"top":[],"min":4.0,"max":6.0,)"
     R"("mean":5.0,"stddev":1.4142135623730951,"quantiles":[],"histogram":{"edges":[4.0,6.0],"counts":[2]}})"},
    // \xFF is repaired as U+00FF and counts as one character; ü is one.
    {"InvalidUtf8RepairedAndCountedAsOneChar", "c\nM\xC3\xBCller\n\xFF" "ab\n", "c", nullptr,
     R"({"name":"c","count":2,"empty":0,"distinct":2,"numeric":false,"length":{"min":3,"max":6,"mean":4.5},)"
     "\"top\":[{\"value\":\"M\xC3\xBCller\",\"count\":1},{\"value\":\"\xC3\xBF" "ab\",\"count\":1}]}"},
    // A number as stored: "1" and "1.0" are two texts, one value.
    {"DistinctIsOverTextsNotValues", "c\n1\n1.0\n 1\n", "c", R"({"top":0,"bins":1,"quantiles":[]})",
     R"({"name":"c","count":3,"empty":0,"distinct":3,"numeric":true,"top":[],"min":1.0,"max":1.0,)"
     R"("mean":1.0,"stddev":0.0,"quantiles":[],"histogram":{"edges":[0.5,1.5],"counts":[3]}})"},
    {"OneTextMakesItText", "c\n1\n2\nx\n", "c", R"({"top":0})",
     R"({"name":"c","count":3,"empty":0,"distinct":3,"numeric":false,"length":{"min":1,"max":1,"mean":1.0},"top":[]})"},
    // One NaN: numpy gives NaN for every figure but the counts.
    {"NanNullsEveryFigure", "c\n1\nnan\n2\n", "c", R"({"top":0,"quantiles":[0,1]})",
     R"({"name":"c","count":3,"empty":0,"distinct":3,"numeric":true,"top":[],"min":null,"max":null,)"
     R"("mean":null,"stddev":null,"quantiles":[null,null],"histogram":null})"},
    // -inf: min, mean, stddev and the histogram's range are not finite;
    // numpy's quantile gives NaN at 0 (inf times 0) and 1, 2 further on.
    {"InfinityNullsWhatItMeets", "c\n1\n-inf\n2\n", "c", R"({"top":0,"quantiles":[0,0.5,1]})",
     R"({"name":"c","count":3,"empty":0,"distinct":3,"numeric":true,"top":[],"min":null,"max":2.0,)"
     R"("mean":null,"stddev":null,"quantiles":[null,1.0,2.0],"histogram":null})"},
    // Finite values whose sum overflows: numpy's mean is inf. Half of 1e308
    // is lost on it, so the range stays empty and numpy cannot bin.
    {"OverflowingSum", "c\n1e308\n1e308\n", "c", R"({"top":0,"bins":1,"quantiles":[]})",
     R"({"name":"c","count":2,"empty":0,"distinct":1,"numeric":true,"top":[],"min":1e308,"max":1e308,)"
     R"("mean":null,"stddev":null,"quantiles":[],"histogram":null})"},
    // Past 2^53 two integers read as the same double: two texts, one value,
    // and a range that widening by a half leaves empty (numpy fails to bin).
    {"HugeIntegers", "c\n9007199254740993\n9007199254740992\n", "c", R"({"bins":1,"quantiles":[0.5]})",
     R"({"name":"c","count":2,"empty":0,"distinct":2,"numeric":true,)"
     R"("top":[{"value":"9007199254740992","count":1},{"value":"9007199254740993","count":1}],)"
     R"("min":9007199254740992.0,"max":9007199254740992.0,"mean":9007199254740992.0,"stddev":0.0,)"
     R"("quantiles":[9007199254740992.0],"histogram":null})"},
    {"ColumnByNumber", "a,c\nx,1\n", "2", R"({"top":0,"bins":1,"quantiles":[]})",
     R"({"name":"c","count":1,"empty":0,"distinct":1,"numeric":true,"top":[],"min":1.0,"max":1.0,)"
     R"("mean":1.0,"stddev":null,"quantiles":[],"histogram":{"edges":[0.5,1.5],"counts":[1]}})"},
};

class SummaryAnswer : public CleanHandles, public ::testing::WithParamInterface<Case> {};

TEST_P(SummaryAnswer, IsExact) {
    const Case &c = GetParam();
    Loaded t(c.csv);
    EXPECT_EQ(summary(t.h, c.col, c.options), c.want);
}

TEST_P(SummaryAnswer, IsTheSameWhenTextsAreGroupedBySorting) {
    const Case &c = GetParam();
    Loaded t(c.csv);
    csv_summary_sort_only(1);
    const std::string got = summary(t.h, c.col, c.options);
    csv_summary_sort_only(0);
    EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, SummaryAnswer, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

class Summary : public CleanHandles {};

// "numeric" is decided as csv_stats decides it, on the same texts.
TEST_F(Summary, NumericAgreesWithStats) {
    Loaded t("a,b,c,d,e,f\n 12 ,1e3,0x10,1.5.2,+,\n\t7,-2,,3,-,\n");
    const char *cols[] = {"a", "b", "c", "d", "e", "f"};
    const char *stats = csv_stats(t.h);
    ASSERT_NE(stats, nullptr);
    const std::string s = stats;
    size_t at = 0;
    for (const char *col : cols) {
        at = s.find("\"numeric\":", at) + 10;
        const bool in_stats = s.compare(at, 4, "true") == 0;
        const std::string got = summary(t.h, col);
        EXPECT_NE(got.find(in_stats ? "\"numeric\":true" : "\"numeric\":false"), std::string::npos)
            << col << ": " << got << " beside " << s;
    }
}

TEST_F(Summary, ErrorMessages) {
    Loaded t("a,b\n1,2\n");
    struct Bad {
        int h;
        const char *col;
        const char *options;
        const char *want;
    } bad[] = {
        {t.h, nullptr, nullptr, "col is NULL"},
        {63, "a", nullptr, "invalid handle: 63"},
        {-1, "a", nullptr, "invalid handle: -1"},
        {t.h, "z", nullptr, "unknown column: z"},
        {t.h, "3", nullptr, "unknown column: 3"},
        {t.h, "a", "{\"top\":", "invalid summary options: unexpected end of data at 7"},
        {t.h, "a", "[1]", "invalid summary options: a JSON object is expected"},
        {t.h, "a", "{\"tops\":1}", "invalid summary options: unknown key: tops"},
        {t.h, "a", "{\"top\":-1}", "invalid summary options: top must be an integer >= 0"},
        {t.h, "a", "{\"top\":1.5}", "invalid summary options: top must be an integer >= 0"},
        {t.h, "a", "{\"top\":\"3\"}", "invalid summary options: top must be an integer >= 0"},
        {t.h, "a", "{\"bins\":0}", "invalid summary options: bins must be an integer from 1 to 1000000"},
        {t.h, "a", "{\"bins\":1000001}", "invalid summary options: bins must be an integer from 1 to 1000000"},
        {t.h, "a", "{\"quantiles\":0.5}", "invalid summary options: quantiles must be a list of numbers from 0 to 1"},
        {t.h, "a", "{\"quantiles\":[1.5]}", "invalid summary options: quantiles must be a list of numbers from 0 to 1"},
        {t.h, "a", "{\"quantiles\":[-0.1]}", "invalid summary options: quantiles must be a list of numbers from 0 to 1"},
        {t.h, "a", "{\"quantiles\":[null]}", "invalid summary options: quantiles must be a list of numbers from 0 to 1"},
    };
    for (const Bad &b : bad) {
        EXPECT_EQ(csv_summary(b.h, b.col, b.options), nullptr) << b.want;
        EXPECT_STREQ(csv_last_error(), b.want);
    }
    // Empty options are the defaults.
    EXPECT_EQ(summary(t.h, "a", ""), summary(t.h, "a", "{}"));
    EXPECT_EQ(summary(t.h, "a", nullptr), summary(t.h, "a", R"({"top":10,"bins":20,"quantiles":[0.25,0.5,0.75]})"));
}

// A column of n rows "0", "1", ... in a table of its own.
std::string counting_column(int64_t n) {
    std::string text = "c\n";
    for (int64_t i = 0; i < n; ++i) text += std::to_string(i % 1000) + "\n";
    return text;
}

struct Calls {
    std::vector<uint64_t> done;
    std::vector<int64_t> total;
    size_t cancel_at = SIZE_MAX;  // the call that returns nonzero
};

int record(uint64_t done, int64_t total, int64_t, void *user) {
    Calls &c = *static_cast<Calls *>(user);
    c.done.push_back(done);
    c.total.push_back(total);
    return c.done.size() - 1 == c.cancel_at ? 1 : 0;
}

TEST_F(Summary, ProgressCountsRowsUpToTheTotal) {
    const int64_t n = 200000;
    Loaded t(counting_column(n));
    Calls calls;
    ASSERT_NE(csv_summary_progress(t.h, "c", nullptr, record, &calls), nullptr) << csv_last_error();
    ASSERT_GE(calls.done.size(), 3u);  // midway, and at the end
    for (size_t i = 0; i < calls.done.size(); ++i) {
        EXPECT_EQ(calls.total[i], n);
        if (i > 0) EXPECT_LE(calls.done[i - 1], calls.done[i]);
    }
    EXPECT_EQ(calls.done.back(), static_cast<uint64_t>(n));
}

// A cancel at any call fails with the message, keeps nothing, and the
// summary asked again reads the rows again and answers as one never cancelled.
TEST_F(Summary, CancelAtAnyCallLeavesNothing) {
    const int64_t n = 200000;
    Loaded t(counting_column(n));
    std::string want;
    size_t n_calls;
    {
        Loaded other(counting_column(n));
        Calls calls;
        want = csv_summary_progress(other.h, "c", nullptr, record, &calls);
        n_calls = calls.done.size();
    }
    for (size_t at = 0; at < n_calls; ++at) {
        csv_alloc_track(1);
        Calls calls;
        calls.cancel_at = at;
        EXPECT_EQ(csv_summary_progress(t.h, "c", nullptr, record, &calls), nullptr) << at;
        EXPECT_STREQ(csv_last_error(), "cancelled by progress callback");
        EXPECT_EQ(calls.done.size(), at + 1);
        EXPECT_EQ(csv_alloc_held(), 0) << "cancelled at call " << at;
        csv_alloc_track(0);
    }
    Calls again;
    const char *s = csv_summary_progress(t.h, "c", nullptr, record, &again);
    ASSERT_NE(s, nullptr) << csv_last_error();
    EXPECT_EQ(s, want);
    EXPECT_EQ(again.done.size(), n_calls);  // read again: nothing was kept
}

// The answer asked again is the same text, taken from what the table
// keeps (one progress call, nothing read); the kept answers go with the table.
TEST_F(Summary, KeptAnswerIsTheSameAndFreedWithTheTable) {
    Loaded warm("a\n1\n");
    ASSERT_NE(csv_headers(warm.h), nullptr);  // the thread's answer buffer exists
    csv_alloc_track(1);
    {
        Loaded t(counting_column(200000));
        const int64_t loaded = csv_alloc_held();
        const std::string first = summary(t.h, "c", R"({"top":3})");
        const int64_t kept = csv_alloc_held() - loaded;
        EXPECT_GT(kept, 0);
        Calls calls;
        const char *second = csv_summary_progress(t.h, "c", R"({"top":3})", record, &calls);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second, first);
        EXPECT_EQ(calls.done.size(), 1u);
        EXPECT_EQ(csv_alloc_held() - loaded, kept);
        // Other options are another answer.
        EXPECT_NE(summary(t.h, "c", R"({"top":2})"), first);
        EXPECT_EQ(summary(t.h, "1", R"({"top":3,"bins":20})"), first);
    }
    EXPECT_EQ(csv_alloc_held(), 0);
    csv_alloc_track(0);
}

// Past CSV_SUMMARY_MEMO_SIZE answers the oldest is forgotten, and what is
// kept stays bounded.
TEST_F(Summary, KeepsTheLastAnswersOnly) {
    Loaded t("c\n1\n2\n");
    const std::string first = summary(t.h, "c", R"({"top":0})");
    int64_t held = 0;
    csv_alloc_track(1);
    for (int i = 1; i <= 3 * CSV_SUMMARY_MEMO_SIZE; ++i) {
        const std::string opts = "{\"top\":" + std::to_string(i) + "}";
        ASSERT_NE(csv_summary(t.h, "c", opts.c_str()), nullptr);
        if (i == CSV_SUMMARY_MEMO_SIZE) held = csv_alloc_held();
    }
    EXPECT_LE(csv_alloc_held(), held + 1024) << "the memo grows past its bound";
    csv_alloc_track(0);
    Calls calls;
    EXPECT_EQ(csv_summary_progress(t.h, "c", R"({"top":0})", record, &calls), first);
    EXPECT_EQ(calls.done.size(), 1u);  // read again: forgotten, not a read-free answer
}

// A column whose first texts are nearly all distinct is sized for its rows
// at once; its groups are those that sorting finds.
TEST_F(Summary, DistinctColumnGroupsAsSortingDoes) {
    std::string text = "c\n";
    for (int i = 0; i < 20000; ++i) text += "t" + std::to_string(i % 15000) + "\n";
    Loaded t(text);
    const std::string hashed = summary(t.h, "c", R"({"top":3})");
    EXPECT_NE(hashed.find(R"("distinct":15000,)"), std::string::npos) << hashed.substr(0, 200);
    EXPECT_NE(hashed.find(R"("top":[{"value":"t0","count":2},{"value":"t1","count":2},{"value":"t10","count":2}])"),
              std::string::npos) << hashed;
    csv_summary_sort_only(1);
    const std::string sorted = summary(t.h, "c", R"({"top":3,"bins":21})");  // not the kept answer
    csv_summary_sort_only(0);
    EXPECT_EQ(sorted, hashed);
}

// Hash tables that probe past their allowance give way to sorting midway
// through the column, with the groups they hold dropped: the same answer.
TEST_F(Summary, ProbingPastTheAllowanceGivesWayToSorting) {
    std::string text = "c\n";
    for (int i = 0; i < 3000; ++i) text += "t" + std::to_string(i * 7 % 1000) + "\n";
    Loaded t(text);
    const std::string want = summary(t.h, "c", R"({"top":4})");
    csv_summary_probe_allowance(0);
    const std::string got = summary(t.h, "c", R"({"top":4,"bins":21})");  // not the kept answer
    csv_summary_probe_allowance(-1);
    EXPECT_EQ(got, want);
}

// Every allocation of a summary failing in turn: a clean error or the exact
// answer, and nothing held afterwards beyond what the table keeps.
TEST_F(Summary, EveryAllocationFailingInTurn) {
    const char *csv = "c,t\n3,b\n1,a\n\xFF,b\n4,c\n1,\n5,a\n";
    const char *cases[][2] = {{"c", R"({"bins":3})"}, {"t", nullptr}, {"1", R"({"quantiles":[0.1]})"}};
    for (int sort_only = 0; sort_only <= 1; ++sort_only) {
        for (const auto &q : cases) {
            std::string want;
            int64_t made = 0;
            {
                Loaded t(csv);
                csv_summary_sort_only(sort_only);
                csv_alloc_fail_after(-1);
                want = summary(t.h, q[0], q[1]);
                made = csv_alloc_fail_after(-1);
                csv_summary_sort_only(0);
            }
            ASSERT_GT(made, 0);
            for (int64_t n = 0; n <= made; ++n) {
                std::thread([&] {
                    Loaded warm(csv);  // the thread's answer buffer exists before counting
                    ASSERT_NE(csv_headers(warm.h), nullptr);
                    csv_alloc_track(1);
                    {
                        Loaded t(csv);
                        const int64_t loaded = csv_alloc_held();
                        csv_summary_sort_only(sort_only);
                        csv_alloc_fail_after(n);
                        const char *got = csv_summary(t.h, q[0], q[1]);
                        csv_alloc_fail_after(-1);
                        csv_summary_sort_only(0);
                        if (got == nullptr) {
                            EXPECT_NE(strstr(csv_last_error(), "out of memory"), nullptr)
                                << q[0] << " failing at " << n << ": " << csv_last_error();
                            EXPECT_EQ(csv_alloc_held(), loaded) << q[0] << " failing at " << n;
                        } else {
                            EXPECT_EQ(got, want) << q[0] << " failing at " << n;
                            EXPECT_EQ(summary(t.h, q[0], q[1]), want) << q[0] << " failing at " << n;
                        }
                    }
                    EXPECT_EQ(csv_alloc_held(), 0) << q[0] << " failing at " << n;
                    csv_alloc_track(0);
                }).join();
            }
        }
    }
}

}  // namespace
