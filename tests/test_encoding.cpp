// Tests of the csv_encoding module: UTF-16 to UTF-8 transcoding and
// delimiter detection.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "csv_alloc.h"
#include "csv_encoding.h"
#include "csv_registry.h"
#include "test_util.h"

namespace {

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

std::string hex(const std::string &s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        snprintf(buf, sizeof buf, "%02X ", c);
        out += buf;
    }
    return out;
}

// Runs the transcoder and frees its buffer; `ok` false when it failed.
struct Transcoded {
    // -2 is neither the 0 nor the -1 that the library returns, so a result that was never set
    // cannot pass a check on rc.
    int rc = -2;
    std::string text;
    uint64_t len = 0;
    // Starts at -1 so that a call which never writes the odd-byte flag fails every comparison
    // against 0 or 1.
    int32_t odd = -1;
    // Records whether the byte just past the reported length is zero, i.e. that the returned text
    // is NUL-terminated beyond len.
    bool nul_after = false;
};

Transcoded transcode(const std::string &in, int32_t be, uint64_t skip) {
    Transcoded r;
    // out gets a non-null sentinel and len gets 12345 so that a success that does not overwrite
    // them shows up; the buffer is read and freed only when rc is 0 and out is non-null.
    char *out = reinterpret_cast<char *>(0x1);
    r.len = 12345;
    r.rc = csv_utf16_to_utf8(reinterpret_cast<const unsigned char *>(in.data()),
                             in.size(), be, skip, &out, &r.len, &r.odd);
    if (r.rc == 0 && out != nullptr) {
        r.text.assign(out, r.len);
        // Reads index len of the buffer, one byte past the text, which must therefore hold the
        // terminator.
        r.nul_after = out[r.len] == '\0';
        // The buffer comes from the library's allocator, so it is released with csv_free and not
        // free.
        csv_free(out);
    }
    return r;
}

// Straightforward unit-by-unit decoder the library must agree with.
std::string reference_utf16(const std::string &in, bool be, uint64_t skip, int32_t *odd) {
    // Decodes one code unit per step and applies the same rules the library is held to; it is
    // slow, but each rule can be checked by eye.
    const unsigned char *d = reinterpret_cast<const unsigned char *>(in.data());
    uint64_t len = in.size();
    // skip is clamped to the length, so a skip past the end gives empty text and odd 0: for "ab"
    // with skip 5, p = 2 and odd is (2 - 2) % 2 = 0.
    uint64_t p = skip < len ? skip : len;
    *odd = static_cast<int32_t>((len - p) % 2);
    // Builds a 16-bit unit from the byte order asked for: bytes 3D D8 read little-endian give
    // 0xD83D.
    auto unit = [&](uint64_t at) -> uint32_t {
        return be ? (d[at] << 8 | d[at + 1]) : (d[at + 1] << 8 | d[at]);
    };
    std::string out;
    auto put = [&](uint32_t x) { out.push_back(static_cast<char>(x)); };
    // Runs only while two bytes remain, so a trailing single byte is never decoded and shows only
    // through odd.
    while (p + 1 < len) {
        uint32_t u = unit(p);
        // A high surrogate followed by a low one forms one code point: 0xD83D, 0xDE00 gives x =
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80.
        if (u >= 0xD800 && u <= 0xDBFF && p + 3 < len && unit(p + 2) >= 0xDC00 &&
            unit(p + 2) <= 0xDFFF) {
            uint32_t x = 0x10000 + ((u - 0xD800) << 10) + (unit(p + 2) - 0xDC00);
            put(0xF0 | (x >> 18));
            put(0x80 | ((x >> 12) & 0x3F));
            put(0x80 | ((x >> 6) & 0x3F));
            put(0x80 | (x & 0x3F));
            p += 4;
            continue;
        }
        // Any surrogate left unpaired (a high one at the end, a high one before a non-low unit, or
        // a lone low one) becomes U+FFFD (EF BF BD) and uses only its own unit, so a pair right
        // after it still decodes. The empty branch below drops U+0000 units from the output
        // entirely.
        if (u >= 0xD800 && u <= 0xDFFF) {
            put(0xEF), put(0xBF), put(0xBD);
        } else if (u == 0) {
        } else if (u < 0x80) {
            // Units below 0x80 are copied as single bytes.
            put(u);
        } else if (u < 0x800) {
            // Two-byte form for 0x80..0x7FF: 0x00E9 gives C0|3 = C3 and 80|29 = A9.
            put(0xC0 | (u >> 6)), put(0x80 | (u & 0x3F));
        } else {
            // Three-byte form for all other units, non-characters included: 0x20AC gives E2 82 AC
            // and 0xFFFE gives EF BF BE.
            put(0xE0 | (u >> 12)), put(0x80 | ((u >> 6) & 0x3F)), put(0x80 | (u & 0x3F));
        }
        p += 2;
    }
    return out;
}

