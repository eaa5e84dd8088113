// Tests of the cell helpers shared by the queries and emitters: UTF-8
// repair, column names and lists, the numeric test and the substring test.
#include <ctype.h>
#include <errno.h>
#include <fenv.h>
#include <langinfo.h>
#include <locale.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "csv_alloc.h"
#include "csv_cells.h"
#include "csv_registry.h"
#include "csv_table.h"

namespace {

// Builds a string from integer byte values, one byte per element, each narrowed to char. Values
// from 0 to 255 map to single bytes, and 0 gives an embedded NUL that a string literal would end
// at.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// Renders each byte as two uppercase hex digits followed by a space, so failing comparisons of
// binary text print readably. For example, "a\xE9" gives "61 E9 ". The four-byte buffer holds the
// two digits, the space and snprintf's terminator.
std::string hex(const std::string &s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

// A table assembled by hand, independent of the parser: texts in one blob,
// each followed by a NUL, empty texts as the all-zero cell.
class HandTable {
public:
    // Cells are stored row-major, with n_cols cells per row, and rows shorter than the headers are
    // padded with empty cells. For example, headers {"a","b"} and one row {"x"} give the blob
    // "\0a\0b\0x\0", headers {1,1} and {3,1}, and cells {5,1} and {0,0}.
    HandTable(const std::vector<std::string> &headers,
              const std::vector<std::vector<std::string>> &rows) {
        // This NUL must be placed before any add call: offset 0 then reads as an empty
        // NUL-terminated text, which is what the all-zero cell {0,0} points at.
        blob_.push_back('\0');
        for (const std::string &h : headers) hdr_.push_back(add(h));
        for (const auto &row : rows)
            for (size_t k = 0; k < headers.size(); ++k) body_.push_back(add(k < row.size() ? row[k] : ""));
        // The table's pointers refer into this object's own containers. Nothing is added after
        // construction, so no reallocation moves them, and they stay valid exactly as long as the
        // HandTable does.
        t_.in_use = 1;
        t_.n_cols = static_cast<int32_t>(headers.size());
        t_.n_rows = static_cast<int64_t>(rows.size());
        // No spare rows are reserved: capacity equals the row count.
        t_.row_cap = t_.n_rows;
        // An empty header or cell vector is passed as nullptr rather than as the data pointer of
        // an empty vector.
        t_.headers = hdr_.empty() ? nullptr : hdr_.data();
        t_.cells = body_.empty() ? nullptr : body_.data();
        t_.blob = blob_.data();
        // The length counts the leading NUL and every terminator, and the capacity equals it, so
        // the blob has no unused room.
        t_.blob_len = blob_.size();
        t_.blob_cap = blob_.size();
    }
    // Copying is deleted because t_ points into this object's blob_, hdr_ and body_. A copy would
    // keep pointing at the original's storage.
    HandTable(const HandTable &) = delete;
    HandTable &operator=(const HandTable &) = delete;
    const csv_table *get() const { return &t_; }

private:
    // Returns {offset, length} with the length excluding the trailing NUL. An empty text gets no
    // bytes of its own and shares the NUL at offset 0.
    csv_cell add(const std::string &s) {
        if (s.empty()) return csv_cell{0, 0};
        csv_cell c{static_cast<uint32_t>(blob_.size()), static_cast<uint32_t>(s.size())};
        blob_ += s;
        blob_.push_back('\0');
        return c;
    }
    std::string blob_;
    std::vector<csv_cell> hdr_, body_;
    // Value-initialised, so every table field the constructor does not set stays zero.
    csv_table t_{};
};

/* ---- UTF-8 repair ------------------------------------------------------- */

// Decodes and checks the code point: an independent statement of what a
// well-formed sequence is.
int reference_seq(const unsigned char *s, size_t i, size_t len) {
    // Returns the length, 1 to 4, of the well-formed sequence starting at s[i], or 0 when that
    // byte starts none. The lead byte picks the length and its payload bits: 110xxxxx gives 2,
    // 1110xxxx gives 3 and 11110xxx gives 4. Continuation bytes 10xxxxxx and the bytes F8 to FF
    // fall through to 0.
    unsigned b = s[i];
    if (b < 0x80) return 1;
    int n;
    uint32_t cp;
    if ((b & 0xE0) == 0xC0) n = 2, cp = b & 0x1F;
    else if ((b & 0xF0) == 0xE0) n = 3, cp = b & 0x0F;
    else if ((b & 0xF8) == 0xF0) n = 4, cp = b & 0x07;
    else return 0;
    // A sequence cut by the end of the text is rejected. For example, E2 82 at the end needs a
    // third byte.
    if (i + n > len) return 0;
    // Each continuation byte adds six payload bits. A byte that is not of the form 10xxxxxx
    // rejects the whole sequence at its lead.
    for (int k = 1; k < n; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (s[i + k] & 0x3F);
    }
    // The table is indexed by length and gives the smallest code point that length may encode,
    // which rejects overlong forms: C0 80 decodes to 0, below 0x80, and E0 80 80 decodes to 0,
    // below 0x800. The same check rejects F4 90 80 80, which decodes to 0x110000, and ED A0 80,
    // which decodes to 0xD800, a surrogate.
    static const uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_cp[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// The repaired text, or the input itself when it is well-formed.
std::string reference_repair(const std::string &in, bool *well_formed) {
    // Valid sequences are copied as they are. A byte that starts no valid sequence is encoded as
    // the two-byte form of the code point equal to its value, and scanning resumes at the very
    // next byte. For example, E9 becomes C3 A9 and 80 becomes C2 80. Because only one byte is
    // consumed on failure, E2 C3 A9 gives C3 A2 followed by the untouched C3 A9, and the output is
    // never more than twice the input.
    const unsigned char *s = reinterpret_cast<const unsigned char *>(in.data());
    std::string out;
    *well_formed = true;
    for (size_t i = 0; i < in.size();) {
        int n = reference_seq(s, i, in.size());
        if (n > 0) {
            out.append(in, i, n);
            i += n;
        } else {
            *well_formed = false;
            // Bytes below 0x80 never reach this branch, so b >> 6 is 2 or 3 and the first output
            // byte is C2 or C3.
            out.push_back(static_cast<char>(0xC0 | (s[i] >> 6)));
            out.push_back(static_cast<char>(0x80 | (s[i] & 0x3F)));
            ++i;
        }
    }
    return out;
}

// Holds the results of one csv_utf8_sanitize call. When a buffer was returned for freeing, ptr is
// already freed and may only be compared, never read.
struct Sanitized {
    const char *ptr = nullptr;
    std::string text;
    uint64_t len = 0;
    // Starts at -1, a value the function never returns, so a call that leaves the flag unwritten
    // shows up in the checks.
    int32_t must_free = -1;
    bool nul_after = false;
};

Sanitized sanitize(const std::string &in) {
    Sanitized r;
    // Pre-filled with a length that no case expects, so a call that does not write len is caught.
    r.len = 999;
    r.ptr = csv_utf8_sanitize(in.data(), in.size(), &r.len, &r.must_free);
    // The bytes are copied before any freeing. The next line checks for a NUL at ptr[len], which
    // std::string guarantees when the input itself is returned and which the repaired buffer must
    // provide.
    r.text.assign(r.ptr, r.len);
    r.nul_after = r.ptr[r.len] == '\0';
    // Only a buffer flagged for freeing is released. A returned input pointer still belongs to the
    // caller's string.
    if (r.must_free == 1) csv_free(const_cast<char *>(r.ptr));
    return r;
}

struct SanitizeCase {
    const char *name;
    std::string input;
    bool returns_input;
    // Compared through hex so that a mismatch prints bytes rather than raw binary.
    std::string repaired;  // when not returns_input
};

class SanitizeCases : public ::testing::TestWithParam<SanitizeCase> {};

// When the input is well-formed, the very same pointer and length must come back with nothing to
// free. Otherwise a new buffer must hold the repair. Either way, a NUL must follow the returned
// bytes.
TEST_P(SanitizeCases, RepairsOrReturnsInput) {
    const SanitizeCase &c = GetParam();
    Sanitized r = sanitize(c.input);
    if (c.returns_input) {
        EXPECT_EQ(r.ptr, c.input.data());
        EXPECT_EQ(r.len, c.input.size());
        EXPECT_EQ(r.must_free, 0);
    } else {
        EXPECT_NE(r.ptr, c.input.data());
        EXPECT_EQ(hex(r.text), hex(c.repaired));
        EXPECT_EQ(r.must_free, 1);
        // Each invalid byte grows to two and valid bytes are copied once, so the repair is at most
        // twice the input. For example, one FF gives two bytes.
        EXPECT_LE(r.len, 2 * c.input.size());
    }
    EXPECT_TRUE(r.nul_after);
}

// The Boundary cases sit at the edges that reference_seq accepts: C2 80 is the smallest two-byte
// form, E0 A0 80 the smallest three-byte form, ED 9F BF lies just below the surrogates, EF BF BF
// is the largest three-byte form, F0 90 80 80 the smallest four-byte form and F4 8F BF BF the
// largest. The failing cases repair byte by byte: in C0 80, C0 becomes C3 80 and the stray 80
// becomes C2 80.
INSTANTIATE_TEST_SUITE_P(
    Table, SanitizeCases,
    ::testing::Values(
        SanitizeCase{"Empty", "", true, ""},
        SanitizeCase{"Ascii", "abc", true, ""},
        SanitizeCase{"TwoByte", bytes({0x63, 0x61, 0x66, 0xC3, 0xA9}), true, ""},
        SanitizeCase{"FourByteEndsAtLastByte", bytes({0xF0, 0x9F, 0x98, 0x80}), true, ""},
        SanitizeCase{"NulInside", bytes({0x61, 0x00, 0x62}), true, ""},
        SanitizeCase{"BoundaryE0A080", bytes({0xE0, 0xA0, 0x80}), true, ""},
        SanitizeCase{"BoundaryED9FBF", bytes({0xED, 0x9F, 0xBF}), true, ""},
        SanitizeCase{"BoundaryF0908080", bytes({0xF0, 0x90, 0x80, 0x80}), true, ""},
        SanitizeCase{"BoundaryF48FBFBF", bytes({0xF4, 0x8F, 0xBF, 0xBF}), true, ""},
        SanitizeCase{"BoundaryC280", bytes({0xC2, 0x80}), true, ""},
        SanitizeCase{"BoundaryEFBFBF", bytes({0xEF, 0xBF, 0xBF}), true, ""},
        SanitizeCase{"Latin1Byte", bytes({0x61, 0xE9, 0x62}), false,
                     bytes({0x61, 0xC3, 0xA9, 0x62})},
        SanitizeCase{"SequenceCutAtEnd", bytes({0xE2, 0x82}), false,
                     bytes({0xC3, 0xA2, 0xC2, 0x82})},
        SanitizeCase{"LoneLeadAtEnd", bytes({0xC3}), false, bytes({0xC3, 0x83})},
        SanitizeCase{"OverlongC080", bytes({0xC0, 0x80}), false,
                     bytes({0xC3, 0x80, 0xC2, 0x80})},
        SanitizeCase{"OverlongE08080", bytes({0xE0, 0x80, 0x80}), false,
                     bytes({0xC3, 0xA0, 0xC2, 0x80, 0xC2, 0x80})},
        SanitizeCase{"SurrogateEDA080", bytes({0xED, 0xA0, 0x80}), false,
                     bytes({0xC3, 0xAD, 0xC2, 0xA0, 0xC2, 0x80})},
        SanitizeCase{"OverlongF08FBFBF", bytes({0xF0, 0x8F, 0xBF, 0xBF}), false,
                     bytes({0xC3, 0xB0, 0xC2, 0x8F, 0xC2, 0xBF, 0xC2, 0xBF})},
        SanitizeCase{"AboveMaxF4908080", bytes({0xF4, 0x90, 0x80, 0x80}), false,
                     bytes({0xC3, 0xB4, 0xC2, 0x90, 0xC2, 0x80, 0xC2, 0x80})},
        SanitizeCase{"LeadF5", bytes({0xF5, 0x80, 0x80, 0x80}), false,
                     bytes({0xC3, 0xB5, 0xC2, 0x80, 0xC2, 0x80, 0xC2, 0x80})},
        SanitizeCase{"StrayContinuation", bytes({0x80}), false, bytes({0xC2, 0x80})},
        SanitizeCase{"ByteFF", bytes({0xFF}), false, bytes({0xC3, 0xBF})},
        SanitizeCase{"ValidAroundInvalid", bytes({0xC3, 0xA9, 0xE9, 0xC3, 0xA9}), false,
                     bytes({0xC3, 0xA9, 0xC3, 0xA9, 0xC3, 0xA9})},
        // A lead byte whose continuation is cut by a new lead byte: the
        // second sequence is copied whole.
        SanitizeCase{"LeadThenValidSequence", bytes({0xE2, 0xC3, 0xA9}), false,
                     bytes({0xC3, 0xA2, 0xC3, 0xA9})},
        SanitizeCase{"InvalidAfterLongAsciiRun",
                     std::string(40, 'a') + bytes({0x80}) + std::string(20, 'b'), false,
                     std::string(40, 'a') + bytes({0xC2, 0x80}) + std::string(20, 'b')}),
    [](const ::testing::TestParamInfo<SanitizeCase> &info) { return std::string(info.param.name); });

// A null text with a nonzero length gives an empty text, length 0 and nothing to free. The second
// call, with both outputs null, returns the same pointer, so the empty text is not allocated anew
// per call.
TEST(Sanitize, NullTextGivesStaticEmptyText) {
    uint64_t len = 99;
    int32_t must_free = 7;
    const char *r = csv_utf8_sanitize(nullptr, 5, &len, &must_free);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "");
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(must_free, 0);
    EXPECT_EQ(csv_utf8_sanitize(nullptr, 0, nullptr, nullptr), r);
}

// Either output may be null. With len omitted, the repaired buffer must still end in a NUL,
// because std::string(r) reads up to it, and the caller still frees it.
TEST(Sanitize, OutputsAreOptional) {
    const std::string ok = "abc";
    EXPECT_EQ(csv_utf8_sanitize(ok.data(), ok.size(), nullptr, nullptr), ok.data());
    const std::string bad = bytes({0x61, 0xE9});
    int32_t must_free = 0;
    const char *r = csv_utf8_sanitize(bad.data(), bad.size(), nullptr, &must_free);
    ASSERT_EQ(must_free, 1);
    EXPECT_EQ(std::string(r), bytes({0x61, 0xC3, 0xA9}));
    csv_free(const_cast<char *>(r));
}

// Only `length` bytes are examined: what follows does not matter.
TEST(Sanitize, ExaminesOnlyTheGivenLength) {
    // The FF at index 2 lies outside the given length of 2, so the input comes back unchanged.
    const std::string text = "ab" + bytes({0xFF});
    uint64_t len = 0;
    int32_t must_free = 5;
    EXPECT_EQ(csv_utf8_sanitize(text.data(), 2, &len, &must_free), text.data());
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(must_free, 0);
}

TEST(Sanitize, WellFormedTextMakesNoAllocation) {
    const std::string text = std::string(100, 'x') + bytes({0xE2, 0x82, 0xAC});
    // The counter is reset here. The second call's result is read as the number of allocations
    // since this one, and it must be 0 for well-formed text.
    csv_alloc_fail_after(-1);
    uint64_t len = 0;
    int32_t must_free = 0;
    EXPECT_EQ(csv_utf8_sanitize(text.data(), text.size(), &len, &must_free), text.data());
    EXPECT_EQ(csv_alloc_fail_after(-1), 0);
}

// With the first allocation made to fail, the function falls back to returning the input
// unrepaired, with its full length and nothing to free. The error text set beforehand must
// survive, so this fallback reports no error.
TEST(Sanitize, AllocationFailureReturnsInputUnrepaired) {
    const std::string text = bytes({0x61, 0xE9, 0x62});
    uint64_t len = 0;
    int32_t must_free = 9;
    csv_set_error("before");
    csv_alloc_fail_after(0);
    const char *r = csv_utf8_sanitize(text.data(), text.size(), &len, &must_free);
    // Unlimited allocation is restored before any check, so a failing expectation cannot leave
    // allocation disabled for the following tests.
    csv_alloc_fail_after(-1);
    EXPECT_EQ(r, text.data());
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(must_free, 0);
    EXPECT_STREQ(csv_last_error(), "before");
}

// One offending byte at every position of an ASCII run, so that every
// place relative to the scanner's blocks is covered.
TEST(Sanitize, OffendingByteAtEveryPosition) {
    for (int bad : {0x80, 0xC3, 0xE2, 0xF0, 0xFF}) {
        for (size_t at = 0; at < 70; ++at) {
            // The 72-byte run is rebuilt for every position. The lead bytes C3, E2 and F0 are
            // followed by 'q', so each chosen byte starts an incomplete sequence and every case
            // needs a repair.
            std::string text(72, 'q');
            text[at] = static_cast<char>(bad);
            bool wf;
            std::string want = reference_repair(text, &wf);
            Sanitized r = sanitize(text);
            ASSERT_EQ(hex(r.text), hex(want)) << "byte " << bad << " at " << at;
            EXPECT_EQ(r.must_free, 1);
        }
    }
}

// Random texts mix four sources: bytes from a pool around the range boundaries, including NUL;
// whole valid sequences; any byte at all; and runs of 'z' that make long ASCII stretches. The
// fixed seed makes a failing iteration repeatable.
TEST(Sanitize, RandomInputsMatchReference) {
    std::mt19937 rng(777);
    const int pool[] = {'a', 0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                        0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};
    const std::string samples[] = {bytes({0xC3, 0xA9}), bytes({0xE2, 0x82, 0xAC}),
                                   bytes({0xF0, 0x9F, 0x98, 0x80}), "plain text"};
    for (int iter = 0; iter < 20000; ++iter) {
        std::string text;
        // n is a target length below 64. Samples and runs append several bytes at once, so the
        // text may overshoot it.
        size_t n = rng() % 64;
        while (text.size() < n) {
            switch (rng() % 4) {
                case 0: text.push_back(static_cast<char>(pool[rng() % (sizeof pool / sizeof pool[0])])); break;
                case 1: text += samples[rng() % 4]; break;
                case 2: text.push_back(static_cast<char>(rng())); break;
                default: text.append(rng() % 20, 'z'); break;
            }
        }
        bool wf;
        std::string want = reference_repair(text, &wf);
        Sanitized r = sanitize(text);
        ASSERT_EQ(hex(r.text), hex(want)) << "iteration " << iter;
        // Something is to be freed exactly when the reference found the text ill-formed. When the
        // text is well-formed, the input pointer itself must come back.
        ASSERT_EQ(r.must_free, wf ? 0 : 1);
        ASSERT_TRUE(r.nul_after);
        if (wf) ASSERT_EQ(r.ptr, text.data());
        // The repaired text is itself well-formed.
        Sanitized again = sanitize(r.text);
        ASSERT_EQ(again.must_free, 0);
    }
}

/* ---- column names ------------------------------------------------------- */

struct ResolveCase {
    // expected is the 0-based column index, or -1 when nothing resolves.
    const char *name;
    std::vector<std::string> headers;
    std::string col;
    int32_t expected;
};

class ResolveCases : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveCases, Resolves) {
    const ResolveCase &c = GetParam();
    // A table with headers and no rows: resolution reads only the headers.
    HandTable t(c.headers, {});
    EXPECT_EQ(csv_resolve_col(t.get(), c.col.c_str()), c.expected);
}

const std::vector<std::string> k_abc = {"a", "b", "c"};
// Seven columns are needed so that "007", read as a number, reaches the last column, index 6.
const std::vector<std::string> k_seven = {"h1", "h2", "h3", "h4", "h5", "h6", "h7"};

// The cases fix the order of lookup. First, the exact header text is tried, and the leftmost of
// equal headers wins. Second, the text is read as a 1-based column number that must lie in
// 1..n_cols and end at the terminator. Leading white space before the number is skipped, while
// trailing space, a decimal point, a suffix or hex digits make it fail. For example, " 2" gives
// index 1 and "2 " gives -1.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveCases,
    ::testing::Values(
        ResolveCase{"HeaderName", k_abc, "b", 1},
        ResolveCase{"CaseSensitive", k_abc, "B", -1},
        ResolveCase{"LeftmostDuplicate", {"a", "b", "a"}, "a", 0},
        ResolveCase{"NoTrimmingOfNames", k_abc, " a", -1},
        ResolveCase{"HeaderWithSpaces", {"x", " c "}, " c ", 1},
        ResolveCase{"HeaderNamedLikeNumberWins", {"2", "x"}, "2", 0},
        ResolveCase{"NumberWhenNoHeaderMatches", {"2", "x"}, "1", 0},
        ResolveCase{"LastColumnByNumber", k_abc, "3", 2},
        ResolveCase{"NumberBeyondColumns", k_abc, "4", -1},
        ResolveCase{"Zero", k_abc, "0", -1},
        ResolveCase{"LeadingPlus", k_abc, "+1", -1},
        ResolveCase{"LeadingMinus", k_abc, "-1", -1},
        ResolveCase{"LeadingZeros", k_seven, "007", 6},
        ResolveCase{"LeadingSpace", k_abc, " 2", 1},
        ResolveCase{"LeadingWhiteSpaceThenPlus", k_abc, "\t\n +2", 1},
        ResolveCase{"LeadingWhiteSpaceThenMinus", k_abc, " -2", -1},
        ResolveCase{"TrailingSpace", k_abc, "2 ", -1},
        ResolveCase{"Decimal", k_abc, "1.0", -1},
        ResolveCase{"Suffix", k_abc, "1x", -1},
        ResolveCase{"Hex", k_abc, "0x1", -1},
        ResolveCase{"OnlySpace", k_abc, " ", -1},
        ResolveCase{"TooLargeForLong", k_abc, "99999999999999999999999", -1},
        // 2^32 + 1 must not wrap to column 1.
        ResolveCase{"NotNarrowedBeforeCheck", k_abc, "4294967297", -1},
        ResolveCase{"EmptyNameNeverMatches", {"", "b"}, "", -1},
        ResolveCase{"NoColumns", {}, "1", -1}),
    [](const ::testing::TestParamInfo<ResolveCase> &info) { return std::string(info.param.name); });

// A null table or a null name resolves to -1.
TEST(ResolveCol, NullArguments) {
    HandTable t(k_abc, {});
    EXPECT_EQ(csv_resolve_col(nullptr, "a"), -1);
    EXPECT_EQ(csv_resolve_col(t.get(), nullptr), -1);
}

// Header texts are compared as NUL-terminated strings.
TEST(ResolveCol, HeaderWithNulComparesUpToIt) {
    // The header is built with an embedded NUL as "ab\0cd" of length 5. The comparison stops at
    // the NUL, so "ab" matches column 0.
    HandTable t({std::string("ab\0cd", 5), "x"}, {});
    EXPECT_EQ(csv_resolve_col(t.get(), "ab"), 0);
}

TEST(ResolveCol, LeavesErrnoAlone) {
    HandTable t(k_abc, {});
    // The errno value set before the call must still be there after a number too large to convert.
    errno = 1234;
    EXPECT_EQ(csv_resolve_col(t.get(), "99999999999999999999999"), -1);
    EXPECT_EQ(errno, 1234);
}

/* ---- column lists ------------------------------------------------------- */

struct ColListCase {
    const char *name;
    std::vector<std::string> headers;
    std::string list;
    // An empty expected list marks a case that must fail with error as the exact message.
    std::vector<int32_t> expected;  // empty: failure with `error`
    std::string error;
};

class ColListCases : public ::testing::TestWithParam<ColListCase> {};

TEST_P(ColListCases, Parses) {
    const ColListCase &c = GetParam();
    HandTable t(c.headers, {});
    // A non-null value that is never dereferenced: on failure the function must overwrite it with
    // null, as must n with 0. The stale message must be replaced by the case's own.
    int32_t *cols = reinterpret_cast<int32_t *>(0x1);
    int32_t n = -5;
    csv_set_error("stale");
    int rc = csv_parse_col_list(t.get(), c.list.c_str(), &cols, &n);
    if (c.expected.empty()) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(cols, nullptr);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(std::string(csv_last_error()), c.error);
    } else {
        ASSERT_EQ(rc, 0) << csv_last_error();
        ASSERT_NE(cols, nullptr);
        EXPECT_EQ(std::vector<int32_t>(cols, cols + n), c.expected);
        // A successful parse hands over an array that the caller frees with csv_free.
        csv_free(cols);
    }
}

