/*
 * The queries over a table.
 * Internal: nothing here is exported from the shared library.
 */
#ifndef VELMORA_CSV_QUERIES_H
#define VELMORA_CSV_QUERIES_H

#include <stddef.h>
#include <stdint.h>
#include "csv_table.h"

int csv_select_indices(const csv_table *t, const char *list, int32_t **out_cols,
                       int32_t *out_n);
int csv_search_rows(const csv_table *t, int32_t col, const char *query,
                    int32_t case_insensitive, int64_t **out_rows,
                    int64_t *out_n);
int csv_sort_rows(const csv_table *t, int32_t col, int32_t descending,
                  int64_t **out_rows, int64_t *out_n);
int32_t csv_col_unique(const csv_table *t, int32_t col);
void csv_col_stats(const csv_table *t, int32_t col, int64_t *count,
                   int64_t *nulls, int32_t *unique, int32_t *numeric,
                   double *min, double *max, double *mean);
/* The statistics of one column. */
typedef struct csv_col_figures {
    int64_t count, nulls;
    int32_t unique, numeric;
    double min, max, mean;
} csv_col_figures;
/* Takes the figures of column `col`; false stops the walk. */
typedef bool (*csv_col_figures_sink)(void *user, int32_t col, const csv_col_figures &f);
/* Hands the statistics of every column in order to `sink`, in time linear
 * in the cells the body stores. False when the sink stopped it. */
bool csv_table_stats(const csv_table *t, csv_col_figures_sink sink, void *user);
int csv_cmp_cstr(const void *a, const void *b);

#endif /* VELMORA_CSV_QUERIES_H */
