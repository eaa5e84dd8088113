/*
 * Reading and decoding a load's source.
 * Internal: nothing here is exported from the shared library.
 */
#ifndef VELMORA_CSV_SOURCE_H
#define VELMORA_CSV_SOURCE_H

#include <stddef.h>
#include <stdint.h>
#include "csv_table.h"
#include "velmora_csv.h"

/* What a load asks of its source. */
typedef struct csv_source_opts {
    int32_t encoding;          /* 0 detect, 1 bytes unchanged, 2 UTF-16 LE, 3 UTF-16 BE;
                                  other values act like 1 */
    const char *encoding_name; /* non-empty: this named encoding instead of `encoding` */
    csv_progress_fn progress;  /* may be null: called while reading, may cancel */
    void *user_data;
    uint64_t text_limit;       /* most text a source of unknown size may give;
                                  0: no limit but memory */
    uint64_t max_text;         /* the caller's cap on the text of the load, any
                                  source; 0: none. Passing it fails with
                                  "text exceeds max_text of N bytes: <path>" */
} csv_source_opts;

/* Reads the file or stream at `path` to its end, inflating gzip and
 * decoding as `opts` asks, into one csv_malloc buffer with a NUL after the
 * text, which the caller owns. `info` (may be null) receives what was read
 * and chosen (all but the delimiter fields). 0, or -1 with the message set
 * and nothing left allocated. */
int csv_read_source_ex(const char *path, const csv_source_opts *opts, char **out_text,
                       uint64_t *out_len, int32_t *out_truncated, csv_load_info *info);
/* Test seam: on the calling thread, asking a regular file's size fails
 * with `err` (as fstat would); 0 restores the real query. */
void csv_source_stat_fails_with(int err);
/* Test seam: on the calling thread, a regular file of some bytes seems
 * `bytes` longer than it is, as one that shrinks between the size query
 * and the read; 0 restores the real size. */
void csv_source_size_overstated_by(int64_t bytes);
/* Test seam: on the calling thread, the reading is reported every `bytes`
 * bytes (of text, for gzip) instead of every 64 MiB; 0 restores that. */
void csv_source_report_every(uint64_t bytes);

/* How a load reads a file's text, from the caller's encoding (`name`
 * non-empty, else the value of csv_load_ex) and the file's first bytes
 * head[0..n): one of the CSV_TEXT_ kinds. `*skip` receives the bytes of a
 * UTF-16 byte order mark the decoder drops, `*bom` whether the text begins
 * with a mark. */
enum { CSV_TEXT_UNCHANGED, CSV_TEXT_UTF8_CHECKED, CSV_TEXT_UTF16LE, CSV_TEXT_UTF16BE,
       CSV_TEXT_NAMED };
int32_t csv_source_text_kind(int32_t encoding, const char *name, const unsigned char *head,
                             size_t n, uint64_t *skip, int32_t *bom);
/* True when the iconv converter `cd` reads every byte alone as one
 * character, and each byte under 0x80 as that ASCII character: text in
 * such an encoding may be cut at any byte. */
bool csv_iconv_single_byte(void *cd);

#endif /* VELMORA_CSV_SOURCE_H */
