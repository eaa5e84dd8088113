/*
 * Records: a loaded table, its cells, warnings and parser options.
 * Internal: nothing here is exported from the shared library.
 */
#ifndef VELMORA_CSV_TABLE_H
#define VELMORA_CSV_TABLE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <type_traits>

#include "velmora_csv.h"

// The hot scans use SSE2 16 bytes at a time where the machine has it, and a
// portable path elsewhere.
// Building with -DCSV_HAVE_SSE2=0 selects the portable paths on any machine.
#ifndef CSV_HAVE_SSE2
#if defined(__SSE2__) || defined(_M_X64)
#define CSV_HAVE_SSE2 1
#else
#define CSV_HAVE_SSE2 0
#endif
#endif
#if CSV_HAVE_SSE2
#include <emmintrin.h>
#endif

#include "csv_check.h"

#define CSV_MAX_HANDLES 64
#define CSV_MAX_SAMPLES 20
#define CSV_ERR_SIZE 512
#define CSV_CELL_LIMIT 0xFFFFFFFFull /* 4 GiB - 1: the most text one cell or record holds */
#define CSV_SEGMENT_LIMIT (1ull << 32) /* blob bytes one segment spans: its offsets fit 32 bits */


/* A cell: `length` bytes at `offset` past its segment's base in the blob,
 * followed by a NUL there. The all-zero cell is the empty text and takes no
 * room in the blob. */
typedef struct csv_cell {
    uint32_t offset;
    uint32_t length;
} csv_cell;

enum csv_warning_kind {
    CSV_WARN_RAGGED = 1,
    CSV_WARN_BLANK = 2,
    CSV_WARN_UNTERMINATED_QUOTE = 3,
    CSV_WARN_TRUNCATED_UTF16 = 4,
};

/* One parse-warning sample; `row` is the 1-based record number. */
typedef struct csv_warning {
    int32_t kind;
    int64_t row;
    int32_t expected;
    int32_t actual;
} csv_warning;

#define CSV_ENCODING_NAME_MAX 64 /* longest encoding name kept, NUL included */

/* How a load read and decoded its source; kept with the table for csv_info. */
typedef struct csv_load_info {
    char encoding[CSV_ENCODING_NAME_MAX]; /* "utf-8", "utf-16le", "utf-16be" or the name given */
    int32_t bom;                /* the text began with a byte order mark */
    int32_t encoding_detected;  /* the encoding was detected, not given */
    int32_t delimiter_detected; /* the delimiter was detected, not given */
    int32_t gzip;               /* the file was a gzip stream, inflated on reading */
    uint32_t delimiter;         /* the delimiter byte used */
    uint64_t file_size;         /* bytes read from the file or stream (compressed for gzip) */
    uint64_t replaced_bytes;    /* input bytes replaced by U+FFFD while decoding */
    uint64_t invalid_utf8_bytes; /* bytes kept as read that start no well-formed
                                    UTF-8 sequence: a hint of another encoding */
} csv_load_info;

/* The arrays of a table that a stream reads (csv_table_share_take). */
struct csv_table_share;
/* The base rows a view keeps (csv_row_map.h). */
struct csv_row_map;

/* A run of body rows whose cell offsets count from `base` bytes into the
 * blob: rows first_row up to the next segment's first_row. */
typedef struct csv_segment {
    int64_t first_row;
    uint64_t base;
} csv_segment;

/* A loaded table: one blob holding every text, header and body cells
 * referring into it, and the parse-warning summary. All zero = empty.
 *
 * The blob may pass 4 GiB while a cell keeps 32-bit offsets: the body rows
 * fall into segments, each spanning less than CSV_SEGMENT_LIMIT bytes of the
 * blob from its base. A table whose texts all lie below that limit has no
 * segment array (segments null): every offset counts from the blob's start,
 * as do the headers' in any table but one whose header texts were moved
 * past the limit (header_base). */
typedef struct csv_table {
    uint32_t in_use;
    uint32_t header_line;       /* only read by the CSV writer */
    int32_t n_cols;
    int64_t n_rows;
    int64_t row_cap;
    int32_t col_cap;            /* room of `headers`, and the row stride of a
                                   rectangular body; 0 in a table built by hand:
                                   rows are n_cols wide */
    csv_cell *headers;          /* n_cols entries in use */
    csv_cell *cells;            /* the body; rectangular: row_cap x stride,
                                   row-major, the cells of a row past n_cols empty;
                                   ragged: each row's own cells, one after another */
    int64_t *row_start;         /* null: the body is rectangular. Ragged: row r
                                   holds cells[row_start[r] .. row_start[r + 1]),
                                   row_cap + 1 entries; the cells past a row's own
                                   read as empty */
    int64_t cell_cap;           /* ragged: cells the `cells` array has room for */
    char *blob;
    uint64_t blob_len;          /* bytes in use, NULs included */
    uint64_t blob_cap;
    csv_segment *segments;      /* null: one segment, base 0. Else n_segments
                                   entries, first_row ascending from 0 */
    int64_t n_segments;
    int64_t segment_cap;
    uint64_t header_base;       /* where the headers' offsets count from */
    uint64_t placed_from;       /* the texts a parse places once the body is
                                   complete (row 0's moved ones, header texts
                                   moved or named) lie from here on; every
                                   other body text lies before it, in record
                                   order. 0: none placed (a table built by hand) */
    int64_t ragged;
    int64_t blank;
    int32_t unterminated_quote;
    int64_t unterminated_row;
    int32_t truncated_utf16;
    int32_t expected_cols;
    int32_t n_samples;
    csv_warning samples[CSV_MAX_SAMPLES];
    csv_load_info load;         /* how the source was read, for csv_info */
    struct csv_table_share *share; /* non-null once a stream reads the table:
                                   it owns headers, cells, row_start and blob,
                                   and the record holds one reference to it */
    struct csv_summary_memo *memo; /* column summaries asked so far, null in a
                                   new record; freed by csv_table_free. Whoever
                                   copies a record (a stream, a view) sets the
                                   copy's to null: one record owns it */
    struct csv_row_map *map;    /* null: a table. A view: its rows, in its order,
                                   as rows of the base table, whose arrays (all
                                   the pointers above) it shares, holding one
                                   reference to `share` and one to the map */
} csv_table;

/* Parser options; delimiter outside 1..255 means comma, total_len <= 0
 * means the input length. The last three serve a load of one block of a
 * file (csv_range), whose text is the records starting in the block. */
typedef struct csv_parse_opts {
    uint32_t delimiter;
    csv_progress_fn progress;
    void *user_data;
    int64_t total_len;
    /* Non-null: the input's first record is a body row like any other; the
     * table has at least this table's columns, named by its headers when
     * has_header is set, else "1", "2", ..., and its records are checked
     * against this table's expected_cols. */
    const struct csv_table *columns_from;
    int32_t keep_mark;    /* a leading byte order mark is text, not a mark */
    int32_t more_follows; /* the file goes on past the input: an empty last
                             line is a blank line, as inside a whole load */
} csv_parse_opts;

static_assert(sizeof(csv_cell) == 8, "a cell is copied as one 64-bit unit");
static_assert(std::is_trivially_copyable_v<csv_table>, "records stay plain");
static_assert(std::is_trivially_copyable_v<csv_parse_opts>, "records stay plain");

#endif /* VELMORA_CSV_TABLE_H */