// Encodes code units in the given byte order.
std::string units(const std::vector<uint16_t> &us, bool be) {
    // Writes each unit as two bytes, high byte first when be is true, so inputs can be spelled as
    // code units instead of byte lists.
    std::string s;
    for (uint16_t u : us) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        s.push_back(be ? hi : lo);
        s.push_back(be ? lo : hi);
    }
    return s;
}

/* ---- UTF-16 cases ------------------------------------------------------- */

struct Utf16Case {
    const char *name;
    std::string input;
    // Passed unchanged as the library's int byte-order flag.
    int32_t be;
    // Number of leading bytes the call ignores, as for a byte order mark.
    uint64_t skip;
    std::string expected;
    // Expected value of the flag that reports a leftover single byte.
    int32_t odd;
};

// Each Utf16Case in the table below becomes its own named test.
class Utf16Cases : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16Cases, Transcodes) {
    const Utf16Case &c = GetParam();
    Transcoded r = transcode(c.input, c.be, c.skip);
    // rc is asserted first so that the other checks never read a result that was not produced; on
    // failure the library's last error message is printed.
    ASSERT_EQ(r.rc, 0) << csv_last_error();
    // Comparing hex forms makes any mismatch print as readable byte values.
    EXPECT_EQ(hex(r.text), hex(c.expected));
    EXPECT_EQ(r.len, c.expected.size());
    EXPECT_EQ(r.odd, c.odd);
    EXPECT_TRUE(r.nul_after);
}

// The lambda at the end names each test after its case's name field, so names must be unique and
// valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf16Cases,
    ::testing::Values(
        Utf16Case{"LeAscii", bytes({0x61, 0, 0x2C, 0, 0x62, 0}), 0, 0, "a,b", 0},
        Utf16Case{"BeAscii", bytes({0, 0x61, 0, 0x2C, 0, 0x62}), 1, 0, "a,b", 0},
        Utf16Case{"LeSkipBom", bytes({0xFF, 0xFE, 0x61, 0, 0x62, 0}), 0, 2, "ab", 0},
        Utf16Case{"LeLatin", bytes({0x63, 0, 0x61, 0, 0x66, 0, 0xE9, 0}), 0, 0,
                  bytes({0x63, 0x61, 0x66, 0xC3, 0xA9}), 0},
        Utf16Case{"LeEuro", bytes({0xAC, 0x20}), 0, 0, bytes({0xE2, 0x82, 0xAC}), 0},
        Utf16Case{"LePair", bytes({0x3D, 0xD8, 0x00, 0xDE}), 0, 0,
                  bytes({0xF0, 0x9F, 0x98, 0x80}), 0},
        Utf16Case{"BePair", bytes({0xD8, 0x3D, 0xDE, 0x00}), 1, 0,
                  bytes({0xF0, 0x9F, 0x98, 0x80}), 0},
        Utf16Case{"LeNulInside", bytes({0x61, 0, 0, 0, 0x62, 0}), 0, 0, "ab", 0},
        Utf16Case{"LeHighSurrogateAtEnd", bytes({0x3D, 0xD8}), 0, 0,
                  bytes({0xEF, 0xBF, 0xBD}), 0},
        Utf16Case{"LeHighSurrogateThenAscii", bytes({0x3D, 0xD8, 0x61, 0}), 0, 0,
                  bytes({0xEF, 0xBF, 0xBD, 0x61}), 0},
        Utf16Case{"LeLoneLowSurrogate", bytes({0x00, 0xDC, 0x61, 0}), 0, 0,
                  bytes({0xEF, 0xBF, 0xBD, 0x61}), 0},
        Utf16Case{"LeHighThenPair", bytes({0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}), 0, 0,
                  bytes({0xEF, 0xBF, 0xBD, 0xF0, 0x9F, 0x98, 0x80}), 0},
        Utf16Case{"LeOddLength", bytes({0x61, 0, 0x62, 0, 0x63}), 0, 0, "ab", 1},
        Utf16Case{"LeHighSurrogateThenOddByte", bytes({0x3D, 0xD8, 0x00}), 0, 0,
                  bytes({0xEF, 0xBF, 0xBD}), 1},
        Utf16Case{"LeNonCharacterFFFE", bytes({0xFE, 0xFF}), 0, 0,
                  bytes({0xEF, 0xBF, 0xBE}), 0},
        Utf16Case{"LeTwoByteLow", bytes({0x80, 0x00}), 0, 0, bytes({0xC2, 0x80}), 0},
        Utf16Case{"LeTwoByteHigh", bytes({0xFF, 0x07}), 0, 0, bytes({0xDF, 0xBF}), 0},
        Utf16Case{"LeThreeByteLow", bytes({0x00, 0x08}), 0, 0, bytes({0xE0, 0xA0, 0x80}), 0},
        Utf16Case{"Empty", "", 0, 0, "", 0},
        Utf16Case{"OneByte", bytes({0x61}), 0, 0, "", 1},
        Utf16Case{"SkipBeyondLength", "ab", 0, 5, "", 0},
        // Around the block size of the ASCII fast path.
        Utf16Case{"BeLongAsciiThenPair",
                  units({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
                         'n', 'o', 'p', 0xD83D, 0xDE00, 'q'},
                        true),
                  1, 0, "abcdefghijklmnop" + bytes({0xF0, 0x9F, 0x98, 0x80}) + "q", 0},
        Utf16Case{"LePairAcrossBlockEnd",
                  units({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
                         'n', 'o', 0xD83D, 0xDE00, 'r', 's', 't', 'u', 'v', 'w', 'x', 'y',
                         'z', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'},
                        false),
                  0, 0,
                  "abcdefghijklmno" + bytes({0xF0, 0x9F, 0x98, 0x80}) +
                      "rstuvwxyzABCDEFGH",
                  0},
        Utf16Case{"LeNulInLongRun",
                  units({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0, 'j', 'k', 'l', 'm',
                         'n', 'o', 'p', 'q', 'r'},
                        false),
                  0, 0, "abcdefghjklmnopqr", 0},
        Utf16Case{"LeOddByteAfterLongRun",
                  units({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
                         'n', 'o', 'p'},
                        false) + "Z",
                  0, 0, "abcdefghijklmnop", 1},
        Utf16Case{"BeSkipBomOddStart", bytes({0xFE, 0xFF, 0x00, 0x61, 0x00}), 1, 2, "a", 1}),
    [](const ::testing::TestParamInfo<Utf16Case> &info) { return std::string(info.param.name); });

