/*
 * Column summaries: the figures of one column (counts, distinct texts, the
 * most frequent ones, and numbers or text lengths), their options, and the
 * answers a table keeps so that a summary asked again is not worked out again.
 * Internal: nothing here is exported from the shared library.
 */
#ifndef VELMORA_CSV_SUMMARY_H
#define VELMORA_CSV_SUMMARY_H

#include <stddef.h>
#include <stdint.h>
#include "csv_table.h"

#define CSV_SUMMARY_MAX_BINS 1000000 /* the widest histogram an answer holds */
#define CSV_SUMMARY_MEMO_SIZE 64     /* answers a table keeps */

/* What a summary reports beyond the counts. */
typedef struct csv_summary_opts {
    int64_t top;          /* most frequent texts listed, >= 0 */
    int64_t bins;         /* histogram bins, 1 .. CSV_SUMMARY_MAX_BINS */
    int64_t n_quantiles;
    double *quantiles;    /* owned (csv_malloc), each in [0, 1], in the order asked */
} csv_summary_opts;

/* Reads the options JSON (NULL or "": the defaults) into `out`, which
 * csv_summary_opts_free then frees. 0, or -1 with "invalid summary
 * options: ..." or "out of memory ..." and `out` holding nothing. */
int csv_summary_opts_parse(const char *json, csv_summary_opts *out);
void csv_summary_opts_free(csv_summary_opts *o);

/* The summary of column `col` (0-based) over rows 0 .. n_rows - 1 of `t`,
 * as JSON text in a new csv_malloc block of `*out_len` bytes and a NUL.
 * progress (may be null) hears of the rows read; a nonzero return cancels.
 * 0, or -1 with the message set and nothing allocated. */
int csv_summary_build(const csv_table *t, int32_t col, const csv_summary_opts *o,
                      csv_progress_fn progress, void *user_data, char **out_text,
                      size_t *out_len);

/* Test seam: while on, the calling thread counts distinct texts by sorting,
 * the way a summary goes when its hash table cannot serve. */
void csv_summary_sort_only(int on);
/* Test seam: the probes the calling thread's hash tables allow per text
 * (and none to start with) before they give way to sorting; negative
 * restores the usual allowance. */
void csv_summary_probe_allowance(int64_t per_text);

/* The answers kept with one table: the last CSV_SUMMARY_MEMO_SIZE asked. */
struct csv_summary_memo;
/* A kept answer for column `col` and options `o`, or null. */
const char *csv_summary_memo_find(const struct csv_summary_memo *m, int32_t col,
                                  const csv_summary_opts *o, size_t *out_len);
/* Keeps `text` (a csv_malloc block, taken in every case) as the answer for
 * `col` and `o` (copied), forgetting the oldest when full. Without memory
 * nothing is kept, and the call that computed the answer still succeeds. */
void csv_summary_memo_keep(csv_table *t, int32_t col, const csv_summary_opts *o, char *text,
                           size_t len);
void csv_summary_memo_free(struct csv_summary_memo *m);

#endif /* VELMORA_CSV_SUMMARY_H */
