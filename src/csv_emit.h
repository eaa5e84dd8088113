/*
 * Result documents and the CSV writer.
 * Internal: nothing here is exported from the shared library.
 */
#ifndef VELMORA_CSV_EMIT_H
#define VELMORA_CSV_EMIT_H

#include <stddef.h>
#include <stdint.h>
#include "csv_table.h"

const char *csv_emit_headers(const csv_table *t);
const char *csv_emit_rows(const csv_table *t, const int64_t *rows,
                          int64_t rows_len, const int32_t *cols,
                          int32_t cols_len, int64_t offset, int64_t limit);
/* Test seam: the next csv_emit_rows of the calling thread reserves `bytes`
 * more (or, negative, fewer) than the text needs, as a wrong size would. */
void csv_emit_rows_misjudge(int64_t bytes);
/* Test seam: the next csv_emit_rows of the calling thread takes `bytes` as
 * the estimate of its text's size, which chooses and prepares the block a
 * large answer is written into (0: its own estimate). */
void csv_emit_rows_guess(uint64_t bytes);
const char *csv_emit_stats(const csv_table *t);
const char *csv_emit_warnings(const csv_table *t);
/* The csv_info document: how the table was loaded; of a view, also that it
 * is one and the rows of its base table. */
const char *csv_emit_info(const csv_table *t);
/* [r, ...]: the base-table rows of positions offset .. offset+limit-1 of
 * `t`, the window clipped as csv_emit_rows clips it. */
const char *csv_emit_source_rows(const csv_table *t, int64_t offset, int64_t limit);
int csv_emit_csv_fp(const csv_table *t, FILE *stream);

#endif /* VELMORA_CSV_EMIT_H */