// Items of 255 bytes are accepted, while 256 bytes fail with "column name too long", even when a
// header has that very text. The limit applies after trimming, so blanks around a 255-byte name
// still pass.
const std::string k_q255(255, 'q');
const std::string k_q256(256, 'q');

// The list is split at every comma with no quoting, so a header containing a comma can only be
// chosen by number. Space and tab are trimmed from both ends of each item, empty items are
// skipped, and a list left with none fails with "no columns selected". The first failing item ends
// the parse: "yy,zz" reports yy. An unknown item is quoted after trimming, so " zz\t" reports zz,
// while an untrimmed line feed stays in the message.
INSTANTIATE_TEST_SUITE_P(
    Table, ColListCases,
    ::testing::Values(
        ColListCase{"Single", k_abc, "b", {1}, ""},
        ColListCase{"RequestOrder", k_abc, "c,a,b", {2, 0, 1}, ""},
        ColListCase{"SpacesAndTabsTrimmed", {"a", "b"}, " b , \ta\t", {1, 0}, ""},
        ColListCase{"DuplicatesKept", {"a", "b"}, "a,a", {0, 0}, ""},
        ColListCase{"EmptyItemsIgnored", {"a", "b"}, "a,,b,", {0, 1}, ""},
        ColListCase{"LeadingComma", {"a", "b"}, ",b", {1}, ""},
        ColListCase{"BlanksBetweenCommas", {"a", "b"}, "a, \t ,b", {0, 1}, ""},
        ColListCase{"HeaderNamedLikeNumber", {"2", "x"}, "2", {0}, ""},
        ColListCase{"NumberWhenNoHeader", {"2", "x"}, "1", {0}, ""},
        ColListCase{"NamesAndNumbers", k_abc, "3, a ,2", {2, 0, 1}, ""},
        ColListCase{"InnerSpaceKept", {"x y", "z"}, " x y ", {0}, ""},
        // Only space and tab are trimmed; strtol then skips the line feed.
        ColListCase{"LineFeedNotTrimmed", {"a", "b"}, "\n2", {1}, ""},
        ColListCase{"HeaderWithCommaOnlyByNumber", {"a,b", "c"}, "1", {0}, ""},
        ColListCase{"NineItemsGrowTheList", {"a"}, "a,a,a,a,a,a,a,a,a",
                    {0, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
        ColListCase{"LongestName", {k_q255}, k_q255, {0}, ""},
        ColListCase{"LongestNameAfterTrimming", {k_q255}, " \t" + k_q255 + "\t ", {0}, ""},
        ColListCase{"Empty", k_abc, "", {}, "no columns selected"},
        ColListCase{"OnlySeparators", k_abc, " \t, ,\t,", {}, "no columns selected"},
        ColListCase{"UnknownName", k_abc, "a,zz", {}, "unknown column: zz"},
        ColListCase{"UnknownTrimmedInMessage", k_abc, " zz\t", {}, "unknown column: zz"},
        ColListCase{"FirstFailureWins", k_abc, "yy,zz", {}, "unknown column: yy"},
        ColListCase{"NumberBeyondColumns", k_abc, "4", {}, "unknown column: 4"},
        ColListCase{"Zero", k_abc, "0", {}, "unknown column: 0"},
        ColListCase{"Plus", k_abc, "+1", {}, "unknown column: +1"},
        ColListCase{"Minus", k_abc, "-1", {}, "unknown column: -1"},
        ColListCase{"Decimal", k_abc, "1.0", {}, "unknown column: 1.0"},
        ColListCase{"Suffix", k_abc, "1x", {}, "unknown column: 1x"},
        ColListCase{"CommaSplitsHeaderName", {"a,b", "c"}, "a,b", {}, "unknown column: a"},
        ColListCase{"NumberWithTrailingLineFeed", {"a", "b"}, "2\n", {}, "unknown column: 2\n"},
        ColListCase{"LongestNameUnknown", k_abc, k_q255, {}, "unknown column: " + k_q255},
        ColListCase{"NameTooLong", k_abc, k_q256, {}, "column name too long"},
        ColListCase{"NameTooLongEvenIfHeader", {k_q256}, k_q256, {}, "column name too long"},
        ColListCase{"TooLongCheckedAfterEarlierItems", k_abc, "a," + k_q256, {},
                    "column name too long"}),
    [](const ::testing::TestParamInfo<ColListCase> &info) { return std::string(info.param.name); });

// Past eight columns a list resolves names through an index of the header
// texts; the rules stay those of the one-name scan: a header's exact text
// first (the leftmost of equal ones), then the 1-based number.
const std::vector<std::string> k_wide = {"2",   "x",  "x",  "007", "",  "a b",
                                         " 3",  "10", "+1", "1x",  "\xC3\xA9", "k"};

// k_wide places headers that collide with numbers: "2" at index 0, two equal "x" texts, "007", an
// empty header, " 3", "10" at index 7, "+1", "1x" and a non-ASCII two-byte text.
struct WideListCase {
    const char *name;
    std::string list;
    std::vector<int32_t> expected;  // empty: failure with `error`
    std::string error;
};

// gtest prints a parameter with PrintTo in failure messages. Printing only the name keeps those
// messages short.
void PrintTo(const WideListCase &c, std::ostream *os) { *os << c.name; }

class WideListCases : public ::testing::TestWithParam<WideListCase> {};

TEST_P(WideListCases, SameRulesAsTheScan) {
    const WideListCase &c = GetParam();
    // The one row holds "r" in its first cell, and its other cells are padded empty.
    HandTable t(k_wide, {{"r"}});
    int32_t *cols = nullptr;
    int32_t n = 0;
    int rc = csv_parse_col_list(t.get(), c.list.c_str(), &cols, &n);
    if (c.expected.empty()) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(std::string(csv_last_error()), c.error);
        return;
    }
    ASSERT_EQ(rc, 0) << csv_last_error();
    std::vector<int32_t> got(cols, cols + n);
    csv_free(cols);
    EXPECT_EQ(got, c.expected);
    // Each item alone resolves as the scan of csv_resolve_col does.
    for (size_t k = 0; k < got.size(); ++k) {
        std::string item = c.list;
        size_t from = 0;
        // Item k is found by skipping k commas. The last item has no comma after it, so find gives
        // npos and substr takes the rest. These lists contain no blanks, so the raw piece equals
        // the trimmed item.
        for (size_t skip = 0; skip < k; ++skip) from = item.find(',', from) + 1;
        item = item.substr(from, item.find(',', from) - from);
        EXPECT_EQ(csv_resolve_col(t.get(), item.c_str()), got[k]) << item;
    }
}

// "3" matches no header exactly (" 3" differs), so it is read as a number and gives index 2. "10"
// matches the header at index 7 before column ten is considered. "7" misses "007" and gives index
// 6. "12" is the last column, index 11, and "13" lies past it.
INSTANTIATE_TEST_SUITE_P(
    Table, WideListCases,
    ::testing::Values(
        WideListCase{"HeaderNamedLikeNumberWins", "2", {0}, ""},
        WideListCase{"NumberWhenNoSuchHeader", "1", {0}, ""},
        WideListCase{"LeftmostOfEqualHeaders", "x", {1}, ""},
        WideListCase{"LeadingZerosAsHeader", "007", {3}, ""},
        WideListCase{"NumberSeven", "7", {6}, ""},
        WideListCase{"InnerSpace", "a b", {5}, ""},
        WideListCase{"HeaderWithSpaceIsNotTheNumber", "3", {2}, ""},
        WideListCase{"HeaderTenBeforeColumnTen", "10", {7}, ""},
        WideListCase{"SignedHeader", "+1", {8}, ""},
        WideListCase{"SuffixHeader", "1x", {9}, ""},
        WideListCase{"NonAsciiHeader", "\xC3\xA9", {10}, ""},
        WideListCase{"LastByNumber", "12", {11}, ""},
        WideListCase{"OrderAndRepeats", "k,2,x,x,12,1", {11, 0, 1, 1, 11, 0}, ""},
        WideListCase{"PastLastColumn", "13", {}, "unknown column: 13"},
        WideListCase{"Zero", "0", {}, "unknown column: 0"},
        WideListCase{"SignedNumber", "-1", {}, "unknown column: -1"},
        WideListCase{"CaseMatters", "K", {}, "unknown column: K"},
        WideListCase{"UnknownAfterKnown", "x,y", {}, "unknown column: y"}),
    [](const ::testing::TestParamInfo<WideListCase> &info) { return std::string(info.param.name); });

// Every header of a wide table with many equal and many distinct texts is
// found at its leftmost column.
TEST(ColList, WideTableResolvesEveryHeader) {
    // The headers h0 to h999 are repeated three times. Each item must resolve to i % 1000, the
    // first of its three equal texts. For example, item 2500, "h500", gives column 500.
    std::vector<std::string> headers;
    for (int i = 0; i < 3000; ++i) headers.push_back("h" + std::to_string(i % 1000));
    HandTable t(headers, {});
    std::string list;
    for (int i = 0; i < 3000; ++i) list += (i ? "," : "") + headers[i];
    int32_t *cols = nullptr;
    int32_t n = 0;
    ASSERT_EQ(csv_parse_col_list(t.get(), list.c_str(), &cols, &n), 0);
    ASSERT_EQ(n, 3000);
    for (int i = 0; i < 3000; ++i) EXPECT_EQ(cols[i], i % 1000);
    csv_free(cols);
}

// Null arguments fail with -1 but, unlike a bad list, leave both outputs and the last error
// exactly as they were.
TEST(ColList, NullArgumentsFailWithoutMessageOrOutput) {
    HandTable t(k_abc, {});
    int32_t *cols = reinterpret_cast<int32_t *>(0x1);
    int32_t n = -5;
    csv_set_error("before");
    EXPECT_EQ(csv_parse_col_list(nullptr, "a", &cols, &n), -1);
    EXPECT_EQ(csv_parse_col_list(t.get(), nullptr, &cols, &n), -1);
    EXPECT_EQ(csv_parse_col_list(t.get(), "a", nullptr, &n), -1);
    EXPECT_EQ(csv_parse_col_list(t.get(), "a", &cols, nullptr), -1);
    EXPECT_EQ(cols, reinterpret_cast<int32_t *>(0x1));
    EXPECT_EQ(n, -5);
    EXPECT_STREQ(csv_last_error(), "before");
}

// Builds "b,b,...,b" with the given number of items, each resolving to index 1 in k_abc. Zero
// items give an empty list.
std::string repeated_list(int items) {
    std::string s;
    for (int k = 0; k < items; ++k) s += k ? ",b" : "b";
    return s;
}

// The list starts at 8 entries and doubles: 8 items take one allocation,
// 9 take two, 17 take three.
TEST(ColList, GrowsByDoublingFromEight) {
    HandTable t(k_abc, {});
    // 33 items take four allocations, as the capacity goes 8, 16, 32 and then 64.
    const std::vector<std::pair<int, int64_t>> steps = {{1, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}, {33, 4}};
    for (auto [items, allocations] : steps) {
        int32_t *cols = nullptr;
        int32_t n = 0;
        // The counter is reset, and the next call's result is the number of allocations this parse
        // made.
        csv_alloc_fail_after(-1);
        ASSERT_EQ(csv_parse_col_list(t.get(), repeated_list(items).c_str(), &cols, &n), 0);
        EXPECT_EQ(csv_alloc_fail_after(-1), allocations) << items << " items";
        EXPECT_EQ(n, items);
        for (int k = 0; k < n; ++k) EXPECT_EQ(cols[k], 1);
        csv_free(cols);
    }
}

TEST(ColList, AllocationFailuresReportOutOfMemory) {
    HandTable t(k_abc, {});
    // Seventeen items need three allocations, so allowing 0, 1 or 2 makes the first, second or
    // third one fail. Each failure must leave null and 0 in the outputs and report "out of
    // memory".
    for (int allowed : {0, 1, 2}) {
        int32_t *cols = reinterpret_cast<int32_t *>(0x1);
        int32_t n = -5;
        csv_alloc_fail_after(allowed);
        int rc = csv_parse_col_list(t.get(), repeated_list(17).c_str(), &cols, &n);
        csv_alloc_fail_after(-1);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(cols, nullptr);
        EXPECT_EQ(n, 0);
        EXPECT_STREQ(csv_last_error(), "out of memory");
    }
}

/* ---- numeric cells ------------------------------------------------------ */

enum class Num { No, Value, PosInf, NegInf, NaN };

struct NumericCase {
    const char *name;
    std::string text;
    Num kind;
    // Compared only for Num::Value. The other kinds check the verdict and the class of the value.
    double value;
};

class NumericCases : public ::testing::TestWithParam<NumericCase> {};

TEST_P(NumericCases, Classifies) {
    const NumericCase &c = GetParam();
    // Pre-set so that a "no" verdict can show that the output was left untouched.
    double v = 123.25;
    int r = csv_is_numeric_field(c.text.data(), c.text.size(), &v);
    switch (c.kind) {
        case Num::No:
            EXPECT_EQ(r, 0);
            EXPECT_EQ(v, 123.25);  // untouched
            break;
        case Num::Value:
            EXPECT_EQ(r, 1);
            EXPECT_EQ(v, c.value);
            // The sign is checked separately because -0.0 == 0.0 holds for ==.
            EXPECT_EQ(signbit(v), signbit(c.value));
            break;
        case Num::PosInf:
            EXPECT_EQ(r, 1);
            EXPECT_TRUE(isinf(v) && v > 0);
            break;
        case Num::NegInf:
            EXPECT_EQ(r, 1);
            EXPECT_TRUE(isinf(v) && v < 0);
            break;
        case Num::NaN:
            EXPECT_EQ(r, 1);
            EXPECT_TRUE(isnan(v));
            break;
    }
    // Passing no output must not change the verdict.
    EXPECT_EQ(csv_is_numeric_field(c.text.data(), c.text.size(), nullptr), r);
}

// The 127-digit text is accepted and the 128-digit one rejected. The limit counts only the text
// left after trimming, so three extra blanks around 127 digits still pass.
const std::string k_127_digits = "1" + std::string(126, '0');
const std::string k_128_digits = "1" + std::string(127, '0');

// A cell is accepted when strtod converts its trimmed text completely. That includes hex, hex
// floats, inf, NaN with a payload, overflow to infinity and underflow to zero. Only space and tab
// are trimmed from the end, while strtod skips any leading white space, so "\r12" passes and
// "12\r" fails. An embedded NUL ends the text: "12\0abc" reads as 12. BeyondTwoTo53 is 2^53 + 1,
// which lies halfway between 2^53 and 2^53 + 2 and rounds to the even 2^53.
INSTANTIATE_TEST_SUITE_P(
    Table, NumericCases,
    ::testing::Values(
        NumericCase{"Integer", "42", Num::Value, 42},
        NumericCase{"NegativeDecimal", "-3.5", Num::Value, -3.5},
        NumericCase{"Plus", "+7", Num::Value, 7},
        NumericCase{"NoIntegerPart", ".5", Num::Value, 0.5},
        NumericCase{"NoFraction", "5.", Num::Value, 5},
        NumericCase{"Exponent", "1e3", Num::Value, 1000},
        NumericCase{"SpacesAround", "  12  ", Num::Value, 12},
        NumericCase{"LeadingTab", "\t12", Num::Value, 12},
        NumericCase{"LeadingCarriageReturn", "\r12", Num::Value, 12},
        NumericCase{"LeadingNewlineVtabFormFeed", "\n\v\f12", Num::Value, 12},
        NumericCase{"Hex", "0x1A", Num::Value, 26},
        NumericCase{"HexFloat", "0x1.8p1", Num::Value, 3},
        NumericCase{"Inf", "inf", Num::PosInf, 0},
        NumericCase{"NegInfinity", "-Infinity", Num::NegInf, 0},
        NumericCase{"NaN", "NaN", Num::NaN, 0},
        NumericCase{"NaNWithChars", "nan(123)", Num::NaN, 0},
        NumericCase{"Overflow", "1e999", Num::PosInf, 0},
        NumericCase{"Underflow", "1e-999", Num::Value, 0},
        NumericCase{"NegativeZero", "-0", Num::Value, -0.0},
        NumericCase{"NegativeZeroDecimal", "-0.000", Num::Value, -0.0},
        NumericCase{"LeadingZeros", "007.50", Num::Value, 7.5},
        NumericCase{"SignedExponent", "-1.5E+2", Num::Value, -150},
        NumericCase{"NegativeExponent", "25e-2", Num::Value, 0.25},
        NumericCase{"PointThenExponent", "5.e3", Num::Value, 5000},
        NumericCase{"PlusPoint", "+.5", Num::Value, 0.5},
        NumericCase{"TenthIsRounded", "0.1", Num::Value, 0.1},
        NumericCase{"BeyondTwoTo53", "9007199254740993", Num::Value, 9007199254740992.0},
        NumericCase{"ManyDigits", "123456789012345678901234567890", Num::Value,
                    123456789012345678901234567890.0},
        NumericCase{"LargeExponentFromFraction", "1.5e300", Num::Value, 1.5e300},
        NumericCase{"NulEndsText", std::string("12\0abc", 6), Num::Value, 12},
        NumericCase{"NulFirst", std::string("\0" "12", 3), Num::No, 0},
        NumericCase{"Digits127", k_127_digits, Num::Value, 1e126},
        NumericCase{"Digits127WithSpaces", "  " + k_127_digits + "\t", Num::Value, 1e126},
        NumericCase{"Digits128", k_128_digits, Num::No, 0},
        NumericCase{"Digits128WithSpaces", " " + k_128_digits + " ", Num::No, 0},
        NumericCase{"Empty", "", Num::No, 0},
        NumericCase{"OneSpace", " ", Num::No, 0},
        NumericCase{"SpacesAndTabs", " \t \t", Num::No, 0},
        NumericCase{"PlusAlone", "+", Num::No, 0},
        NumericCase{"MinusAlone", "-", Num::No, 0},
        NumericCase{"PointAlone", ".", Num::No, 0},
        NumericCase{"PlusAloneWithSpaces", " + ", Num::No, 0},
        NumericCase{"SignAndPoint", "-.", Num::No, 0},
        NumericCase{"ExponentWithoutDigits", "1e", Num::No, 0},
        NumericCase{"ExponentSignWithoutDigits", "1e+", Num::No, 0},
        NumericCase{"HexWithoutDigits", "0x", Num::No, 0},
        NumericCase{"GroupSeparator", "1,000", Num::No, 0},
        NumericCase{"TrailingLetters", "12abc", Num::No, 0},
        NumericCase{"InnerSpace", "1 2", Num::No, 0},
        NumericCase{"TrailingCarriageReturn", "12\r", Num::No, 0},
        NumericCase{"TwoPoints", "1..2", Num::No, 0},
        NumericCase{"TwoSigns", "--1", Num::No, 0},
        NumericCase{"ExponentOnly", "e5", Num::No, 0},
        NumericCase{"FractionalExponent", "1e5.5", Num::No, 0},
        NumericCase{"Currency", "$5", Num::No, 0}),
    [](const ::testing::TestParamInfo<NumericCase> &info) { return std::string(info.param.name); });

// A null text is not numeric, and the output keeps its earlier value.
TEST(Numeric, NullTextIsNotNumeric) {
    double v = 1.5;
    EXPECT_EQ(csv_is_numeric_field(nullptr, 3, &v), 0);
    EXPECT_EQ(v, 1.5);
}

// Only `length` bytes belong to the cell; what follows is not read.
TEST(Numeric, ReadsOnlyTheGivenLength) {
    const char text[] = "12345";
    double v = 0;
    ASSERT_EQ(csv_is_numeric_field(text, 2, &v), 1);
    EXPECT_EQ(v, 12);
    // The array has no terminator, so the conversion must stop after the three given bytes.
    const char unterminated[3] = {'1', '.', '5'};
    ASSERT_EQ(csv_is_numeric_field(unterminated, 3, &v), 1);
    EXPECT_EQ(v, 1.5);
}

// What the numeric test must give: the trimmed text converted whole by
// strtod, for the verdict and for every bit of the value.
int reference_numeric(const std::string &cell, double *out) {
    // Trims space and tab from both ends and rejects an all-blank text or more than 127 remaining
    // bytes. strtod must then consume every remaining byte. s comes from substr, so an embedded
    // NUL stops strtod with *end at that NUL, which counts as complete, just as for "12\0abc".
    size_t b = 0, e = cell.size();
    while (b < e && (cell[b] == ' ' || cell[b] == '\t')) ++b;
    if (b == e) return 0;
    while (e > b && (cell[e - 1] == ' ' || cell[e - 1] == '\t')) --e;
    if (e - b > 127) return 0;
    std::string s = cell.substr(b, e - b);
    if (s == "+" || s == "-" || s == ".") return 0;
    char *end = nullptr;
    double v = strtod(s.c_str(), &end);
    if (end == s.c_str() || *end != '\0') return 0;
    *out = v;
    return 1;
}

// Decimal texts of every shape the fast conversion might take, and some
// just outside it.
std::string random_decimal(std::mt19937 &rng, char point) {
    // Builds a random decimal: an optional sign, leading zeros, up to 20 digits, an optional point
    // with up to 20 digits and trailing zeros, and an optional exponent of 1 to 3 digits. Some
    // texts get one stray byte or surrounding blanks so they fall outside the valid shape. The
    // result may be empty or a bare sign.
    std::string s;
    switch (rng() % 4) {
        case 0: s += '-'; break;
        case 1: s += '+'; break;
        default: break;
    }
    auto digits = [&](size_t n) {
        for (size_t k = 0; k < n; ++k) s += static_cast<char>('0' + rng() % 10);
    };
    if (rng() % 5 == 0) s.append(rng() % 4, '0');
    digits(rng() % 21);
    if (rng() % 2) {
        s += point;
        digits(rng() % 21);
        if (rng() % 4 == 0) s.append(rng() % 6, '0');
    }
    if (rng() % 3 == 0) {
        s += (rng() % 2) ? 'e' : 'E';
        if (rng() % 2) s += (rng() % 2) ? '-' : '+';
        digits(1 + rng() % 3);
    }
    // A position among the s.size() + 1 gaps gets one of the eight bytes of the string: x, space,
    // point, e, plus, minus, comma or tab.
    if (rng() % 10 == 0) s.insert(rng() % (s.size() + 1), 1, "x .e+-,\t"[rng() % 8]);
    if (rng() % 8 == 0) s = " " + s + "\t";
    return s;
}

// Short exact decimals near the limits: 2^53, 10^22, 19 digits.
std::vector<std::string> edge_decimals() {
    return {"9007199254740992",     "9007199254740993",  "-9007199254740992",
            "9007199254740991.5",   "1e22",              "1e23",
            "1e-22",                "1e-23",             "9999999999999999999",
            "10000000000000000000", "0.0000000000000000000001",
            "123456789012345.6789", "4.9e-324",          "2.2250738585072014e-308",
            "1.7976931348623157e308", "0e0",             "-0e-5",
            "0000000000000000000000000001", "1.0000000000000000000",
            "8.98846567431158e307", "3.0e-0",            "7e+0022"};
}

void expect_same_as_reference(const std::string &s) {
    // Compares the verdict and, when accepted, every bit through memcmp, so -0.0 against 0.0
    // counts as a difference.
    double want = 0, got = 0;
    int rw = reference_numeric(s, &want);
    int rg = csv_is_numeric_field(s.data(), s.size(), &got);
    ASSERT_EQ(rg, rw) << "text [" << s << "]";
    if (rw) ASSERT_EQ(memcmp(&want, &got, sizeof want), 0) << "text [" << s << "] " << want << " vs " << got;
}

class NumericRounding : public ::testing::TestWithParam<int> {};

// strtod rounds in the current rounding mode, so the function must match it in each mode. For
// example, 0.1 is not exact and becomes adjacent doubles under upward and downward rounding.
TEST_P(NumericRounding, BitIdenticalToStrtod) {
    const int mode = GetParam();
    // fesetround returns 0 when the mode was set.
    ASSERT_EQ(fesetround(mode), 0);
    std::mt19937 rng(4242 + mode);
    for (const std::string &s : edge_decimals()) expect_same_as_reference(s);
    for (int iter = 0; iter < 200000; ++iter) expect_same_as_reference(random_decimal(rng, '.'));
    // The default mode is restored so that later tests run under round-to-nearest.
    fesetround(FE_TONEAREST);
}

INSTANTIATE_TEST_SUITE_P(Modes, NumericRounding,
                         ::testing::Values(FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO),
                         [](const ::testing::TestParamInfo<int> &info) {
                             switch (info.param) {
                                 case FE_TONEAREST: return std::string("ToNearest");
                                 case FE_UPWARD: return std::string("Upward");
                                 case FE_DOWNWARD: return std::string("Downward");
                                 default: return std::string("TowardZero");
                             }
                         });

// A locale whose decimal point is a comma, or "" when the machine has none.
std::string comma_locale() {
    // Each name is tried as a numeric locale. The first one whose radix character is a comma is
    // returned, and every locale object created is freed.
    static const char *const names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8",
                                        "fr_FR.utf8",  "nl_NL.UTF-8", "es_ES.UTF-8",
                                        "it_IT.UTF-8", "ru_RU.UTF-8", "pt_BR.UTF-8",
                                        "de_DE",       "fr_FR"};
    for (const char *name : names) {
        locale_t loc = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0));
        if (loc == static_cast<locale_t>(0)) continue;
        bool comma = strcmp(nl_langinfo_l(RADIXCHAR, loc), ",") == 0;
        freelocale(loc);
        if (comma) return name;
    }
    return "";
}

