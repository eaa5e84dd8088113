// The interface module: registry, messages, file reading, source decoding
// and the loaders, exercised through real files.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"
#include "csv_alloc.h"
#include "csv_registry.h"
#include "csv_table.h"

namespace {

using vtest::write_temp;

// Closes every handle so that each test starts with an empty registry.
class Api : public ::testing::Test {
protected:
    void SetUp() override { close_all(); }
    void TearDown() override { close_all(); }
    static void close_all() {
        // csv_close on a free or out-of-range slot does nothing, as
        // CloseIgnoresBadHandlesAndKeepsTheMessage checks. So closing every slot empties the
        // registry whatever the previous test left, and the first load of each test gets handle 0.
        for (int h = 0; h < CSV_MAX_HANDLES; ++h) csv_close(h);
    }
};

// Encodes each char16_t unit as two bytes: high byte first when big_endian, low byte first
// otherwise. For example, u'a' (0x0061) becomes 61 00 little-endian and 00 61 big-endian. Units
// are written as they stand, so a surrogate pair comes out as its two units.
std::string utf16(const std::u16string &s, bool big_endian, bool bom) {
    std::string out;
    auto put = [&](char16_t u) {
        unsigned char hi = static_cast<unsigned char>(u >> 8), lo = static_cast<unsigned char>(u & 0xFF);
        out.push_back(static_cast<char>(big_endian ? hi : lo));
        out.push_back(static_cast<char>(big_endian ? lo : hi));
    };
    // The mark follows the same byte order, giving FF FE little-endian and FE FF big-endian.
    if (bom) put(0xFEFF);
    for (char16_t u : s) put(u);
    return out;
}

// ---- registry and counts ---------------------------------------------------

TEST_F(Api, NullPathIsRefused) {
    // Each of the three loaders checks the path first, so the other arguments, even a null
    // callback, play no part here.
    EXPECT_EQ(csv_load(nullptr, 1), -1);
    EXPECT_STREQ(csv_last_error(), "path is NULL");
    EXPECT_EQ(csv_load_ex(nullptr, 1, 0, 0), -1);
    EXPECT_STREQ(csv_last_error(), "path is NULL");
    EXPECT_EQ(csv_load_ex_progress(nullptr, 1, 0, 0, nullptr, nullptr), -1);
    EXPECT_STREQ(csv_last_error(), "path is NULL");
}

TEST_F(Api, MissingFileNamesPathAndSystemText) {
    std::string path = vtest::temp_path("does-not-exist.csv");
    EXPECT_EQ(csv_load(path.c_str(), 1), -1);
    // The message is the fixed prefix, the path as given, and the system text for errno in
    // parentheses; ENOENT is what open reports for a missing file.
    std::string want = "cannot open file: " + path + " (" + strerror(ENOENT) + ")";
    EXPECT_EQ(csv_last_error(), want);
}

TEST_F(Api, EmptyFileLoadsAsEmptyTable) {
    // A zero-byte file is a success, not an error: a valid handle, no rows, no columns and an
    // empty message.
    int h = csv_load(write_temp("empty.csv", "").c_str(), 1);
    ASSERT_GE(h, 0);
    EXPECT_EQ(csv_row_count(h), 0);
    EXPECT_EQ(csv_col_count(h), 0);
    EXPECT_STREQ(csv_last_error(), "");
}

TEST_F(Api, HeaderOnlyFile) {
    int h = csv_load(write_temp("hdr.csv", "a,b,c\n").c_str(), 1);
    ASSERT_GE(h, 0);
    EXPECT_EQ(csv_col_count(h), 3);
    EXPECT_EQ(csv_row_count(h), 0);
}

TEST_F(Api, LoadsRowsWithAndWithoutHeader) {
    // CRLF line ends and a last line with no terminator must both parse. With the header the first
    // line is consumed, leaving 2 rows; without it all 3 lines are rows. The handles are 0 then 1
    // because the fixture emptied the registry and loads take slots in order.
    std::string path = write_temp("two.csv", "a,b\r\n1,2\r\n3,4");
    int h = csv_load(path.c_str(), 1);
    int n = csv_load(path.c_str(), 0);
    ASSERT_EQ(h, 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(csv_row_count(h), 2);
    EXPECT_EQ(csv_row_count(n), 3);
    EXPECT_EQ(csv_col_count(n), 2);
}

TEST_F(Api, SixtyFifthLoadFailsAndFreedSlotIsReused) {
    std::string path = write_temp("small.csv", "x\n1\n");
    // Fills every slot, each load getting the next index from 0 up to CSV_MAX_HANDLES - 1.
    for (int i = 0; i < CSV_MAX_HANDLES; ++i) ASSERT_EQ(csv_load(path.c_str(), 1), i);
    EXPECT_EQ(csv_load(path.c_str(), 1), -1);
    EXPECT_STREQ(csv_last_error(), "too many open handles (max 64)");
    EXPECT_EQ(csv_load_ex(path.c_str(), 1, 0, 0), -1);
    EXPECT_STREQ(csv_last_error(), "too many open handles (max 64)");
    // Freeing one slot in the middle makes it the one handed out next, by csv_load and csv_load_ex
    // alike.
    csv_close(5);
    EXPECT_EQ(csv_load(path.c_str(), 1), 5);
    csv_close(5);
    EXPECT_EQ(csv_load_ex(path.c_str(), 1, 0, 0), 5);
}

TEST_F(Api, InvalidHandlesAreReportedWithTheirNumber) {
    int h = csv_load(write_temp("one.csv", "a\n1\n").c_str(), 1);
    ASSERT_EQ(h, 0);
    csv_close(h);
    // Covers a negative number, the first number past the slots, a slot that was used and then
    // closed, a far number and the smallest int. Each is echoed in decimal in the message. The
    // pointer-returning accessors are checked together, with the message checked once after the
    // last of them.
    for (int bad : {-1, 64, h, 1000, INT32_MIN}) {
        SCOPED_TRACE(bad);
        std::string want = "invalid handle: " + std::to_string(bad);
        EXPECT_EQ(csv_row_count(bad), -1);
        EXPECT_EQ(csv_last_error(), want);
        EXPECT_EQ(csv_col_count(bad), -1);
        EXPECT_EQ(csv_last_error(), want);
        EXPECT_EQ(csv_parse_warning_count(bad), -1);
        EXPECT_EQ(csv_last_error(), want);
        EXPECT_EQ(csv_headers(bad), nullptr);
        EXPECT_EQ(csv_last_error(), want);
        EXPECT_EQ(csv_rows(bad, 0, -1), nullptr);
        EXPECT_EQ(csv_stats(bad), nullptr);
        EXPECT_EQ(csv_parse_warnings(bad), nullptr);
        EXPECT_EQ(csv_select(bad, "a"), nullptr);
        EXPECT_EQ(csv_search(bad, "a", "", 0), nullptr);
        EXPECT_EQ(csv_sort(bad, "a", 0), nullptr);
        EXPECT_EQ(csv_last_error(), want);
    }
}

// csv_close neither sets nor clears the message: four closes of out-of-range and free handles
// leave the text from csv_row_count(7) in place.
TEST_F(Api, CloseIgnoresBadHandlesAndKeepsTheMessage) {
    EXPECT_EQ(csv_row_count(7), -1);
    csv_close(64);
    csv_close(-1);
    csv_close(7);
    csv_close(7);
    EXPECT_STREQ(csv_last_error(), "invalid handle: 7");
}

TEST_F(Api, SuccessfulCallClearsTheMessage) {
    int h = csv_load(write_temp("ok.csv", "a\n1\n").c_str(), 1);
    ASSERT_GE(h, 0);
    // A failed call sets the message, and the next successful call on a valid handle resets it to
    // empty.
    EXPECT_EQ(csv_row_count(99), -1);
    EXPECT_EQ(csv_col_count(h), 1);
    EXPECT_STREQ(csv_last_error(), "");
}

TEST_F(Api, LongMessageIsCutAt511Bytes) {
    // A 600-byte name component under a missing directory makes the load fail with ENAMETOOLONG,
    // so the full message is longer than 511 bytes.
    std::string path = "/nonexistent/" + std::string(600, 'p');
    EXPECT_EQ(csv_load(path.c_str(), 1), -1);
    std::string full = "cannot open file: " + path + " (" + strerror(ENAMETOOLONG) + ")";
    std::string got = csv_last_error();
    // Only the first 511 bytes are kept, a plain byte prefix of the full text.
    EXPECT_EQ(got.size(), 511u);
    EXPECT_EQ(got, full.substr(0, 511));
}

TEST_F(Api, NonAsciiPathOpens) {
    // The name is UTF-8 in the source and reaches the file system as those bytes, so the load must
    // find the file written under that same name.
    std::string path = write_temp("Zürich-東京.csv", "a,b\n1,2\n");
    int h = csv_load(path.c_str(), 1);
    ASSERT_GE(h, 0);
    EXPECT_EQ(csv_row_count(h), 1);
}

TEST_F(Api, DirectoryIsACleanFailure) {
    std::string dir = vtest::temp_path("a-directory");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Both loaders report a directory with the open prefix and the text for EISDIR, rather than
    // loading it as an empty table.
    EXPECT_EQ(csv_load(dir.c_str(), 1), -1);
    EXPECT_EQ(csv_last_error(), "cannot open file: " + dir + " (" + strerror(EISDIR) + ")");
    EXPECT_EQ(csv_load_ex(dir.c_str(), 1, 0, 0), -1);
    EXPECT_EQ(csv_last_error(), "cannot open file: " + dir + " (" + strerror(EISDIR) + ")");
}

// A read that fails must not pass for a shorter (here: empty) file. This
// sysfs attribute reports a size but refuses to be read on Linux.
TEST_F(Api, FailingReadIsReportedNotTruncated) {
    const char *path = "/sys/class/net/lo/speed";
    // The file exists only on Linux machines with a loopback interface; elsewhere the test is
    // skipped, not failed.
    if (access(path, F_OK) != 0) GTEST_SKIP() << path << " is not on this machine";
    EXPECT_EQ(csv_load(path, 1), -1);
    // rfind at position 0 is a starts-with check: the prefix and path are fixed, but the system
    // text after the parenthesis varies.
    EXPECT_EQ(std::string(csv_last_error()).rfind(std::string("cannot read file: ") + path + " (", 0), 0u)
        << csv_last_error();
    EXPECT_EQ(csv_load_ex(path, 1, 0, 0), -1);
    EXPECT_EQ(std::string(csv_last_error()).rfind("cannot read file: ", 0), 0u) << csv_last_error();
}

// /proc files report a size of 0 yet have contents: they are read to their
// end, not loaded as empty tables, whatever the encoding asked for.
TEST_F(Api, FileReportingSizeZeroIsReadToItsEnd) {
    const char *path = "/proc/self/status";
    if (access(path, R_OK) != 0) GTEST_SKIP() << path << " is not on this machine";
    // Loads with no header, tab as delimiter and encoding 1 (UTF-8, as the source cases show).
    // More than 5 rows and a first row holding 'Name:' prove the contents were read past the
    // reported size of 0.
    int h = csv_load_ex(path, 0, '\t', 1);
    ASSERT_GE(h, 0) << csv_last_error();
    EXPECT_GT(csv_row_count(h), 5);
    EXPECT_NE(std::string(csv_rows(h, 0, 1)).find("Name:"), std::string::npos);
}

TEST_F(Api, PlainLoadParsesUtf16BytesUnchanged) {
    // UTF-16 LE with its mark turns 'a,b\n' into FF FE 61 00 2C 00 62 00 0A 00, so csv_load, which
    // does not decode, still splits at each 2C byte.
    std::string bytes = utf16(u"a,b\n1,2\n", false, true);
    int h = csv_load(write_temp("u16raw.csv", bytes).c_str(), 1);
    ASSERT_GE(h, 0);
    // The commas are single bytes in UTF-16 LE too, so the raw bytes split
    // there; the zero bytes stay in the cells.
    EXPECT_EQ(csv_col_count(h), 2);
    // With encoding 0 the extended loader sees the mark and decodes to 'a,b\n1,2\n', giving one
    // data row and header names without zero bytes.
    int e = csv_load_ex(write_temp("u16dec.csv", bytes).c_str(), 1, 0, 0);
    ASSERT_GE(e, 0);
    EXPECT_EQ(csv_row_count(e), 1);
    EXPECT_STREQ(csv_headers(e), "[\"a\",\"b\"]");
}

TEST_F(Api, ThreadsLoadingAtOnceGetDistinctHandles) {
    std::string path = write_temp("mt.csv", "a,b\n1,2\n3,4\n");
    constexpr int kThreads = 8;
    // -2 marks a slot no thread has written, distinct from the -1 a failed load returns.
    std::vector<int> handles(kThreads, -2);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { handles[i] = csv_load(path.c_str(), 1); });
    for (auto &t : threads) t.join();
    // Once sorted, the handles must be exactly 0 to 7: no slot given to two threads and none
    // skipped.
    std::sort(handles.begin(), handles.end());
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(handles[i], i);
}

TEST_F(Api, MessagesArePerThread) {
    // phase orders the two threads. Each sets its own message, then checks it after the other
    // thread has set a different one, so a shared message would fail one of the checks. It is
    // atomic so the spin loops see the stores.
    std::atomic<int> phase{0};
    EXPECT_EQ(csv_row_count(40), -1);
    std::thread other([&] {
        EXPECT_EQ(csv_load(nullptr, 0), -1);
        EXPECT_STREQ(csv_last_error(), "path is NULL");
        phase = 1;
        while (phase != 2) std::this_thread::yield();
        EXPECT_STREQ(csv_last_error(), "path is NULL");
    });
    while (phase != 1) std::this_thread::yield();
    EXPECT_STREQ(csv_last_error(), "invalid handle: 40");
    EXPECT_EQ(csv_col_count(41), -1);
    phase = 2;
    other.join();
    EXPECT_STREQ(csv_last_error(), "invalid handle: 41");
}

// ---- source decoding ---------------------------------------------------------

struct SourceCase {
    const char *name;
    std::string bytes;
    // The value passed to csv_read_source: 0 detects, 1 keeps UTF-8 bytes, 2 means little-endian,
    // 3 means big-endian, and any other value acts like 1.
    int32_t encoding;
    int rc;
    std::string text;
    // Expected truncated output: 1 when a byte is left over after the last whole UTF-16 unit, as
    // in LeMarkOddLength, where the 7 bytes decode to 'ab'.
    int32_t truncated;
};

std::string ascii16(const std::string &s, bool be) {
    // Widens each byte to one code unit, with no mark; callers pass only ASCII text.
    return utf16(std::u16string(s.begin(), s.end()), be, false);
}

const std::string kLines = "a,b\n1,2\n3,4\n";

// Without a mark, the expectations fix the detection rule. Eight ASCII-like pairs leave the bytes
// alone while nine decode, the byte order with more such pairs wins, and only the first 4096 bytes
// are examined. A UTF-8 mark stays in the text.
std::vector<SourceCase> source_cases() {
    std::string cyr;
    // 32 Cyrillic units, U+0410 to U+042F, little-endian. No byte of these pairs is zero, so none
    // counts toward detection and the bytes come back unchanged.
    for (char16_t u = 0x0410; u < 0x0430; ++u) cyr.append(utf16(std::u16string(1, u), false, false));
    std::string cyr_utf8;
    for (char16_t u = 0x0410; u < 0x0430; ++u) {
        cyr_utf8.push_back(static_cast<char>(0xC0 | (u >> 6)));
        cyr_utf8.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
    // Ten little-endian pairs followed by twelve big-endian ones, 44 bytes with no mark.
    std::string mixed = ascii16("abcdefghij", false) + ascii16("klmnopqrstuv", true);
    std::string le = ascii16(kLines, false), be = ascii16(kLines, true);
    return {
        {"DetectLeNoMark", le, 0, 0, kLines, 0},
        {"DetectBeNoMark", be, 0, 0, kLines, 0},
        {"DetectLeMark", "\xFF\xFE" + le, 0, 0, kLines, 0},
        {"DetectBeMark", "\xFE\xFF" + be, 0, 0, kLines, 0},
        {"LeMarkOnly", "\xFF\xFE", 0, 0, "", 0},
        {"BeMarkOnly", "\xFE\xFF", 0, 0, "", 0},
        {"LeMarkOddLength", std::string("\xFF\xFE\x61\x00\x62\x00\x78", 7), 0, 0, "ab", 1},
        {"TwoBytesNotAMark", std::string("\x61\x00", 2), 0, 0, std::string("\x61\x00", 2), 0},
        {"EightPairsStayBytes", ascii16("abcdefgh", false), 0, 0, ascii16("abcdefgh", false), 0},
        {"NinePairsDecode", ascii16("abcdefghi", false), 0, 0, "abcdefghi", 0},
        {"MoreBigEndianPairsWin", mixed, 0, 0, [&] {
             // Read as big-endian, the little-endian part becomes CJK-range
             // units and the big-endian part plain letters.
             std::string out;
             // Decodes mixed as big-endian into UTF-8. Each unit is either an ASCII letter or a
             // swapped little-endian letter at 0x6100 or above, so the one-byte and three-byte
             // forms cover them all. For example, 61 00 gives 0x6100, which becomes E6 84 80.
             for (size_t i = 0; i + 1 < mixed.size(); i += 2) {
                 unsigned u = (static_cast<unsigned char>(mixed[i]) << 8) | static_cast<unsigned char>(mixed[i + 1]);
                 if (u < 0x80) out.push_back(static_cast<char>(u));
                 else {
                     out.push_back(static_cast<char>(0xE0 | (u >> 12)));
                     out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
                     out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
                 }
             }
             return out;
         }(), 0},
        {"NoCountingPairsStayBytes", cyr, 0, 0, cyr, 0},
        {"OnlyFirst4096BytesCount", std::string(4096, 'x') + le, 0, 0, std::string(4096, 'x') + le, 0},
        {"Utf8MarkKept", "\xEF\xBB\xBF" "a;b\n", 0, 0, "\xEF\xBB\xBF" "a;b\n", 0},
        {"Latin1Unchanged", "caf\xE9,na\xEFve\n", 0, 0, "caf\xE9,na\xEFve\n", 0},
        {"EmptyFile", "", 0, 0, "", 0},
        {"OneByte", "x", 0, 0, "x", 0},
        {"Utf8NamedKeepsZeros", le, 1, 0, le, 0},
        {"LeNamed", le, 2, 0, kLines, 0},
        {"LeNamedMarkSkipped", "\xFF\xFE" + le, 2, 0, kLines, 0},
        {"LeNamedOtherMarkDecoded", "\xFE\xFF" + le, 2, 0, "\xEF\xBF\xBE" + kLines, 0},
        {"BeNamed", be, 3, 0, kLines, 0},
        {"BeNamedMarkSkipped", "\xFE\xFF" + be, 3, 0, kLines, 0},
        {"BeNamedOtherMarkDecoded", "\xFF\xFE" + be, 3, 0, "\xEF\xBF\xBE" + kLines, 0},
        {"LeNamedOneByte", "x", 2, 0, "", 1},
        {"LeNamedEmpty", "", 2, 0, "", 0},
        {"OtherValueLikeUtf8", le, 4, 0, le, 0},
        {"NegativeValueLikeUtf8", le, -1, 0, le, 0},
    };
}

class Source : public ::testing::TestWithParam<SourceCase> {};

TEST_P(Source, DecodesAsChosen) {
    const SourceCase &c = GetParam();
    std::string path = write_temp(std::string("src-") + c.name, c.bytes);
    // The outputs start as junk so each check proves csv_read_source wrote that output.
    char *text = reinterpret_cast<char *>(0x1);
    uint64_t len = 99;
    int32_t truncated = 7;
    ASSERT_EQ(csv_read_source(path.c_str(), c.encoding, &text, &len, &truncated), c.rc);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, len), c.text);
    // A NUL follows the last byte, so the buffer also serves as a C string.
    EXPECT_EQ(text[len], '\0');
    EXPECT_EQ(truncated, c.truncated);
    // The text belongs to the caller and goes back through csv_free.
    csv_free(text);
}

