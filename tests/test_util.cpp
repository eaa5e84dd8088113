/*
 * Test helpers that write input files into one temporary directory per process, read cells and
 * headers out of a parsed csv_table by length, build gzip and UTF-16LE inputs, and close every
 * handle. The directory is made on the first call to temp_path and removed with its contents at
 * process exit. write_temp goes through temp_path, so every file a test writes lands in that
 * directory. The table readers rely only on csv_cell_at, csv_cell_text and the table's n_rows,
 * n_cols and headers fields.
 */
#include "test_util.h"
#include "csv_parse.h"
#include "csv_table.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <zlib.h>

namespace vtest {
namespace {

const std::string &temp_dir() {
    // The directory is made once, on the first call, by a static initialiser that runs only once
    // even under threads. mkdtemp fills in the six X characters in place, and a failure aborts
    // because no test could write its inputs.
    static const std::string dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) abort();
        // The atexit callback is a lambda without captures and cannot see tmpl, so the path is
        // copied into a function-local static that it can reach.
        static std::string keep;
        keep = tmpl;
        atexit([] { std::error_code ec; std::filesystem::remove_all(keep, ec); });
        return tmpl;
    }();
    return dir;
}

}  // namespace

std::string temp_path(const std::string &name) { return temp_dir() + "/" + name; }

std::string write_temp(const std::string &name, const std::string &bytes) {
    std::string path = temp_path(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << path;
    return path;
}

std::string cell(const csv_table &t, int64_t row, int32_t col) {
    const csv_cell *c = csv_cell_at(&t, row, col);
    // A zero-length cell returns "" before csv_cell_text is asked for any text.
    if (c->length == 0) return "";
    // The string is built from the cell's length, not up to a terminator, so NUL bytes inside the
    // cell are kept.
    return std::string(csv_cell_text(&t, c), c->length);
}

std::string header(const csv_table &t, int32_t col) {
    // A column outside 0..n_cols-1 gives "" instead of indexing past the headers array.
    if (col < 0 || col >= t.n_cols) return "";
    const csv_cell &c = t.headers[col];
    if (c.length == 0) return "";
    return std::string(csv_cell_text(&t, &c), c.length);
}

std::vector<std::string> headers(const csv_table &t) {
    std::vector<std::string> out;
    for (int32_t c = 0; c < t.n_cols; ++c) out.push_back(header(t, c));
    return out;
}

std::vector<std::vector<std::string>> rows(const csv_table &t) {
    std::vector<std::vector<std::string>> out;
    for (int64_t r = 0; r < t.n_rows; ++r) {
        std::vector<std::string> row;
        for (int32_t c = 0; c < t.n_cols; ++c) row.push_back(cell(t, r, c));
        out.push_back(row);
    }
    return out;
}

Table::Table(const std::string &text, bool has_header, uint32_t delimiter) {
    csv_parse_opts opts{};
    opts.delimiter = delimiter;
    // A failed parse only records a test failure: the Table is still built, and its destructor
    // still calls csv_table_free on t.
    if (csv_table_parse_ex(&t, text.data(), text.size(), has_header ? 1 : 0, &opts) != 0)
        ADD_FAILURE() << "parse failed: " << csv_last_error();
}

bool all_zero(const csv_table &t) {
    // The record is compared byte by byte, padding included, with a value-initialised csv_table.
    static const csv_table zero{};
    return std::memcmp(&t, &zero, sizeof t) == 0;
}

std::string utf16le_of(const std::string &text) {
    // FF FE is the little-endian byte order mark; each char then becomes itself followed by a zero
    // byte, which is correct UTF-16LE only for ASCII input.
    std::string out = "\xFF\xFE";
    for (char c : text) {
        out += c;
        out += '\0';
    }
    return out;
}

std::string gzip(const std::string &text) {
    z_stream z{};
    // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own zlib
    // wrapper.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The buffer is sized from deflateBound plus some slack, so a single deflate call with
    // Z_FINISH can finish; afterwards the string is cut to total_out.
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void close_all() {
    // Calls csv_close on every handle number below CSV_MAX_HANDLES, whether it is open or not.
    for (int h = 0; h < CSV_MAX_HANDLES; ++h) csv_close(h);
}

}  // namespace vtest