void expect_comma_locale_behaviour() {
    // Under a comma locale, "3,5" is 3.5 and "3.5" is rejected with the output untouched. Integers
    // and exponents are unaffected. The random texts, built with either point character, must then
    // agree with strtod, which reads the same locale.
    double v = 0;
    EXPECT_EQ(csv_is_numeric_field("3,5", 3, &v), 1);
    EXPECT_EQ(v, 3.5);
    EXPECT_EQ(csv_is_numeric_field("-0,25", 5, &v), 1);
    EXPECT_EQ(v, -0.25);
    v = 9;
    EXPECT_EQ(csv_is_numeric_field("3.5", 3, &v), 0);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(csv_is_numeric_field("12", 2, &v), 1);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(csv_is_numeric_field("1e3", 3, &v), 1);
    EXPECT_EQ(v, 1000);
    std::mt19937 rng(99);
    for (int iter = 0; iter < 50000; ++iter) {
        expect_same_as_reference(random_decimal(rng, ','));
        expect_same_as_reference(random_decimal(rng, '.'));
    }
}

// The locale of the calling thread decides, as it does for strtod.
TEST(NumericLocale, ThreadLocaleWithCommaDecimalPoint) {
    // uselocale changes only the calling thread's locale. The old locale is kept so it can be
    // restored, after which "." works again and "3,5" fails.
    std::string name = comma_locale();
    if (name.empty()) GTEST_SKIP() << "no locale with a comma decimal point on this machine";
    locale_t loc = newlocale(LC_NUMERIC_MASK, name.c_str(), static_cast<locale_t>(0));
    ASSERT_NE(loc, static_cast<locale_t>(0));
    locale_t old = uselocale(loc);
    expect_comma_locale_behaviour();
    uselocale(old);
    freelocale(loc);
    double v = 0;
    EXPECT_EQ(csv_is_numeric_field("3.5", 3, &v), 1);
    EXPECT_EQ(v, 3.5);
    EXPECT_EQ(csv_is_numeric_field("3,5", 3, &v), 0);
}