// Each call omits one required pointer (input, output buffer, length). All return -1 and must
// leave out, len, odd and the earlier error message as they were; "before" is set first so an
// overwritten message can be seen.
TEST(Utf16, MissingArgumentsFailWithoutTouchingOutputs) {
    const unsigned char in[] = {0x61, 0x00, 0x62};
    char *out = reinterpret_cast<char *>(0x1);
    uint64_t len = 77;
    int32_t odd = 9;
    csv_set_error("before");
    EXPECT_EQ(csv_utf16_to_utf8(nullptr, 3, 0, 0, &out, &len, &odd), -1);
    EXPECT_EQ(csv_utf16_to_utf8(in, 3, 0, 0, nullptr, &len, &odd), -1);
    EXPECT_EQ(csv_utf16_to_utf8(in, 3, 0, 0, &out, nullptr, &odd), -1);
    EXPECT_EQ(out, reinterpret_cast<char *>(0x1));
    EXPECT_EQ(len, 77u);
    EXPECT_EQ(odd, 9);
    EXPECT_STREQ(csv_last_error(), "before");
}

// A null odd-flag pointer is accepted: the three bytes give "a", and the trailing 0x62 is dropped
// without being reported.
TEST(Utf16, OddFlagIsOptional) {
    const unsigned char in[] = {0x61, 0x00, 0x62};
    char *out = nullptr;
    uint64_t len = 0;
    ASSERT_EQ(csv_utf16_to_utf8(in, 3, 0, 0, &out, &len, nullptr), 0);
    EXPECT_EQ(std::string(out, len), "a");
    csv_free(out);
}

// -7 counts as big-endian: 00 61 reads as 0x0061 and 20 AC as 0x20AC, giving "a" then E2 82 AC.
TEST(Utf16, AnyNonZeroFlagMeansBigEndian) {
    EXPECT_EQ(transcode(bytes({0x00, 0x61, 0x20, 0xAC}), -7, 0).text,
              "a" + bytes({0xE2, 0x82, 0xAC}));
}

