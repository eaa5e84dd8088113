// Row maps of views: refcounted like the table's share, since a stream of a
// view reads the map after the view's handle is closed, on any thread.
#include "csv_row_map.h"

#include <new>

#include "csv_alloc.h"
#include "csv_check.h"

csv_row_map *csv_row_map_new(int64_t base_rows) {
    void *mem = csv_malloc(sizeof(csv_row_map));
    if (mem == nullptr) return nullptr;
    csv_row_map *m = new (mem) csv_row_map{};
    m->refs.store(1, std::memory_order_relaxed);
    m->base_rows = base_rows;
    return m;
}

void csv_row_map_set(csv_row_map *m, int64_t *rows, int64_t n) {
    CSV_ASSERT(m->rows == nullptr && m->n == 0, "a map is given its rows once");
#if CSV_CHECKS_ON
    for (int64_t i = 0; i < n; ++i)
        CSV_ASSERT(rows[i] >= 0 && rows[i] < m->base_rows, "a view keeps rows of its base table");
#endif
    m->rows = rows;
    m->n = n;
}

void csv_row_map_take(csv_row_map *m) { m->refs.fetch_add(1, std::memory_order_relaxed); }

void csv_row_map_drop(csv_row_map *m) {
    if (m == nullptr) return;
    // As the share: release orders this holder's reads before the free.
    if (m->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    csv_free(m->rows);
    static_assert(std::is_trivially_destructible_v<csv_row_map>, "freed as plain memory");
    csv_free(m);
}
