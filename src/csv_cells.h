/*
 * Reading cells: helpers the queries and emitters share.
 * Internal: nothing here is exported from the shared library.
 */
#ifndef VELMORA_CSV_CELLS_H
#define VELMORA_CSV_CELLS_H

#include <stddef.h>
#include <stdint.h>
#include "csv_parse.h"
#include "csv_row_map.h"
#include "csv_table.h"

/* Spreads every bit of h over the whole word: the last step of the text
 * hashes that group equal cells (statistics, summaries). */
static inline uint64_t csv_hash_mix(uint64_t h) {
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    h ^= h >> 32;
    return h;
}

/* Unaligned loads of 8 and 4 text bytes, for word-at-a-time scans. */
static inline uint64_t csv_load64(const char *p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}
static inline uint32_t csv_load32(const char *p) {
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when none
// starts there. Checks go: lead byte range, room, continuation bytes, then
// the narrower range of the second byte after E0, ED, F0 and F4.
static inline uint32_t csv_utf8_seq_len(const unsigned char *s, uint64_t i, uint64_t len) {
    const unsigned b = s[i];
    if (b < 0x80) return 1;
    uint32_t n;
    unsigned lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) lo = 0xA0;       // no overlong forms
        else if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) lo = 0x90;       // no overlong forms
        else if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (len - i < n) return 0;
    for (uint32_t k = 1; k < n; ++k)
        if ((s[i + k] & 0xC0) != 0x80) return 0;
    if (s[i + 1] < lo || s[i + 1] > hi) return 0;
    return n;
}

/* The cells of one row: `width` stored ones at `cells`; the row's cells
 * from `width` on are empty. */
struct csv_row_cells {
    const csv_cell *cells;  /* null: a row outside the table */
    int32_t width;
    const char *text;       /* where the row's offsets count from in the blob */
    const csv_cell &operator[](int32_t col) const {
        return col < width ? cells[col] : csv_empty_str;
    }
};

/* The body cells in the table's own layout, the one way every reader gets
 * at them. Rectangular: row r's cells start csv_row_stride(t) cells after
 * row r - 1's. Ragged: a row holds only the cells of its record, and the
 * others read as the empty cell. Valid for rows 0 .. n_rows - 1 and columns
 * 0 .. n_cols - 1. The layout test is the same for every cell of a table,
 * so it costs a well-predicted branch.
 *
 * Of a view, row r is the view's r-th row: every call first turns it into
 * the row of the base table it is (one load, and a branch that is the same
 * for every row of a table). base_row() does that alone, for a reader that
 * looks at the table's arrays itself. */
struct csv_body_view {
    const csv_cell *base;
    int64_t step;               /* rectangular: cells from one row to the next */
    const int64_t *row_start;   /* ragged: the table's row_start; null: rectangular */
    int32_t n_cols;
    const char *blob;
    const csv_segment *segs;    /* null: every offset counts from the blob's start */
    int64_t n_segs;
    const int64_t *map;         /* a view's base rows; null: a table */
    int64_t base_row(int64_t row) const { return map == nullptr ? row : map[row]; }
    const csv_cell *at(int64_t row, int32_t col) const {
        row = base_row(row);
        if (row_start == nullptr) return base + row * step + col;
        const int64_t first = row_start[row];
        return col < row_start[row + 1] - first ? base + first + col : &csv_empty_str;
    }
    /* Where the offsets of row r's cells count from: one look-up per row,
     * none in a table of one segment. */
    const char *text_of_row(int64_t r) const {
        return segs == nullptr ? blob : blob + csv_segment_base(segs, n_segs, base_row(r));
    }
    csv_row_cells row(int64_t r) const {
        r = base_row(r);
        const char *text = segs == nullptr ? blob : blob + csv_segment_base(segs, n_segs, r);
        if (row_start == nullptr) return csv_row_cells{base + r * step, n_cols, text};
        const int64_t first = row_start[r];
        return csv_row_cells{base + first, static_cast<int32_t>(row_start[r + 1] - first), text};
    }
};
static inline csv_body_view csv_body_of(const csv_table *t) {
    return csv_body_view{t->cells, csv_row_stride(t), t->row_start, t->n_cols,
                         t->blob,  t->segments,       t->n_segments,
                         t->map == nullptr ? nullptr : t->map->rows};
}
/* Rows of the table whose arrays `t` reads: its own, or its base table's. */
static inline int64_t csv_body_rows(const csv_table *t) {
    return t->map == nullptr ? t->n_rows : t->map->base_rows;
}

/* csv_cells: UTF-8 repair and the numeric test. */
const char *csv_utf8_sanitize(const char *text, uint64_t len, uint64_t *out_len,
                              int32_t *out_must_free);
/* The same repair in two steps, for a writer that sizes its buffer first:
 * the bytes the repaired text takes, and the repair written to `out` (room
 * for that many bytes), returning the bytes written. */
uint64_t csv_utf8_repaired_len(const char *text, uint64_t len);
uint64_t csv_utf8_repair_into(const char *text, uint64_t len, char *out);
/* Bytes of text[0..len) at which no well-formed UTF-8 sequence starts (the
 * bytes csv_utf8_sanitize would repair). Skips ASCII a block at a time. */
uint64_t csv_utf8_invalid_count(const char *text, uint64_t len);
/* Longest text, blanks around it left out, that can be a number. */
#define CSV_MAX_NUMERIC_TEXT 127
int csv_is_numeric_field(const char *text, uint64_t len, double *out_value);
/* True when the calling thread's locale writes the decimal point as '.':
 * then plain decimal text ([sign] digits [. digits], at most 15 digits) has
 * the value of its digits over a power of ten, as csv_is_numeric_field
 * reads it. */
int csv_locale_point_is_dot(void);
int csv_col_is_numeric(const csv_table *t, int32_t col);
/* csv_select: column names and column lists. */
int32_t csv_resolve_col(const csv_table *t, const char *name);
int csv_parse_col_list(const csv_table *t, const char *list, int32_t **out_cols,
                       int32_t *out_n);
/* csv_search: the substring test of one cell. */
int csv_substr(const char *text, uint64_t len, const char *query,
               int32_t case_insensitive);
/* Test seam: csv_substr that also hands out the byte steps it took (bytes
 * scanned and compared), which stay linear in the cell and the query;
 * two_way_only skips the memchr candidates and runs the two-way scan over
 * the whole cell. */
int csv_substr_steps(const char *text, uint64_t len, const char *query,
                     int32_t case_insensitive, int32_t two_way_only,
                     uint64_t *out_steps);

#endif /* VELMORA_CSV_CELLS_H */