// A host may change the process locale between calls.
TEST(NumericLocale, ProcessLocaleChangedBetweenCalls) {
    std::string name = comma_locale();
    if (name.empty()) GTEST_SKIP() << "no locale with a comma decimal point on this machine";
    // The returned text is copied because the next setlocale call may overwrite it.
    std::string before = setlocale(LC_NUMERIC, nullptr);
    double v = 0;
    // This first call runs under the original locale before the change, so a decimal point
    // remembered from an earlier call would make the comma checks below fail.
    EXPECT_EQ(csv_is_numeric_field("2.5", 3, &v), 1);
    ASSERT_NE(setlocale(LC_NUMERIC, name.c_str()), nullptr);
    expect_comma_locale_behaviour();
    setlocale(LC_NUMERIC, before.c_str());
    EXPECT_EQ(csv_is_numeric_field("2.5", 3, &v), 1);
    EXPECT_EQ(v, 2.5);
}

struct ColNumericCase {
    const char *name;
    std::vector<std::string> column;
    int32_t expected;
};

class ColNumericCases : public ::testing::TestWithParam<ColNumericCase> {};

TEST_P(ColNumericCases, Decides) {
    const ColNumericCase &c = GetParam();
    // Each value goes in column 1 of a two-column table, beside a text label in column 0.
    std::vector<std::vector<std::string>> rows;
    for (const std::string &s : c.column) rows.push_back({"x", s});
    HandTable t({"label", "value"}, rows);
    EXPECT_EQ(csv_col_is_numeric(t.get(), 1), c.expected);
}

