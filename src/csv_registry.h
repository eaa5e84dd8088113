/*
 * The handle registry, errors, the result buffer and the sources of a load.
 * Internal: nothing here is exported from the shared library.
 */
#ifndef VELMORA_CSV_REGISTRY_H
#define VELMORA_CSV_REGISTRY_H

#include <stddef.h>
#include <stdint.h>
#include "csv_table.h"

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void csv_set_error(const char *fmt, ...);
void csv_clear_error(void);
void csv_table_lock(void);
void csv_table_unlock(void);
csv_table *csv_table_get(int handle);
const char *csv_tls_put_json(const char *text, size_t len);
/* Grows the thread's result buffer (same capacity rule as csv_tls_put_json)
 * so that `len` bytes and a NUL fit, and returns it; the caller then writes
 * the text in place. Null with "out of memory for JSON buffer" on failure,
 * the previous text untouched. Writing replaces the previous text, so call
 * it only once nothing can fail any more. */
char *csv_tls_reserve_json(uint64_t len, uint64_t *fresh_from = nullptr);
/* `fresh_from` of csv_tls_reserve_json, when given, receives the offset in
 * the buffer from which its pages are fresh: the earlier answers of the
 * thread have written those before it, so a writer that prepares fresh
 * pages ahead of itself needs to prepare only those past it. */
/* For a large answer of about `len` bytes that the thread's buffer cannot
 * hold, when that buffer is small: a new block of `*cap` bytes (the
 * capacity the buffer would grow to) that can be filled while the answer's
 * exact size is still being worked out, and then made the buffer with
 * csv_tls_adopt_json; the previous text stays in place meanwhile. Null when
 * the buffer serves the answer in place, or without memory (the caller
 * then goes the usual way). */
char *csv_tls_json_block(uint64_t len, uint64_t *cap);
/* True when such a block of `cap` bytes serves an answer of `len` bytes as
 * it is: it holds it, and is not far too large for it. */
bool csv_tls_json_block_fits(uint64_t cap, uint64_t len);
/* Refits such a block to an answer of exactly `len` bytes: grown, or
 * shrunk when far too large. Null (the block freed) when it cannot hold
 * the answer. */
char *csv_tls_json_block_fit(char *block, uint64_t *cap, uint64_t len);
/* Makes the block, written with an answer of `len` bytes and its NUL, the
 * thread's result buffer, freeing the previous one; `backed` bytes from its
 * start have had their pages written. Returns the block. */
char *csv_tls_adopt_json(char *block, uint64_t cap, uint64_t len, uint64_t backed);
/* Called when the last open table is closed: the calling thread's buffer
 * gives the pages past its current answer back to the system now, and
 * every thread's buffer is fitted to its next answer. */
void csv_tls_json_release_kept(void);
/* Test seam: the calling thread's result buffer capacity and the bytes of it
 * whose pages are kept (written by an answer and not given back). */
void csv_tls_json_pages(int64_t *capacity, int64_t *backed);
int csv_read_source(const char *path, int32_t encoding, char **out_text,
                    uint64_t *out_len, int32_t *out_truncated);

#endif /* VELMORA_CSV_REGISTRY_H */