INSTANTIATE_TEST_SUITE_P(Table, Source, ::testing::ValuesIn(source_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SourceFailure, MissingFileLeavesOutputsEmpty) {
    std::string path = vtest::temp_path("no-such-source");
    // On failure the outputs are reset to null, 0 and 0, not left as they were.
    char *text = reinterpret_cast<char *>(0x1);
    uint64_t len = 99;
    int32_t truncated = 7;
    EXPECT_EQ(csv_read_source(path.c_str(), 0, &text, &len, &truncated), -1);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(truncated, 0);
    EXPECT_EQ(std::string(csv_last_error()).rfind("cannot open file: " + path, 0), 0u);
}

// ---- extended loading --------------------------------------------------------

TEST_F(Api, ExtendedLoadDetectsDelimiter) {
    // Delimiter 0 and encoding 0 let the loader choose both; ';' is picked from the text.
    int h = csv_load_ex(write_temp("semi.csv", "a;b\n1;2\n").c_str(), 1, 0, 0);
    ASSERT_GE(h, 0);
    EXPECT_STREQ(csv_headers(h), "[\"a\",\"b\"]");
    EXPECT_STREQ(csv_rows(h, 0, -1), "[{\"a\":\"1\",\"b\":\"2\"}]");
    // The loader drops the UTF-8 mark, so the first header is 'a', unlike csv_read_source, which
    // keeps the mark.
    int m = csv_load_ex(write_temp("semi-bom.csv", "\xEF\xBB\xBF" "a;b\n1;2\n").c_str(), 1, 0, 0);
    ASSERT_GE(m, 0);
    EXPECT_STREQ(csv_headers(m), "[\"a\",\"b\"]");
    // An explicit delimiter is passed as its byte value, 9 for tab.
    int t = csv_load_ex(write_temp("tab.csv", "a\tb\n1\t2\n").c_str(), 1, 9, 0);
    ASSERT_GE(t, 0);
    EXPECT_STREQ(csv_rows(t, 0, -1), "[{\"a\":\"1\",\"b\":\"2\"}]");
}

TEST_F(Api, InvalidDelimiterComesAfterFileErrors) {
    std::string path = write_temp("d.csv", "a\n");
    // Delimiters are checked after the file opens: 256 and -5 are refused with their value in the
    // message, but a missing file with 256 reports the open failure instead.
    EXPECT_EQ(csv_load_ex(path.c_str(), 1, 256, 0), -1);
    EXPECT_STREQ(csv_last_error(), "invalid delimiter: 256");
    EXPECT_EQ(csv_load_ex(path.c_str(), 1, -5, 0), -1);
    EXPECT_STREQ(csv_last_error(), "invalid delimiter: -5");
    std::string missing = vtest::temp_path("missing-d.csv");
    EXPECT_EQ(csv_load_ex(missing.c_str(), 1, 256, 0), -1);
    EXPECT_EQ(std::string(csv_last_error()).rfind("cannot open file: " + missing, 0), 0u);
    // 255 is accepted, and the handle is 0 because none of the failed loads took a slot.
    EXPECT_EQ(csv_load_ex(path.c_str(), 1, 255, 0), 0);
}

TEST_F(Api, TruncatedUtf16IsAWarning) {
    // The mark, twelve little-endian units and one stray byte: the stray byte is dropped from the
    // decoded text and the load adds a truncated_utf16 warning.
    std::string body = "\xFF\xFE" + ascii16("a,b\n1,2\n3,4\n", false) + "x";
    std::string path = write_temp("trunc.csv", body);
    int h = csv_load_ex(path.c_str(), 1, 0, 0);
    ASSERT_GE(h, 0);
    EXPECT_EQ(csv_row_count(h), 2);
    EXPECT_EQ(csv_parse_warning_count(h), 1);
    EXPECT_STREQ(csv_parse_warnings(h),
                 "{\"count\":1,\"ragged\":0,\"blank\":0,\"unterminated_quote\":false,"
                 "\"truncated_utf16\":true,\"expected_cols\":2,"
                 "\"first\":{\"kind\":\"truncated_utf16\",\"row\":3,\"expected\":2,\"actual\":0},"
                 "\"samples\":[{\"kind\":\"truncated_utf16\",\"row\":3,\"expected\":2,\"actual\":0}]}");
    int n = csv_load_ex(path.c_str(), 0, 0, 0);
    ASSERT_GE(n, 0);
    EXPECT_EQ(csv_row_count(n), 3);
    EXPECT_NE(std::string(csv_parse_warnings(n)).find("\"row\":4,\"expected\":2"), std::string::npos);
    // Only the mark and one stray byte: nothing decodes, so there are no columns and the warning
    // reports expected 0.
    int m = csv_load_ex(write_temp("mark-odd.csv", "\xFF\xFE\x41").c_str(), 1, 0, 0);
    ASSERT_GE(m, 0);
    EXPECT_EQ(csv_col_count(m), 0);
    EXPECT_STREQ(csv_parse_warnings(m),
                 "{\"count\":1,\"ragged\":0,\"blank\":0,\"unterminated_quote\":false,"
                 "\"truncated_utf16\":true,\"expected_cols\":0,"
                 "\"first\":{\"kind\":\"truncated_utf16\",\"row\":1,\"expected\":0,\"actual\":0},"
                 "\"samples\":[{\"kind\":\"truncated_utf16\",\"row\":1,\"expected\":0,\"actual\":0}]}");
}

TEST_F(Api, TruncationFlagWithoutRoomForASample) {
    std::string text = "a,b\n";
    // A two-column header and 25 one-cell rows give 25 ragged warnings plus the truncation, 26 in
    // all. The ragged samples fill the sample list, so the truncation shows only in the count and
    // the flag.
    for (int i = 0; i < 25; ++i) text += "1\n";
    std::string path = write_temp("trunc-full.csv", "\xFF\xFE" + ascii16(text, false) + "x");
    int h = csv_load_ex(path.c_str(), 1, 0, 0);
    ASSERT_GE(h, 0);
    EXPECT_EQ(csv_parse_warning_count(h), 26);
    std::string w = csv_parse_warnings(h);
    EXPECT_NE(w.find("\"truncated_utf16\":true"), std::string::npos);
    EXPECT_EQ(w.find("\"kind\":\"truncated_utf16\""), std::string::npos);
}

TEST_F(Api, Utf8LoadExMatchesPlainLoad) {
    // A doubled quote, a blank line and a short row must parse through the extended loader with
    // ',' (44) and UTF-8 (1) named exactly as through csv_load, warnings included.
    std::string path = write_temp("same.csv", "x,y\n1,\"a\"\"b\"\n\n3\n");
    int a = csv_load(path.c_str(), 1);
    int b = csv_load_ex(path.c_str(), 1, 44, 1);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::string rows_a = csv_rows(a, 0, -1), rows_b = csv_rows(b, 0, -1);
    EXPECT_EQ(rows_a, rows_b);
    std::string warn_a = csv_parse_warnings(a), warn_b = csv_parse_warnings(b);
    EXPECT_EQ(warn_a, warn_b);
}

TEST_F(Api, EmptyFileExtended) {
    int h = csv_load_ex(write_temp("empty-ex.csv", "").c_str(), 1, 0, 0);
    ASSERT_GE(h, 0);
    EXPECT_EQ(csv_col_count(h), 0);
    EXPECT_EQ(csv_row_count(h), 0);
}

// The end-to-end road: UTF-16 LE with a mark, semicolons, a ragged row and
// non-ASCII text, all detected.
TEST_F(Api, Utf16SemicolonFileEndToEnd) {
    // The João row has two fields, so its n becomes an empty string and it is reported as one
    // ragged warning with actual 2.
    std::u16string text = u"name;city;n\nAnna;Zürich;3\nJoão;São Paulo\nLi;東京;5\n";
    int h = csv_load_ex(write_temp("road.csv", utf16(text, false, true)).c_str(), 1, 0, 0);
    ASSERT_GE(h, 0);
    EXPECT_STREQ(csv_headers(h), "[\"name\",\"city\",\"n\"]");
    EXPECT_STREQ(csv_rows(h, 0, -1),
                 "[{\"name\":\"Anna\",\"city\":\"Zürich\",\"n\":\"3\"},"
                 "{\"name\":\"João\",\"city\":\"São Paulo\",\"n\":\"\"},"
                 "{\"name\":\"Li\",\"city\":\"東京\",\"n\":\"5\"}]");
    EXPECT_STREQ(csv_parse_warnings(h),
                 "{\"count\":1,\"ragged\":1,\"blank\":0,\"unterminated_quote\":false,"
                 "\"truncated_utf16\":false,\"expected_cols\":3,"
                 "\"first\":{\"kind\":\"ragged\",\"row\":3,\"expected\":3,\"actual\":2},"
                 "\"samples\":[{\"kind\":\"ragged\",\"row\":3,\"expected\":3,\"actual\":2}]}");
    // The same text big-endian with no mark, and encoding 3 named, must give rows identical to the
    // little-endian load.
    int be = csv_load_ex(write_temp("road-be.csv", utf16(text, true, false)).c_str(), 1, 0, 3);
    ASSERT_GE(be, 0);
    std::string rows_le = csv_rows(h, 0, -1), rows_be = csv_rows(be, 0, -1);
    EXPECT_EQ(rows_le, rows_be);
}

// ---- progress -----------------------------------------------------------------

struct ProgressLog {
    // One tuple per callback, in call order: bytes done, total bytes and rows so far.
    std::vector<std::tuple<uint64_t, int64_t, int64_t>> calls;
    int cancel_at = -1;  // index of the call that returns non-zero
};

// Returns non-zero only from the call whose index equals cancel_at; with -1 no call matches, so
// the load is never cancelled.
int record_progress(uint64_t done, int64_t total, int64_t rows, void *ud) {
    auto *log = static_cast<ProgressLog *>(ud);
    log->calls.emplace_back(done, total, rows);
    return static_cast<int>(log->calls.size()) - 1 == log->cancel_at ? 1 : 0;
}

// More than a million rows, so the parser reports during the parse and not
// only at its end.
const std::string &big_file() {
    // A function-local static, so the file is built and written once per process and shared by the
    // tests. The 14,000,000 reserved bytes cover the 1,200,000 short lines.
    static const std::string path = [] {
        std::string text = "id,v\n";
        text.reserve(14'000'000);
        char line[32];
        for (int i = 0; i < 1'200'000; ++i) {
            int n = snprintf(line, sizeof line, "%d,%d\n", i, i % 7);
            text.append(line, static_cast<size_t>(n));
        }
        return write_temp("big.csv", text);
    }();
    return path;
}

TEST_F(Api, ProgressIsReportedDuringAndAtTheEnd) {
    ProgressLog log;
    int h = csv_load_ex_progress(big_file().c_str(), 1, 0, 0, record_progress, &log);
    ASSERT_GE(h, 0);
    // Expects exactly two callbacks: one at row 1,000,000 with bytes still remaining, and one at
    // the end with done equal to total and all 1,200,000 rows. Total is the same in both.
    ASSERT_EQ(log.calls.size(), 2u);
    auto [done0, total0, rows0] = log.calls[0];
    EXPECT_EQ(rows0, 1'000'000);
    EXPECT_LT(done0, static_cast<uint64_t>(total0));
    auto [done1, total1, rows1] = log.calls[1];
    EXPECT_EQ(done1, static_cast<uint64_t>(total1));
    EXPECT_EQ(total0, total1);
    EXPECT_EQ(rows1, 1'200'000);
    EXPECT_EQ(csv_row_count(h), 1'200'000);
}

TEST_F(Api, ProgressTotalIsDecodedBytes) {
    std::string text = "a,b\n1,2\n";
    ProgressLog log;
    // The file is 18 bytes (the mark plus 8 units), but total counts the 8 decoded bytes. A small
    // file gets only the end callback, with 1 row since the header is not counted.
    int h = csv_load_ex_progress(write_temp("p16.csv", utf16(std::u16string(text.begin(), text.end()), false, true)).c_str(),
                                 1, 0, 0, record_progress, &log);
    ASSERT_GE(h, 0);
    ASSERT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(log.calls[0], std::make_tuple(uint64_t{8}, int64_t{8}, int64_t{1}));
}

TEST_F(Api, CancellingAtAnyCallTakesNoSlot) {
    // Cancels either at the mid-parse call or at the last one. Either way the load fails with the
    // message, no callback follows the one that returned non-zero, and the next load still gets
    // handle 0, so the cancelled load kept no slot.
    for (int at : {0, 1}) {
        SCOPED_TRACE(at);
        ProgressLog log;
        log.cancel_at = at;
        EXPECT_EQ(csv_load_ex_progress(big_file().c_str(), 1, 0, 0, record_progress, &log), -1);
        EXPECT_STREQ(csv_last_error(), "cancelled by progress callback");
        EXPECT_EQ(static_cast<int>(log.calls.size()), at + 1);
        EXPECT_EQ(csv_load(write_temp("after-cancel.csv", "a\n").c_str(), 1), 0);
        csv_close(0);
    }
}

}  // namespace