// A column is numeric when every non-empty cell passes the numeric test and at least one cell is
// non-empty. An empty cell is the zero-length cell and is skipped, but a single space is a
// one-byte cell that fails the test. A column with no rows is not numeric.
INSTANTIATE_TEST_SUITE_P(
    Table, ColNumericCases,
    ::testing::Values(
        ColNumericCase{"NumbersAndEmpty", {"1", "", "2.5"}, 1},
        ColNumericCase{"OneSpaceIsNotEmpty", {"1", " "}, 0},
        ColNumericCase{"OnlyEmpty", {"", "", ""}, 0},
        ColNumericCase{"LeadingEmpty", {"", "-4"}, 1},
        ColNumericCase{"TextFirst", {"abc", "1"}, 0},
        ColNumericCase{"TextLast", {"1", "2", "n/a"}, 0},
        ColNumericCase{"SpecialForms", {"inf", "0x10", " 3 "}, 1},
        ColNumericCase{"NoRows", {}, 0}),
    [](const ::testing::TestParamInfo<ColNumericCase> &info) { return std::string(info.param.name); });

// Column 0 holds "1" and so is numeric. An index below 0 or at n_cols or beyond, and a null table,
// give 0.
TEST(ColNumeric, OutOfRangeArguments) {
    HandTable t({"a", "b"}, {{"1", "2"}});
    EXPECT_EQ(csv_col_is_numeric(t.get(), 0), 1);
    EXPECT_EQ(csv_col_is_numeric(t.get(), -1), 0);
    EXPECT_EQ(csv_col_is_numeric(t.get(), 2), 0);
    EXPECT_EQ(csv_col_is_numeric(nullptr, 0), 0);
}

