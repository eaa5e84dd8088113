/*
 * Encodings: detection and conversion of a load's text.
 * Internal: nothing here is exported from the shared library.
 */
#ifndef VELMORA_CSV_ENCODING_H
#define VELMORA_CSV_ENCODING_H

#include <stddef.h>
#include <stdint.h>

int csv_utf16_to_utf8(const unsigned char *data, uint64_t len, int32_t big_endian,
                      uint64_t skip, char **out_text, uint64_t *out_len,
                      int32_t *out_odd);
int32_t csv_detect_delimiter(const char *data, uint64_t len, uint64_t start);
/* Output capacity csv_utf16_to_utf8 allocates for `n` input bytes,
 * floor(3n/2) + csv_utf16_step_room, or 0 when that does not fit 64 bits. */
uint64_t csv_utf16_out_cap(uint64_t n);
/* Room the UTF-16 decoder keeps free past its output: it grows the buffer
 * whenever less is left, and one step writes at most
 * csv_utf16_step_max_write bytes there. csv_utf16_out_cap includes it, so
 * that a buffer of that size for a piece's bytes is neither grown nor
 * written past while the piece is decoded. */
constexpr uint64_t csv_utf16_step_room = 8;
constexpr uint64_t csv_utf16_step_max_write = 4;  // a surrogate pair's UTF-8
static_assert(csv_utf16_step_room >= csv_utf16_step_max_write, "a step must fit the room kept");

/* Piece-wise form of csv_utf16_to_utf8, for text read a piece at a time.
 * `*out` (from csv_malloc, `*cap` bytes, sized with csv_utf16_out_cap for
 * the whole input) receives the text at `*w`, which the call advances.
 * Decodes the code units at the front of data[0..len) and sets `*used` to
 * the bytes consumed; unless `last` is set, up to 3 trailing bytes that may
 * belong to a unit completed by the next piece are left for the caller to
 * carry over. Returns 0, or -1 with "out of memory while transcoding
 * UTF-16" when the buffer had to grow and could not (it is then freed and
 * `*out` null). */
int csv_utf16_decode_piece(const unsigned char *data, uint64_t len, int32_t big_endian,
                           int32_t last, char **out, uint64_t *cap, uint64_t *w,
                           uint64_t *used);
/* csv_utf16_decode_piece that also adds to `*replaced` (may be null) two
 * bytes for every unpaired surrogate it replaces with U+FFFD. */
int csv_utf16_decode_piece_counted(const unsigned char *data, uint64_t len,
                                   int32_t big_endian, int32_t last, char **out,
                                   uint64_t *cap, uint64_t *w, uint64_t *used,
                                   uint64_t *replaced);

/* Named encodings through the C library's iconv. A converter belongs to one
 * load (so to one thread). csv_iconv_open: 0 with `*out_cd` set, or -1 with
 * "unknown encoding: %s" (or "out of memory"). */
int csv_iconv_open(const char *name, void **out_cd);
void csv_iconv_close(void *cd);
/* Converts the front of data[0..len) to UTF-8 at `*out` + `*w` (a
 * csv_malloc buffer of `*cap` bytes, grown as needed, always leaving room
 * for a NUL), advancing `*w`; `*used` receives the bytes consumed. A
 * sequence cut by the end of the piece is left for the next piece unless
 * `last` is set. Each rejected character becomes one U+FFFD: one code unit
 * of the encoding (1 byte, 2 for UTF-16 and UCS-2, 4 for UTF-32 and UCS-4),
 * its bytes counted in `*replaced`. 0, or -1 with "out of memory while
 * transcoding %s" (`name`); the buffer then stays the caller's. */
int csv_iconv_piece(void *cd, const char *name, const unsigned char *data, uint64_t len,
                    int32_t last, char **out, uint64_t *cap, uint64_t *w, uint64_t *used,
                    uint64_t *replaced);
/* Test seam: iconv calls csv_iconv_piece has made on the calling thread. */
uint64_t csv_iconv_calls(void);
/* Replaces every byte of `*text` (a csv_malloc buffer of `*len` bytes plus
 * a NUL) that starts no well-formed UTF-8 sequence with U+FFFD, adding the
 * count to `*replaced`. Well-formed text is left where it is; otherwise a
 * new buffer replaces the old one. 0, or -1 with "out of memory while
 * transcoding %s" (`name`) and `*text` untouched. */
int csv_utf8_replace_invalid(char **text, uint64_t *len, const char *name,
                             uint64_t *replaced);

#endif /* VELMORA_CSV_ENCODING_H */