// With the injection counter at 0, the call's first allocation fails. The counter is reset to -1
// before the checks so later allocations succeed. The odd flag is still written (1 for three
// bytes), while out becomes null and len 0.
TEST(Utf16, AllocationFailureReportsAndKeepsOddFlag) {
    const unsigned char in[] = {0x61, 0x00, 0x62};
    char *out = reinterpret_cast<char *>(0x1);
    uint64_t len = 77;
    int32_t odd = 9;
    csv_alloc_fail_after(0);
    int rc = csv_utf16_to_utf8(in, 3, 0, 0, &out, &len, &odd);
    csv_alloc_fail_after(-1);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(odd, 1);
    EXPECT_STREQ(csv_last_error(), "out of memory while transcoding UTF-16");
}

// The first buffer holds the worst case: the call makes exactly one
// allocation whatever the input, for every length and kind of unit.
TEST(Utf16, OneAllocationSufficesForWorstCaseInput) {
    // Each pattern pushes the ratio of output to input toward its maximum. 0x20AC and a lone low
    // surrogate each turn 2 bytes into 3, which is the 1.5 ratio checked below.
    const std::vector<std::vector<uint16_t>> worst = {
        {0x20AC},          // three bytes from two
        {0xD83D, 0xDE00},  // four bytes from four
        {0xDC00},          // U+FFFD from one lone unit
        {0x00E9, 0x20AC},
    };
    for (const auto &pattern : worst) {
        for (size_t n = 0; n <= 80; ++n) {
            std::vector<uint16_t> us;
            while (us.size() < n) us.insert(us.end(), pattern.begin(), pattern.end());
            for (int be = 0; be < 2; ++be) {
                std::string in = units(us, be != 0);
                // Allows exactly one allocation; a second one, such as a regrow, would fail and
                // make rc nonzero. Resetting with -1 returns the number of allocations made, which
                // must be 1.
                csv_alloc_fail_after(1);
                Transcoded r = transcode(in, be, 0);
                int64_t made = csv_alloc_fail_after(-1);
                ASSERT_EQ(r.rc, 0) << "units " << n;
                EXPECT_EQ(made, 1);
                int32_t odd;
                EXPECT_EQ(r.text, reference_utf16(in, be != 0, 0, &odd));
                // 1.5 times the input size bounds the output: 80 units of 0x20AC are 160 bytes in
                // and 240 bytes out.
                EXPECT_LE(r.len, in.size() + in.size() / 2);
            }
        }
    }
}

// A single unusual unit at every position of a long ASCII run, so that
// every place relative to the fast path's blocks is covered.
TEST(Utf16, OddUnitAtEveryPositionOfAsciiRun) {
    // The specials are a two-byte unit, NUL, an unpaired high surrogate, a lone low surrogate, the
    // smallest two-byte unit, the largest three-byte unit and the largest ASCII unit.
    const uint16_t specials[] = {0x00E9, 0x0000, 0xD83D, 0xDC00, 0x0080, 0xFFFF, 0x007F};
    for (uint16_t sp : specials) {
        for (size_t at = 0; at < 70; ++at) {
            std::vector<uint16_t> us(72, 'x');
            // Fills the run with letters cycling a..z, so every other unit takes the ASCII path.
            for (size_t k = 0; k < us.size(); ++k) us[k] = static_cast<uint16_t>('a' + k % 26);
            us[at] = sp;
            for (int be = 0; be < 2; ++be) {
                // Skip 3 starts decoding at an odd byte and shifts every unit boundary by one, so
                // misaligned input is compared too; 144 bytes minus 3 leaves 141, making odd 1.
                for (uint64_t skip : {0u, 2u, 3u}) {
                    std::string in = units(us, be != 0);
                    int32_t odd;
                    std::string want = reference_utf16(in, be != 0, skip, &odd);
                    Transcoded r = transcode(in, be, skip);
                    ASSERT_EQ(r.rc, 0);
                    ASSERT_EQ(hex(r.text), hex(want))
                        << "unit " << sp << " at " << at << " be " << be << " skip " << skip;
                    EXPECT_EQ(r.odd, odd);
                }
            }
        }
    }
}

