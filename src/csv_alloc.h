/*
 * The heap: every allocation of the library, with its test seams.
 * Internal: nothing here is exported from the shared library.
 */
#ifndef VELMORA_CSV_ALLOC_H
#define VELMORA_CSV_ALLOC_H

#include <stddef.h>
#include <stdint.h>

/*
 * Every heap call of the library goes through these, so that tests can make
 * the n-th allocation of a thread fail on purpose. */
void *csv_malloc(size_t size);
void *csv_calloc(size_t count, size_t size);
void *csv_realloc(void *ptr, size_t size);
void csv_free(void *ptr);
/* Test seam: after `n` more successful allocations on the calling thread,
 * every further allocation fails. n < 0 switches failing off. Returns the
 * number of allocations made since the last call. */
int64_t csv_alloc_fail_after(int64_t n);
/* Test seam: while on, the calling thread counts the bytes of the blocks
 * it holds through these functions (as the heap sizes them; nothing where
 * the platform cannot tell) and their peak, both from 0 at this call.
 * Returns the peak counted since the previous call. */
int64_t csv_alloc_track(int on);
/* Test seam: the bytes the calling thread holds, counted since tracking
 * was switched on (negative when it freed blocks it held before). */
int64_t csv_alloc_held(void);

/* unique_ptr deleter for buffers from csv_malloc. */
struct csv_free_deleter {
    void operator()(void *p) const { csv_free(p); }
};

#endif /* VELMORA_CSV_ALLOC_H */
