// View cell tests: the number a cell holds, exact for plain integers, the
// order of two such numbers, and the Unicode case folding of a cell.
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <utf8proc.h>

#include "csv_alloc.h"
#include "csv_cells.h"
#include "csv_view.h"

namespace {

// Only spaces and tabs are trimmed around a numeric cell before the plain-integer check.
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// text[0..len) as a plain integer ([sign] digits, in int64 range).
bool plain_int(const char *b, const char *e, int64_t *out) {
    // Accepts only an optional sign followed by digits, so "1e3" and "1.0" are not plain integers
    // even when they are numeric.
    const bool neg = b < e && *b == '-';
    if (b < e && (*b == '-' || *b == '+')) ++b;
    if (b == e) return false;
    uint64_t v = 0;
    for (; b < e; ++b) {
        if (*b < '0' || *b > '9') return false;
        const uint64_t d = static_cast<uint64_t>(*b - '0');
        // Stops before v * 10 + d could pass UINT64_MAX, so a long run of digits is refused rather
        // than wrapped.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    // The negative side reaches 2^63: "-9223372036854775808" is accepted, while
    // "9223372036854775808" is refused.
    if (neg ? v > (1ull << 63) : v > INT64_MAX) return false;
    *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
}

inline int sgn(double x) { return (x > 0) - (x < 0); }

// Order of an integer and a double that is not NaN, exactly.
int int_vs_double(int64_t i, double d) {
    // 2^63 is exact as a double. Any d at or above it is greater than every int64, any d below
    // -2^63 is less than every int64, and these tests also take care of the infinities.
    if (d >= 9223372036854775808.0) return -1;
    if (d < -9223372036854775808.0) return 1;
    // After the range tests, trunc(d) fits in int64, so the cast is defined. When the whole parts
    // tie, the fraction decides: i = 3 and d = 3.5 give -1, while i = -3 and d = -3.5 give 1.
    const double whole = trunc(d);
    const int64_t w = static_cast<int64_t>(whole);
    if (i != w) return i < w ? -1 : 1;
    return -sgn(d - whole);
}

}  // namespace

// d is filled whenever csv_is_numeric_field accepts the cell. i is filled, and is_int set, only
// for a plain integer, so "1e3" gives d 1000 with is_int false.
bool csv_view_cell_num(const char *text, uint64_t len, csv_view_num *out) {
    double d;
    if (!csv_is_numeric_field(text, len, &d)) return false;
    const char *b = text, *e = text + len;
    while (b < e && is_blank(*b)) ++b;
    while (e > b && is_blank(e[-1])) --e;
    out->d = d;
    out->is_int = plain_int(b, e, &out->i);
    return true;
}

int csv_view_num_cmp(const csv_view_num &a, const csv_view_num &b) {
    // Two integers compare exactly, not as doubles, so 2^53 and 2^53 + 1 stay apart.
    if (a.is_int && b.is_int) return (a.i > b.i) - (a.i < b.i);
    const bool na = a.d != a.d, nb = b.d != b.d;
    // NaN sorts above every number, and two NaNs compare equal.
    if (na || nb) return (int)na - (int)nb;
    if (a.is_int) return int_vs_double(a.i, b.d);
    if (b.is_int) return -int_vs_double(b.i, a.d);
    // -0 and 0 compare equal here, since neither is greater than the other.
    return (a.d > b.d) - (a.d < b.d);
}

int csv_view_value_cmp(const csv_view_value &a, const csv_view_value &b) {
    if (a.is_num != b.is_num) return a.is_num ? -1 : 1;
    if (a.is_num) return csv_view_num_cmp(a.num, b.num);
    const size_t common = a.len < b.len ? a.len : b.len;
    // When one text is a prefix of the other, the shorter sorts first: "ab" comes before "abc".
    const int r = common ? memcmp(a.text, b.text, common) : 0;
    if (r != 0) return r < 0 ? -1 : 1;
    return (a.len > b.len) - (a.len < b.len);
}

bool csv_view_fold(const char *text, uint64_t len, char **buf, size_t *cap, size_t *out_len) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    size_t n = 0;
    for (uint64_t i = 0; i < len;) {
        // Room for the longest folding of one code point (3 code points).
        if (*cap - n < 16 || *buf == nullptr) {
            size_t want = *cap < 64 ? 64 : *cap;
            // The buffer grows to at least 64 and at least len + 16 bytes, doubling each time:
            // with cap 0 and len 100, want goes 64 then 128. ASCII text therefore never grows it
            // twice.
            while (want - n < 16 || want < len + 16) {
                // Refuses before doubling could overflow; *buf and *cap stay as they were.
                if (want > SIZE_MAX / 2) return false;
                want *= 2;
            }
            char *p = static_cast<char *>(csv_realloc(*buf, want));
            if (p == nullptr) return false;
            *buf = p;
            *cap = want;
        }
        char *o = *buf;
        // ASCII folds without utf8proc: only A to Z change, by adding 0x20.
        if (s[i] < 0x80) {
            const unsigned char b = s[i++];
            o[n++] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 0x20 : b);
            continue;
        }
        const uint32_t k = csv_utf8_seq_len(s, i, len);
        if (k == 0) {  // not UTF-8: kept as it is
            o[n++] = static_cast<char>(s[i++]);
            continue;
        }
        utf8proc_int32_t cp;
        utf8proc_iterate(s + i, k, &cp);
        i += k;
        utf8proc_int32_t folded[4];
        int last = 0;
        // folded receives up to 4 code points, and m is how many the case folding produced.
        const utf8proc_ssize_t m = utf8proc_decompose_char(cp, folded, 4, UTF8PROC_CASEFOLD, &last);
        if (m < 0 || m > 4) {  // cannot happen for a valid code point; keep it
            n += static_cast<size_t>(utf8proc_encode_char(cp, reinterpret_cast<utf8proc_uint8_t *>(o + n)));
            continue;
        }
        for (utf8proc_ssize_t j = 0; j < m; ++j)
            n += static_cast<size_t>(
                utf8proc_encode_char(folded[j], reinterpret_cast<utf8proc_uint8_t *>(o + n)));
    }
    *out_len = n;
    return true;
}