TEST(Utf16, RandomInputsMatchUnitByUnitDecoding) {
    // The fixed seed makes every iteration reproducible from the iteration number printed on
    // failure.
    std::mt19937 rng(12345);
    const uint16_t pool[] = {'a', 'Z', ',', '\n', 0x0000, 0x00E9, 0x07FF, 0x0800,
                             0x20AC, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFEFF, 0xFFFE, 0xFFFF};
    for (int iter = 0; iter < 3000; ++iter) {
        size_t n = rng() % 120;
        std::vector<uint16_t> us;
        // ascii_bias from 0 to 3 sets how many of four draws give printable ASCII 0x20..0x7E, so
        // inputs range from random units to long ASCII runs.
        int ascii_bias = static_cast<int>(rng() % 4);
        for (size_t k = 0; k < n; ++k) {
            if (static_cast<int>(rng() % 4) < ascii_bias) us.push_back(static_cast<uint16_t>(0x20 + rng() % 0x5F));
            else if (rng() % 3 == 0) us.push_back(static_cast<uint16_t>(rng()));
            else us.push_back(pool[rng() % (sizeof pool / sizeof pool[0])]);
        }
        bool be = rng() % 2;
        std::string in = units(us, be);
        // One input in three gets a trailing odd byte.
        if (rng() % 3 == 0) in.push_back('\x41');
        uint64_t skip = rng() % 4;
        int32_t odd;
        std::string want = reference_utf16(in, be, skip, &odd);
        Transcoded r = transcode(in, be, skip);
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(hex(r.text), hex(want)) << "iteration " << iter;
        ASSERT_EQ(r.odd, odd);
        ASSERT_TRUE(r.nul_after);
    }
}

TEST(Utf16, LargeMostlyAsciiInput) {
    std::vector<uint16_t> us;
    std::string want;
    for (int k = 0; k < 100000; ++k) {
        // Every 97th unit is U+00E9 (C3 A9), which breaks the digit runs at places that drift
        // through any fixed block size.
        if (k % 97 == 0) {
            us.push_back(0x00E9);
            want += bytes({0xC3, 0xA9});
        } else {
            char c = static_cast<char>('0' + k % 10);
            us.push_back(static_cast<uint16_t>(c));
            want.push_back(c);
        }
    }
    for (int be = 0; be < 2; ++be) {
        Transcoded r = transcode(units(us, be != 0), be, 0);
        ASSERT_EQ(r.rc, 0);
        // == is used instead of EXPECT_EQ so that a failure does not print two strings of about
        // 100000 bytes.
        EXPECT_TRUE(r.text == want);
        EXPECT_EQ(r.odd, 0);
    }
}

/* ---- piece-wise decoding ------------------------------------------------- */

// Decodes `in` the way the file reader does: pieces of the given sizes,
// the bytes a piece leaves carried to the front of the next one.
std::string decode_in_pieces(const std::string &in, bool be, const std::vector<size_t> &sizes) {
    // One output buffer sized by csv_utf16_out_cap for the whole input is allocated up front. It
    // is passed with its capacity to every call, and w keeps counting bytes written across calls.
    uint64_t cap = csv_utf16_out_cap(in.size());
    char *out = static_cast<char *>(csv_malloc(cap));
    EXPECT_NE(out, nullptr);
    uint64_t w = 0;
    std::string carry;
    size_t at = 0, k = 0;
    for (;;) {
        // Piece sizes cycle through sizes and are clamped to the bytes left; the call made once at
        // reaches the end is flagged last.
        size_t take = std::min(sizes[k++ % sizes.size()], in.size() - at);
        std::string piece = carry + in.substr(at, take);
        at += take;
        const int32_t last = at == in.size();
        // used starts at 99 so that a call which never sets it fails the bound check below on
        // small pieces.
        uint64_t used = 99;
        int rc = csv_utf16_decode_piece(reinterpret_cast<const unsigned char *>(piece.data()),
                                        piece.size(), be, last, &out, &cap, &w, &used);
        EXPECT_EQ(rc, 0);
        EXPECT_LE(used, piece.size());
        // A piece that is not last may hold back at most 3 bytes: half a unit, a high surrogate
        // awaiting its partner, or a high surrogate plus one byte.
        if (!last) EXPECT_LE(piece.size() - used, 3u) << "a piece keeps at most 3 bytes back";
        // Bytes held back go to the front of the next piece, as the file reader does.
        carry = piece.substr(used);
        if (last) break;
    }
    std::string text(out, w);
    csv_free(out);
    return text;
}

// Every way of cutting the input into pieces gives the text of one whole
// decode: units and surrogate pairs cut by a piece boundary are completed
// by the next piece, and a lone trailing high surrogate stays U+FFFD.
TEST(Utf16Pieces, AnyCutMatchesTheWholeDecode) {
    std::mt19937 rng(4242);
    const uint16_t pool[] = {'a', ',', '\n', 0x0000, 0x00E9, 0x07FF, 0x0800, 0x20AC,
                             0xD83D, 0xDE00, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xFFFF};
    for (int iter = 0; iter < 3000; ++iter) {
        std::vector<uint16_t> us;
        const size_t n = rng() % 90;
        for (size_t k = 0; k < n; ++k)
            us.push_back(rng() % 3 == 0 ? static_cast<uint16_t>('a' + rng() % 26)
                                        : pool[rng() % (sizeof pool / sizeof pool[0])]);
        const bool be = rng() % 2;
        std::string in = units(us, be);
        if (rng() % 3 == 0) in.push_back('\x7A');
        int32_t odd;
        const std::string want = reference_utf16(in, be, 0, &odd);
        std::vector<size_t> sizes;
        // Four piece sizes of 1 to 40 bytes, cycled, put boundaries at every offset, including
        // inside single units.
        for (int k = 0; k < 4; ++k) sizes.push_back(1 + rng() % 40);
        ASSERT_EQ(hex(decode_in_pieces(in, be, sizes)), hex(want)) << "iteration " << iter;
    }
}

