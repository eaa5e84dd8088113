/*
 * Loading the records that start in a byte range.
 * Internal: nothing here is exported from the shared library.
 */
#ifndef VELMORA_CSV_RANGE_H
#define VELMORA_CSV_RANGE_H

#include <stddef.h>
#include <stdint.h>
#include "csv_table.h"
#include "velmora_csv.h"

/* Loads into `*out` the records of `path` that start in [offset, offset +
 * length) (see csv_load_range); `info` receives how. 0, -1 with the message
 * set, or 1 for a gzip file asked for whole: the caller loads it whole.
 * `*truncated` is set when the table ends at an odd UTF-16 byte. */
int csv_range_load(const char *path, int has_header, int delimiter, int encoding,
                   const char *encoding_name, int64_t offset, int64_t length, int start_state,
                   csv_progress_fn progress, void *user_data, csv_table *out,
                   csv_load_info *info, int32_t *truncated);
/* The state map of one range (see csv_range_scan). 0 or -1. */
int csv_range_map(const char *path, int delimiter, int encoding, const char *encoding_name,
                  int64_t offset, int64_t length, int32_t *out_map);
/* Test seam: on the calling thread, range scans and loads step every unit
 * through the automaton instead of skipping from quote to quote. */
void csv_range_bytewise_for_tests(int on);

#endif /* VELMORA_CSV_RANGE_H */
