// The sort-key cache: a short list of published entries under a lock of
// its own, with the bytes they hold.
#include "csv_key_cache.h"

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <new>

#include "csv_alloc.h"
#include "csv_check.h"

// Entries form a singly linked list that grows at the front, and `lock` guards both `first` and
// `bytes`.
struct csv_key_cache {
    std::mutex lock;
    csv_key_ranks *first = nullptr;
    uint64_t bytes = 0;
};

namespace {

// Estimated size of one entry. Each row costs 8 bytes for a rank, or 1 + 8 + 8 = 17 for a
// CSV_KEY_NUMS entry, plus 1 more when `text_cell` is set. For example, 1000 ranked rows give the
// struct size plus 8000.
uint64_t bytes_of(const csv_key_ranks *r) {
    const uint64_t n = static_cast<uint64_t>(r->n);
    const uint64_t per_row = r->rank != nullptr ? sizeof(uint64_t) : 1 + sizeof(int64_t) + sizeof(double);
    return sizeof(csv_key_ranks) + n * per_row + (r->text_cell != nullptr ? n : 0);
}

}  // namespace

csv_key_cache *csv_key_cache_new(void) {
    void *mem = csv_malloc(sizeof(csv_key_cache));
    // Constructed in place on csv_malloc memory, so csv_key_cache_free must run the destructor
    // before csv_free.
    return mem == nullptr ? nullptr : new (mem) csv_key_cache();
}

void csv_key_cache_free(csv_key_cache *c) {
    if (c == nullptr) return;
    // `next` is read before the entry is freed.
    for (csv_key_ranks *r = c->first; r != nullptr;) {
        csv_key_ranks *next = r->next;
        csv_key_ranks_free(r);
        r = next;
    }
    c->~csv_key_cache();
    csv_free(c);
}

const csv_key_ranks *csv_key_cache_find(csv_key_cache *c, int32_t col, int32_t rule) {
    // The lock covers only the scan; the returned entry stays readable afterwards because
    // published entries never change and are freed only with the cache.
    std::lock_guard<std::mutex> hold(c->lock);
    for (const csv_key_ranks *r = c->first; r != nullptr; r = r->next)
        if (r->col == col && r->rule == rule) return r;
    return nullptr;
}

const csv_key_ranks *csv_key_cache_put(csv_key_cache *c, csv_key_ranks *r) {
    std::lock_guard<std::mutex> hold(c->lock);
    for (const csv_key_ranks *e = c->first; e != nullptr; e = e->next) {
        // The duplicate check and the insert share one lock hold, so each (col, rule) has at most
        // one published entry.
        if (e->col == r->col && e->rule == r->rule) {
            csv_key_ranks_free(r);  // another view worked it out first
            return e;
        }
    }
    r->next = c->first;
    c->first = r;
    c->bytes += bytes_of(r);
    return r;
}

csv_key_ranks *csv_key_ranks_new(int32_t col, int32_t rule, int64_t n) {
    CSV_ASSERT(n >= 0, "a table has no negative row count");
    // Keeps `n * 8 + 1`, the largest request below, within size_t.
    if (static_cast<uint64_t>(n) > SIZE_MAX / sizeof(uint64_t) - 1) return nullptr;
    // Zeroed, so `text_cell`, `next`, `numeric` and any array not allocated start null or false.
    csv_key_ranks *r = static_cast<csv_key_ranks *>(csv_calloc(1, sizeof(csv_key_ranks)));
    if (r == nullptr) return nullptr;
    r->col = col;
    r->rule = rule;
    r->n = n;
    r->not_number = UINT64_MAX;
    const size_t un = static_cast<size_t>(n);
    if (rule == CSV_KEY_NUMS) {
        // The extra byte keeps each request non-zero when n is 0.
        r->num_kind = static_cast<uint8_t *>(csv_malloc(un + 1));
        r->num_i = static_cast<int64_t *>(csv_malloc(un * sizeof(int64_t) + 1));
        r->num_d = static_cast<double *>(csv_malloc(un * sizeof(double) + 1));
        if (r->num_kind != nullptr && r->num_i != nullptr && r->num_d != nullptr) return r;
    } else {
        r->rank = static_cast<uint64_t *>(csv_malloc(un * sizeof(uint64_t) + 1));
        if (r->rank != nullptr) return r;
    }
    csv_key_ranks_free(r);
    return nullptr;
}

void csv_key_ranks_free(csv_key_ranks *r) {
    if (r == nullptr) return;
    csv_free(r->rank);
    csv_free(r->text_cell);
    csv_free(r->num_kind);
    csv_free(r->num_i);
    csv_free(r->num_d);
    csv_free(r);
}

uint64_t csv_key_cache_bytes(csv_key_cache *c) {
    // Accepts null, unlike find and put.
    if (c == nullptr) return 0;
    std::lock_guard<std::mutex> hold(c->lock);
    return c->bytes;
}
