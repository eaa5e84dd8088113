/*
 * Invariants of the library's own state, as checks that debug builds and
 * the sanitizer builds (CSV_CHECKED) keep and release builds compile out.
 * A failed check is a fault of the library, never of its input: it prints
 * where, the condition and why it must hold, then aborts.
 */
#ifndef VELMORA_CSV_CHECK_H
#define VELMORA_CSV_CHECK_H

#if !defined(NDEBUG) || defined(CSV_CHECKED)
#include <stdio.h>
#include <stdlib.h>
#define CSV_CHECKS_ON 1
#define CSV_ASSERT(cond, why)                                                      \
    ((cond) ? (void)0                                                              \
            : (fprintf(stderr, "%s:%d: invariant failed: %s (%s)\n", __FILE__,     \
                       __LINE__, #cond, why),                                      \
               abort()))
#else
#define CSV_CHECKS_ON 0
#define CSV_ASSERT(cond, why) ((void)0)
#endif

#endif /* VELMORA_CSV_CHECK_H */
