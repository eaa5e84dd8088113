/*
 * The sort-key cache of a table: for a column read under one sort rule, the
 * rank of every row of the table in that order, worked out once by the
 * first view that sorts by it and read by every later one, of any view of
 * the same table, in either direction. It hangs off the share of the
 * table's arrays and goes with them. Views are built outside the global
 * lock, on any thread: the cache has a lock of its own, held only to find
 * or publish an entry; a published entry never changes.
 * Internal: nothing here is exported from the shared library.
 */
#ifndef VELMORA_CSV_KEY_CACHE_H
#define VELMORA_CSV_KEY_CACHE_H

#include <stdint.h>

/* How a column is ordered: the sort key rules of a view query. */
enum csv_key_rule { CSV_KEY_AUTO = 0, CSV_KEY_NUMBER = 1, CSV_KEY_TEXT = 2 };
/* Not an order: each row's number, for the numeric tests of conditions. */
#define CSV_KEY_NUMS 3

/* One column's order under one rule, over every row of the table. */
struct csv_key_ranks {
    int32_t col;
    int32_t rule;
    int64_t n;              /* rows of the table */
    uint64_t *rank;         /* n dense ranks: equal keys, equal ranks; ascending order */
    uint64_t not_number;    /* number rule: the rank of the cells that are not
                               numbers (the highest); UINT64_MAX when none */
    bool numeric;           /* auto rule: the column orders by value */
    uint8_t *text_cell;     /* auto rule, by bytes: 1 where a cell is neither
                               empty nor a number (null otherwise) */
    /* CSV_KEY_NUMS (rank null): each cell's number as csv_view_cell_num
     * reads it: kind 0 not a number, 1 a number (num_d), 2 a plain integer
     * (num_i, and num_d its double). */
    uint8_t *num_kind;
    int64_t *num_i;
    double *num_d;
    csv_key_ranks *next;
};

struct csv_key_cache;

csv_key_cache *csv_key_cache_new(void);
void csv_key_cache_free(csv_key_cache *c);
/* The published entry for (col, rule), or null. */
const csv_key_ranks *csv_key_cache_find(csv_key_cache *c, int32_t col, int32_t rule);
/* Publishes `r`, taken over, and returns it; when another thread published
 * the same key first, frees `r` and returns that entry. */
const csv_key_ranks *csv_key_cache_put(csv_key_cache *c, csv_key_ranks *r);
/* An entry of n rows with its ranks (or, CSV_KEY_NUMS, its numbers)
 * allocated (csv_malloc), or null. */
csv_key_ranks *csv_key_ranks_new(int32_t col, int32_t rule, int64_t n);
void csv_key_ranks_free(csv_key_ranks *r);
/* Bytes the cache holds. */
uint64_t csv_key_cache_bytes(csv_key_cache *c);

#endif /* VELMORA_CSV_KEY_CACHE_H */
