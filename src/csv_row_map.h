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

/* A map of one reference that takes `rows` (n base rows, a csv_malloc
 * block) over. Null when out of memory; `rows` is then freed. */
csv_row_map *csv_row_map_adopt(int64_t *rows, int64_t n, int64_t base_rows);
void csv_row_map_take(csv_row_map *m);
/* Drops one reference; the last frees the map. Null is a no-op. */
void csv_row_map_drop(csv_row_map *m);

#endif /* VELMORA_CSV_ROW_MAP_H */