/* ---- substring test ----------------------------------------------------- */

struct SubstrCase {
    const char *name;
    std::string cell;
    std::string query;
    // Any nonzero flag selects the ASCII case-insensitive comparison.
    int32_t flag;
    int expected;
};

class SubstrCases : public ::testing::TestWithParam<SubstrCase> {};

TEST_P(SubstrCases, Matches) {
    const SubstrCase &c = GetParam();
    EXPECT_EQ(csv_substr(c.cell.c_str(), c.cell.size(), c.query.c_str(), c.flag), c.expected);
}

// A five-byte cell with a NUL at index 1. The case-sensitive test reads the cell only up to the
// NUL and misses "abc", while the case-insensitive test scans all five bytes and finds "ABC". "xa"
// cannot match across the NUL, because NUL differs from 'a'.
const std::string k_nul_abc("x\0abc", 5);

// Only A to Z fold to a to z. Non-ASCII bytes are not folded, nor are '[' against '{' and '@'
// against '`', which also differ by 0x20. An empty query matches every cell, an empty one
// included.
INSTANTIATE_TEST_SUITE_P(
    Table, SubstrCases,
    ::testing::Values(
        SubstrCase{"EmptyQueryEmptyCell", "", "", 0, 1},
        SubstrCase{"EmptyQueryEmptyCellNoCase", "", "", 1, 1},
        SubstrCase{"EmptyQueryAnyCell", "abc", "", 0, 1},
        SubstrCase{"QueryNeverInEmptyCell", "", "a", 0, 0},
        SubstrCase{"QueryNeverInEmptyCellNoCase", "", "a", 1, 0},
        SubstrCase{"CaseSensitiveMismatch", "A", "a", 0, 0},
        SubstrCase{"NoCaseMatch", "A", "a", 1, 1},
        SubstrCase{"AnyNonZeroFlag", "Abc", "aBC", -7, 1},
        SubstrCase{"Middle", "hello world", "lo w", 0, 1},
        SubstrCase{"MiddleNoCase", "Hello World", "LO w", 1, 1},
        SubstrCase{"Absent", "hello", "xyz", 0, 0},
        SubstrCase{"AbsentNoCase", "hello", "xyz", 1, 0},
        SubstrCase{"QueryLonger", "abc", "abcd", 0, 0},
        SubstrCase{"QueryLongerNoCase", "abc", "ABCD", 1, 0},
        SubstrCase{"WholeCell", "abc", "abc", 0, 1},
        SubstrCase{"WholeCellNoCase", "ABC", "abc", 1, 1},
        SubstrCase{"AtEndNoCase", "xxaBC", "Abc", 1, 1},
        SubstrCase{"RepeatedFirstByte", "aaaab", "aab", 0, 1},
        SubstrCase{"RepeatedFirstByteNoCase", "AaAaB", "aab", 1, 1},
        SubstrCase{"UpperCandidateFailsLowerMatches", "xAyaz", "AZ", 1, 1},
        SubstrCase{"NonLetterFirstByte", "a-b-C", "-c", 1, 1},
        SubstrCase{"NonAsciiNotFolded", "\xC3\xA9", "\xC3\x89", 1, 0},
        SubstrCase{"NonAsciiExact", "caf\xC3\xA9!", "\xC3\xA9", 1, 1},
        SubstrCase{"BracketIsNotBrace", "{", "[", 1, 0},
        SubstrCase{"AtIsNotBacktick", "`", "@", 1, 0},
        SubstrCase{"NulThenQueryCaseSensitive", k_nul_abc, "abc", 0, 0},
        SubstrCase{"NulThenQueryNoCase", k_nul_abc, "ABC", 1, 1},
        SubstrCase{"QuerySpanningNul", k_nul_abc, "xa", 1, 0}),
    [](const ::testing::TestParamInfo<SubstrCase> &info) { return std::string(info.param.name); });

