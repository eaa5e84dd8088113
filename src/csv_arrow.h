/*
 * The columnar export.
 * Internal: nothing here is exported from the shared library.
 */
#ifndef VELMORA_CSV_ARROW_H
#define VELMORA_CSV_ARROW_H

#include <stddef.h>
#include <stdint.h>
#include "csv_table.h"

/* Builds the stream of csv_arrow_stream from `t` (under the lock): `cols`
 * NULL for every column, else a column list. 0 with *out filled, or -1 with
 * the message set and *out untouched. The stream holds a reference to the
 * share of `t`'s arrays and builds each batch when it is asked for. */
int csv_arrow_build(csv_table *t, const char *cols, int flags,
                    struct ArrowArrayStream *out);
/* Test seam for the calling thread: batches of `batch_rows` rows (0: the
 * default of 65536), and large utf8 ("U") for a column when a batch of it
 * holds more than `text_max` bytes (0: 2^31 - 1, the most 32-bit offsets
 * reach). */
void csv_arrow_test_limits(int64_t batch_rows, uint64_t text_max);

#endif /* VELMORA_CSV_ARROW_H */