// Three bytes in a piece that is not last: the high surrogate's partner is incomplete, so the call
// can neither pair nor replace it and must consume and write nothing.
TEST(Utf16Pieces, PieceOfOnlyAPartialUnitConsumesNothing) {
    const std::string in = bytes({0x3D, 0xD8, 0x00});  // high surrogate, then half a unit
    uint64_t cap = csv_utf16_out_cap(in.size());
    char *out = static_cast<char *>(csv_malloc(cap));
    ASSERT_NE(out, nullptr);
    uint64_t w = 0, used = 99;
    ASSERT_EQ(csv_utf16_decode_piece(reinterpret_cast<const unsigned char *>(in.data()), 3, 0, 0,
                                     &out, &cap, &w, &used), 0);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(w, 0u);
    csv_free(out);
}

TEST(Utf16Pieces, OutputCapacityIsOneAndAHalfPerBytePlusEight) {
    // The values fit n + n/2 + 8: 0 gives 8, 14 gives 29 and 15 gives 15 + 7 + 8 = 30; a size
    // whose result would overflow gives 0.
    EXPECT_EQ(csv_utf16_out_cap(0), 8u);
    EXPECT_EQ(csv_utf16_out_cap(14), 29u);
    EXPECT_EQ(csv_utf16_out_cap(15), 30u);
    EXPECT_EQ(csv_utf16_out_cap(UINT64_MAX), 0u) << "overflow";
}

/* ---- whole files read and decoded piece by piece ------------------------- */

// Mostly ASCII UTF-16 text of about `units_n` units with a surrogate pair,
// a lone high surrogate, U+0000 and a two-byte character every few thousand
// units, at offsets that drift, so that they meet the boundaries of the
// pieces a file is read in at every position.
std::vector<uint16_t> long_text(size_t units_n) {
    std::vector<uint16_t> us;
    // Each block is 4093 + k % 7 letters followed by one special unit chosen by k % 4, plus a
    // newline every 50th block. The result can pass units_n by up to one block.
    for (size_t k = 0; us.size() < units_n; ++k) {
        for (size_t j = 0; j < 4093 + k % 7; ++j) us.push_back(static_cast<uint16_t>('a' + (j % 26)));
        switch (k % 4) {
            case 0: us.push_back(0xD83D), us.push_back(0xDE00); break;
            case 1: us.push_back(0xDBFF); break;
            case 2: us.push_back(0x0000); break;
            default: us.push_back(0x00E9); break;
        }
        if (k % 50 == 0) us.push_back('\n');
    }
    return us;
}

// Only surrogate pairs, lone surrogates and other units that do not go the
// ASCII way, in a cycle of 14 bytes: every boundary of the pieces a file is
// read in cuts through one of them.
std::vector<uint16_t> dense_text(size_t units_n) {
    // Seven units, so 14 bytes per cycle. 0xDBFF is followed by 0x0000 and 0xDC00 by 0x20AC or by
    // the next cycle's 0xD83D, so both stay unpaired and become U+FFFD.
    const uint16_t cycle[] = {0xD83D, 0xDE00, 0x00E9, 0xDBFF, 0x0000, 0x20AC, 0xDC00};
    std::vector<uint16_t> us;
    for (size_t k = 0; us.size() < units_n; ++k) us.push_back(cycle[k % 7]);
    return us;
}

struct LongSourceCase {
    const char *name;
    bool be;
    // Prepends the byte order mark matching be.
    bool mark;
    // Appends one trailing byte, which the read must report as truncated.
    bool odd_byte;
    // Passed unchanged as csv_read_source's encoding argument.
    int32_t encoding;
    bool dense = false;
};
// Makes gtest print only the case name for a parameter.
void PrintTo(const LongSourceCase &c, std::ostream *os) { *os << c.name; }

class LongSource : public ::testing::TestWithParam<LongSourceCase> {};