// A null cell or a null query gives 0, even with an empty query.
TEST(Substr, NullArguments) {
    EXPECT_EQ(csv_substr(nullptr, 0, "", 0), 0);
    EXPECT_EQ(csv_substr("abc", 3, nullptr, 1), 0);
}

// The case-insensitive window covers exactly `length` bytes.
TEST(Substr, NoCaseScanStopsAtLength) {
    // With length 5, "DEF" would need byte index 5, which is outside the window. "DE" fits at
    // indices 3 and 4.
    const char text[] = "abcdef";
    EXPECT_EQ(csv_substr(text, 6, "DEF", 1), 1);
    EXPECT_EQ(csv_substr(text, 5, "DEF", 1), 0);
    EXPECT_EQ(csv_substr(text, 5, "DE", 1), 1);
}

int reference_nocase(const std::string &cell, const std::string &q) {
    // Folds only A to Z by adding 0x20, then tries every start at which the query fits within the
    // length, comparing every byte, NUL included.
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 0x20 : c; };
    if (q.empty()) return 1;
    if (cell.size() < q.size()) return 0;
    for (size_t s = 0; s + q.size() <= cell.size(); ++s) {
        size_t k = 0;
        while (k < q.size() && fold(cell[s + k]) == fold(q[k])) ++k;
        if (k == q.size()) return 1;
    }
    return 0;
}

TEST(Substr, RandomNoCaseMatchesWindowScan) {
    std::mt19937 rng(31337);
    // The array has no terminator, so sizeof counts only its 13 listed bytes. A NUL in the query
    // is replaced by 'a' because the query is read as a NUL-terminated string.
    const char alphabet[] = {'a', 'A', 'b', 'B', 'z', 'Z', '@', '`', '[', '{', '\0', '\xC3', '\xE9'};
    for (int iter = 0; iter < 50000; ++iter) {
        std::string cell, q;
        size_t n = rng() % 40, m = 1 + rng() % 4;
        for (size_t k = 0; k < n; ++k) cell += alphabet[rng() % sizeof alphabet];
        for (size_t k = 0; k < m; ++k) {
            char c = alphabet[rng() % sizeof alphabet];
            q += c == '\0' ? 'a' : c;
        }
        ASSERT_EQ(csv_substr(cell.c_str(), cell.size(), q.c_str(), 1), reference_nocase(cell, q))
            << "cell " << hex(cell) << " query " << hex(q);
    }
}


// Byte-exact reference: the cell read as a NUL-terminated string (at most
// `length` bytes), every start tried.
int reference_exact(const std::string &cell, const std::string &q) {
    // The length check uses the full cell before it is cut at its first NUL. The shorter text then
    // decides which starts are tried.
    if (q.empty()) return 1;
    if (cell.size() < q.size()) return 0;
    const std::string text = cell.substr(0, strlen(cell.c_str()));
    for (size_t s = 0; s + q.size() <= text.size(); ++s)
        if (text.compare(s, q.size(), q) == 0) return 1;
    return 0;
}

