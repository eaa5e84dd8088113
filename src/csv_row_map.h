/*
 * Row maps: the rows of the base table a view keeps, in the view's order.
 * A view record and every stream of it hold a reference; the last one
 * frees the map. Internal: nothing here is exported from the shared library.
 */
#ifndef VELMORA_CSV_ROW_MAP_H
#define VELMORA_CSV_ROW_MAP_H

#include <stdint.h>

#include <atomic>

struct csv_row_map {
    std::atomic<int64_t> refs;
    int64_t n;          /* rows kept */
    int64_t base_rows;  /* rows of the base table */
    int64_t *rows;      /* n base rows, owned (csv_malloc); null when n is 0 */
};

/* An empty map of one reference over a table of `base_rows` rows, or null
 * when out of memory. Made before the rows are known, so that nothing can
 * fail once they are. */
csv_row_map *csv_row_map_new(int64_t base_rows);
/* Gives the map its rows: `rows` (n base rows, a csv_malloc block, taken over). */
void csv_row_map_set(csv_row_map *m, int64_t *rows, int64_t n);
void csv_row_map_take(csv_row_map *m);
/* Drops one reference; the last frees the map. Null is a no-op. */
void csv_row_map_drop(csv_row_map *m);

#endif /* VELMORA_CSV_ROW_MAP_H */