// A file many pieces long gives the text of decoding it whole.
TEST_P(LongSource, MatchesTheWholeDecode) {
    const LongSourceCase &c = GetParam();
    // 500000 or 700000 units give 1 to 1.4 MB, so the file is read in many pieces.
    std::string in = units(c.dense ? dense_text(500000) : long_text(700000), c.be);
    if (c.mark) in = (c.be ? bytes({0xFE, 0xFF}) : bytes({0xFF, 0xFE})) + in;
    if (c.odd_byte) in.push_back('\x41');
    const std::string path = vtest::write_temp(std::string("long-") + c.name, in);
    int32_t odd_want;
    // The reference skips the two mark bytes when a mark is present, so the expected text excludes
    // the mark and its odd flag is the truncated value wanted.
    const std::string want = reference_utf16(in, c.be, c.mark ? 2 : 0, &odd_want);

    char *text = nullptr;
    uint64_t len = 0;
    // Starts at -1 so that csv_read_source must write it.
    int32_t truncated = -1;
    ASSERT_EQ(csv_read_source(path.c_str(), c.encoding, &text, &len, &truncated), 0)
        << csv_last_error();
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(std::string(text, len) == want);
    EXPECT_EQ(text[len], '\0');
    EXPECT_EQ(truncated, odd_want);
    csv_free(text);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LongSource,
    ::testing::Values(LongSourceCase{"le_mark_detected", false, true, false, 0},
                      LongSourceCase{"be_mark_detected", true, true, false, 0},
                      LongSourceCase{"le_no_mark_detected", false, false, false, 0},
                      LongSourceCase{"be_no_mark_detected_odd", true, false, true, 0},
                      LongSourceCase{"le_mark_odd", false, true, true, 0},
                      LongSourceCase{"le_named_no_mark", false, false, false, 2},
                      LongSourceCase{"be_named_mark_odd", true, true, true, 3},
                      LongSourceCase{"le_mark_dense", false, true, false, 0, true},
                      LongSourceCase{"be_no_mark_dense_odd", true, false, true, 3, true}),
    [](const ::testing::TestParamInfo<LongSourceCase> &i) { return std::string(i.param.name); });

// A long file used unchanged comes back byte for byte, the first 4096
// bytes (read to choose the encoding) and the rest alike.
TEST(LongSourceUnchanged, BytesComeBackWhole) {
    std::string in;
    // Each row carries é as UTF-8 bytes, so the file is not pure ASCII yet must come back
    // unchanged.
    for (int k = 0; in.size() < 300000; ++k) in += "row " + std::to_string(k) + ",caf\xC3\xA9\n";
    const std::string path = vtest::write_temp("long-utf8", in);
    // Both encoding values must return the bytes unchanged, with the terminator and no truncation.
    for (int32_t encoding : {0, 1}) {
        char *text = nullptr;
        uint64_t len = 0;
        int32_t truncated = -1;
        ASSERT_EQ(csv_read_source(path.c_str(), encoding, &text, &len, &truncated), 0);
        EXPECT_TRUE(std::string(text, len) == in);
        EXPECT_EQ(text[len], '\0');
        EXPECT_EQ(truncated, 0);
        csv_free(text);
    }
}

// A decoded file takes one buffer for the bytes read and one for the text;
// each failing allocation is reported as its step and leaves nothing.
TEST(LongSourceFailure, EachAllocationFailsCleanly) {
    const std::string in = bytes({0xFF, 0xFE}) + units(long_text(200000), false);
    const std::string path = vtest::write_temp("long-oom", in);
    // steps[n] is the message expected when allocation n + 1 fails: first the read buffer, with
    // the 262144-byte request asserted here, then the transcoding buffer.
    const std::string steps[] = {
        "out of memory: cannot allocate 262144 bytes to read " + path,
        "out of memory while transcoding UTF-16",
    };
    for (int64_t n = 0; n < 2; ++n) {
        char *text = reinterpret_cast<char *>(0x1);
        uint64_t len = 99;
        csv_alloc_fail_after(n);
        // A null truncated pointer is accepted.
        int rc = csv_read_source(path.c_str(), 0, &text, &len, nullptr);
        csv_alloc_fail_after(-1);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(csv_last_error(), steps[n]);
    }
    // The reset here zeroes the count, so the value returned after the normal read below counts
    // only that read's allocations.
    csv_alloc_fail_after(-1);
    char *text = nullptr;
    uint64_t len = 0;
    ASSERT_EQ(csv_read_source(path.c_str(), 0, &text, &len, nullptr), 0);
    EXPECT_EQ(csv_alloc_fail_after(-1), 2) << "the read buffer and the text";
    csv_free(text);
}

/* ---- delimiter detection ------------------------------------------------ */