int reference(const std::string &cell, const std::string &q, int32_t ci) {
    // Picks the reference for the mode: folded comparison over every byte, or exact comparison up
    // to the first NUL.
    return ci ? reference_nocase(cell, q) : reference_exact(cell, q);
}

// Random cells and queries over small alphabets, so that queries often
// occur, almost occur or repeat themselves. Each is tested through the
// library's test, the two-way scan alone, and the reference, in both modes.
struct SubstrRandom {
    const char *name;
    std::string alphabet;
    // Bounds on the random cell and query lengths. The cell may be empty, and the query has at
    // least one byte.
    size_t max_cell;
    size_t max_query;
    int iterations;
};

void PrintTo(const SubstrRandom &c, std::ostream *os) { *os << c.name; }

class SubstrAgainstReference : public ::testing::TestWithParam<SubstrRandom> {};

TEST_P(SubstrAgainstReference, BothScansAgree) {
    const SubstrRandom &c = GetParam();
    // A fixed seed makes every run draw the same inputs.
    std::mt19937 rng(4242);
    auto pick = [&] { return c.alphabet[rng() % c.alphabet.size()]; };
    for (int iter = 0; iter < c.iterations; ++iter) {
        std::string cell(rng() % (c.max_cell + 1), 'a');
        for (char &ch : cell) ch = pick();
        std::string q;
        const size_t m = 1 + rng() % c.max_query;
        switch (rng() % 4) {
        // A piece of the cell, so a match exists. Flipping bit 0x20 on letters makes the
        // case-sensitive mode miss where the folded one still finds. A cell shorter than the query
        // falls through to the next shape.
        case 0:  // a piece of the cell, maybe with its case changed
            if (cell.size() >= m) {
                q = cell.substr(rng() % (cell.size() - m + 1), m);
                for (char &ch : q)
                    if (rng() % 3 == 0 && isalpha(static_cast<unsigned char>(ch))) ch ^= 0x20;
                break;
            }
            [[fallthrough]];
        // A run of the first alphabet byte ended by the second, the shape that makes scans retry
        // from each start.
        case 1:  // a run of one byte ended by another
            q = std::string(m - 1, c.alphabet[0]) + c.alphabet[1];
            break;
        case 2:  // a short pattern repeated
        {
            std::string unit(1 + rng() % 3, 'a');
            for (char &ch : unit) ch = pick();
            while (q.size() < m) q += unit;
            q.resize(m);
            // Half the time, the repeated pattern's last byte is replaced so the query almost
            // occurs.
            if (rng() % 2) q.back() = pick();
            break;
        }
        default:
            q.resize(m);
            for (char &ch : q) ch = pick();
        }
        for (char &ch : q)
            if (ch == '\0') ch = 'a';  // a query ends at its NUL
        // Both modes are checked, first through csv_substr and then through csv_substr_steps with
        // 1 in its fifth argument, which the failure message labels the two-way scan alone. The
        // step count is not checked here.
        for (int32_t ci : {0, 1}) {
            const int want = reference(cell, q, ci);
            ASSERT_EQ(csv_substr(cell.data(), cell.size(), q.c_str(), ci), want)
                << "cell " << hex(cell) << " query " << hex(q) << " ci " << ci;
            uint64_t steps = 0;
            ASSERT_EQ(csv_substr_steps(cell.data(), cell.size(), q.c_str(), ci, 1, &steps), want)
                << "two-way only; cell " << hex(cell) << " query " << hex(q) << " ci " << ci;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, SubstrAgainstReference,
    ::testing::Values(
        SubstrRandom{"TwoLetters", "ab", 40, 8, 40000},
        SubstrRandom{"TwoLettersBothCases", "aAbB", 40, 8, 40000},
        SubstrRandom{"FoldNeighbours", std::string("aA@`[{zZ\xC3\xE9") + '\0', 40, 6, 40000},
        SubstrRandom{"ThreeLettersLongQueries", "abc", 300, 40, 4000},
        SubstrRandom{"MostlyOneLetter", "aaaaaaab", 2000, 120, 2000}),
    [](const ::testing::TestParamInfo<SubstrRandom> &info) { return std::string(info.param.name); });

// Every cut of a few texts that stress the factorisation: each query
// against cells where it sits at each position, or falls one byte short.
TEST(Substr, EveryPlacementOfPeriodicQueries) {
    const char *queries[] = {"abaabaab", "aaaab", "abababac", "baaaa", "AbAbA", "zzzz", "ab", "a"};
    for (const char *query : queries) {
        const std::string q(query);
        // The cell is a prefix of the fill, at bytes long, and the query sits between two copies
        // of it. The miss text drops the query's last byte, yet may still contain the query. For
        // example, query "a" with fill "a" and at 1 gives "aa", so expected values come from the
        // reference.
        for (size_t at = 0; at < 12; ++at) {
            for (const std::string &fill : {std::string("a"), std::string("ab"), std::string("b")}) {
                std::string cell;
                while (cell.size() < at) cell += fill;
                cell.resize(at);
                std::string hit = cell + q + cell;
                std::string miss = cell + q.substr(0, q.size() - 1) + cell;
                for (int32_t ci : {0, 1}) {
                    // Both settings of the fifth argument are tried, so each result is checked
                    // with and without the setting the other test labels two-way only.
                    for (int32_t only : {0, 1}) {
                        uint64_t steps = 0;
                        EXPECT_EQ(csv_substr_steps(hit.data(), hit.size(), query, ci, only, &steps),
                                  reference(hit, q, ci))
                            << hit << " / " << q << " ci " << ci << " only " << only;
                        EXPECT_EQ(csv_substr_steps(miss.data(), miss.size(), query, ci, only, &steps),
                                  reference(miss, q, ci))
                            << miss << " / " << q << " ci " << ci << " only " << only;
                    }
                }
            }
        }
    }
}

// The inputs that made the old tests quadratic: a long run of `a` against
// a query of `a` ended by `b` (absent), and the same with the query at the
// very end (present). The work stays within a few steps per byte of the
// cell and the query, whatever their lengths; the old tests took about
// cell length x query length steps (3 x 10^10 for the first).
struct LongRun {
    const char *name;
    size_t cell;
    // cell is the cell length. run is the number of 'a' bytes before the query's final 'b'.
    size_t run;
};

void PrintTo(const LongRun &c, std::ostream *os) { *os << c.name; }

class SubstrWorkBound : public ::testing::TestWithParam<LongRun> {};

TEST_P(SubstrWorkBound, LinearInCellAndQuery) {
    const LongRun &c = GetParam();
    const std::string q = std::string(c.run, 'a') + "b";
    std::string cell(c.cell, 'a');
    for (int32_t ci : {0, 1}) {
        for (bool present : {false, true}) {
            // The last q.size() bytes are overwritten, so the one occurrence ends the cell. The
            // cell is reset to all 'a' afterwards for the next mode.
            if (present) cell.replace(cell.size() - q.size(), q.size(), q);
            uint64_t steps = 0;
            EXPECT_EQ(csv_substr_steps(cell.data(), cell.size(), q.c_str(), ci, 0, &steps),
                      present ? 1 : 0);
            // For Cell8MiBQuery4001, 8388608 + 4001 = 8392609 bytes, so the bound is 8 × 8392609 +
            // 1024 = 67141896 steps.
            EXPECT_LE(steps, 8 * (cell.size() + q.size()) + 1024)
                << "ci " << ci << " present " << present;
            if (present) cell.assign(c.cell, 'a');
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, SubstrWorkBound,
    ::testing::Values(LongRun{"Cell8MiBQuery4001", 8u << 20, 4000},
                      LongRun{"Cell32MiBQuery16001", 32u << 20, 16000},
                      LongRun{"Cell1MiBQuery2", 1u << 20, 1},
                      LongRun{"Cell1MiBQuery300", 1u << 20, 299}),
    [](const ::testing::TestParamInfo<LongRun> &info) { return std::string(info.param.name); });

// A NUL before the only occurrence hides it from the byte-exact test, also
// when the two-way scan finds it.
TEST(Substr, NulBeforeALateOccurrence) {
    // The NUL at index 10 comes far before the query, which is placed at the very end. The
    // case-insensitive test scans every byte and still finds it, and restoring 'a' at index 10
    // lets the byte-exact test find it too.
    std::string cell(100000, 'a');
    cell[10] = '\0';
    const std::string q = std::string(500, 'a') + "b";
    cell.replace(cell.size() - q.size(), q.size(), q);
    EXPECT_EQ(csv_substr(cell.data(), cell.size(), q.c_str(), 0), 0);
    EXPECT_EQ(csv_substr(cell.data(), cell.size(), q.c_str(), 1), 1);
    cell[10] = 'a';
    EXPECT_EQ(csv_substr(cell.data(), cell.size(), q.c_str(), 0), 1);
}

}  // namespace
