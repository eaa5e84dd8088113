/*
 * Table storage and the record parser.
 * Internal: nothing here is exported from the shared library.
 */
#ifndef VELMORA_CSV_PARSE_H
#define VELMORA_CSV_PARSE_H

#include <stddef.h>
#include <stdint.h>
#include "csv_table.h"

extern const csv_cell csv_empty_str;

int csv_blob_append(csv_table *t, const char *src, uint64_t len, csv_cell *out);
/* Entries from one row of `cells` to the next. The column capacity grows
 * geometrically as records widen the table, so rows are re-laid out only
 * now and then; every reader of `cells` steps by this, never by n_cols. */
static inline int64_t csv_row_stride(const csv_table *t) {
    return t->col_cap > t->n_cols ? t->col_cap : t->n_cols;
}
const csv_cell *csv_cell_at(const csv_table *t, int64_t row, int32_t col);
/* Frees the table's arrays, or drops its reference to their share, and
 * zeroes the record. */
void csv_table_free(csv_table *t);
/* A reference to the share of `t`'s arrays, which it creates on first use
 * (under the lock): the arrays then live until the last reference is
 * dropped, on any thread. Null when out of memory. */
csv_table_share *csv_table_share_take(csv_table *t);
void csv_table_share_drop(csv_table_share *s);
/* The sort-key cache of the share's table, made now when `make` is set
 * and there is none; null when `s` is null, there is none, or out of
 * memory. Freed with the arrays. */
struct csv_key_cache *csv_table_share_cache(csv_table_share *s, bool make);
/* Bytes that cache holds; 0 without one. */
uint64_t csv_table_share_cache_bytes(csv_table_share *s);
/* True when the caller's reference is the share's last: the handle was
 * closed and no other stream reads the arrays, so nothing but the caller
 * ever reads them again. */
bool csv_table_share_sole(const csv_table_share *s);
int csv_table_parse_ex(csv_table *t, const char *src, uint64_t len,
                       int has_header, const csv_parse_opts *opts);
int csv_table_parse(csv_table *t, const char *src, uint64_t len, int has_header);
/* csv_table_parse_ex for a loader that hands its input over: `src` is a
 * csv_malloc block the call takes, success or not. The input becomes the
 * table's blob (grown by one spare byte) and is parsed in place, so no text
 * is copied and no fresh page is touched for it; a loader gains most by
 * reading straight into the block it hands over. */
int csv_table_parse_owned(csv_table *t, char *src, uint64_t len, int has_header,
                          const csv_parse_opts *opts);
/* Bytes a loader leaves free past the text's NUL in a block it hands over,
 * where the parse keeps the few texts it adds once the table is complete
 * (the first record's first text, generated column names), so that the
 * block need not grow, and move, for them; more grows it by exactly what
 * they take. */
#define CSV_OWNED_SPARE 64
/* Test seam: on the calling thread, taken-over input of at least `bytes`
 * bytes is parsed by copying; 0 restores the default, in place at any size. */
void csv_parse_copy_owned_from(uint64_t bytes);

/* Test seam: the body layout of the calling thread's parses. Auto keeps a
 * body rectangular while its filler cells stay within its real ones; the
 * others hold one layout from the first row on. */
enum { CSV_BODY_AUTO = 0, CSV_BODY_RECTANGULAR = 1, CSV_BODY_RAGGED = 2 };
void csv_parse_body_layout(int layout);

/* Base of the segment holding row `row` of a segmented table. */
static inline uint64_t csv_segment_base(const csv_segment *s, int64_t n, int64_t row) {
    // The last segment starting at or before the row; there are few.
    int64_t lo = 0, hi = n - 1;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo + 1) / 2;
        if (s[mid].first_row <= row) lo = mid;
        else hi = mid - 1;
    }
    return s[lo].base;
}
/* Where the offset of `c`, a header or body cell of `t` (in place, not a
 * copy), counts from, in a segmented table. */
uint64_t csv_cell_base_slow(const csv_table *t, const csv_cell *c);
/* Text of a cell or header as a NUL-terminated string ("" when empty); `c`
 * points into the table's headers or cells. */
static inline const char *csv_cell_text(const csv_table *t, const csv_cell *c) {
    if (c->length == 0 || t->blob == nullptr) return "";
    if (t->segments == nullptr) return t->blob + c->offset;  // header_base is 0 here
    return t->blob + csv_cell_base_slow(t, c) + c->offset;
}
/* Where the headers' offsets count from. */
static inline const char *csv_header_texts(const csv_table *t) {
    return t->blob == nullptr ? nullptr : t->blob + t->header_base;
}
/* Test seam: on the calling thread, parses start a new segment once a text
 * would lie `bytes` or more past the current one's base, and one cell or
 * record holds at most `bytes` - 1 bytes; 0 restores CSV_SEGMENT_LIMIT. */
void csv_segment_limit_for_tests(uint64_t bytes);

#endif /* VELMORA_CSV_PARSE_H */