struct DelimCase {
    const char *name;
    std::string text;
    // Offset where scanning begins, used to step past a UTF-8 byte order mark.
    uint64_t start;
    int32_t expected;
};

class DelimiterCases : public ::testing::TestWithParam<DelimCase> {};

TEST_P(DelimiterCases, Detects) {
    const DelimCase &c = GetParam();
    // As the table shows, only the first record is scanned, and commas, tabs, semicolons and pipes
    // are counted outside quoted sections. The highest count wins, and with no candidate the
    // result is a comma.
    EXPECT_EQ(csv_detect_delimiter(c.text.data(), c.text.size(), c.start), c.expected);
}

// Ties go to the earlier of comma, tab, semicolon, pipe: a,b|c gives ',' and a|b;c gives ';'.
// "\r;;;\n" ends its record at the \r, so it has no candidates and gives ','. A quote in mid-field
// opens a section, and an unterminated quote hides the rest of the text.
INSTANTIATE_TEST_SUITE_P(
    Table, DelimiterCases,
    ::testing::Values(
        DelimCase{"Comma", "a,b,c\n", 0, ','},
        DelimCase{"Tab", "a\tb\tc\n", 0, '\t'},
        DelimCase{"Semicolon", "a;b;c\n", 0, ';'},
        DelimCase{"Pipe", "a|b|c\n", 0, '|'},
        DelimCase{"NoCandidate", "abc\n", 0, ','},
        DelimCase{"CommaTabTie", "a,b\tc\n", 0, ','},
        DelimCase{"TabWins", "a,b\tc\td\n", 0, '\t'},
        DelimCase{"SemicolonCommaTie", "a;b,c\n", 0, ','},
        DelimCase{"PipeSemicolonTie", "a|b;c\n", 0, ';'},
        DelimCase{"PipeCommaTie", "a,b|c\n", 0, ','},
        DelimCase{"TabPipeTie", "a\tb|c\n", 0, '\t'},
        DelimCase{"PipeWins", "a,b|c|d\n", 0, '|'},
        DelimCase{"SemicolonTabTieNoNewline", ";;\t\t", 0, '\t'},
        DelimCase{"PipeSemicolonTieNoNewline", "||;;", 0, ';'},
        DelimCase{"SemicolonPipeTieAtFour", "\t\t,,,;;;;||||\n", 0, ';'},
        DelimCase{"PipeAboveSemicolonAboveBest", "a;b;c|d|e|f,g\n", 0, '|'},
        DelimCase{"QuotedCommasIgnored", "\"a,b,c\";d\n", 0, ';'},
        DelimCase{"LineBreakInsideQuotes", "\"a\nb\";c;d\n", 0, ';'},
        DelimCase{"DoubledQuote", "\"x\"\"y,z\";w\n", 0, ';'},
        DelimCase{"QuoteInsideFieldOpensSection", "a\"b,c\n", 0, ','},
        DelimCase{"UnterminatedQuote", "\"unterminated,a,b\n;;;;", 0, ','},
        DelimCase{"OnlyFirstRecord", "a;b\r\nc,d,e,f\n", 0, ';'},
        DelimCase{"RecordEndsAtOnce", "\r;;;\n", 0, ','},
        DelimCase{"HighBytesIgnored", "\xC3\xA9;\xFF,\x80;\n", 0, ';'},
        DelimCase{"Utf8BomSkipped", "\xEF\xBB\xBF" "a;b\n", 3, ';'},
        DelimCase{"StartOne", "a;b", 1, ';'},
        DelimCase{"StartTwo", "a;b", 2, ','},
        DelimCase{"StartAtLength", "a;b", 3, ','},
        DelimCase{"StartBeyondLength", "a;b", 9, ','},
        DelimCase{"Empty", "", 0, ','}),
    [](const ::testing::TestParamInfo<DelimCase> &info) { return std::string(info.param.name); });

TEST(Delimiter, NullDataIsComma) {
    // Null data gives a comma whatever length is passed.
    EXPECT_EQ(csv_detect_delimiter(nullptr, 10, 0), ',');
    EXPECT_EQ(csv_detect_delimiter(nullptr, 0, 0), ',');
}

TEST(Delimiter, ScanStopsAtLengthNotAtNul) {
    // The array holds a NUL after "a,b". Length 3 scans only "a,b", giving ','; the full length
    // reads past the NUL and counts four semicolons against one comma, giving ';'.
    const char text[] = "a,b\0;;;;";
    EXPECT_EQ(csv_detect_delimiter(text, 3, 0), ',');
    EXPECT_EQ(csv_detect_delimiter(text, sizeof text - 1, 0), ';');
}

}  // namespace
