// The tool's short syntax for views: --where filters, --sort keys and
// --search, read from the command line and turned into the library's JSON
// view query.
#ifndef VELMORA_CLI_FILTER_H
#define VELMORA_CLI_FILTER_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// A column as written: a name, or #N (position > 0), the N-th column.
struct column_ref {
    std::string name;     // the name, or the #N text as written
    size_t position = 0;  // 0: a name
};

enum class filter_op {
    eq, ne, lt, le, gt, ge, contains, contains_folded, starts, ends, regex, in, between, empty, nonempty
};

// A value of a condition: a bare number is compared as a number, anything
// else (a quoted value too) as bytes.
struct filter_value {
    std::string text;
    bool number = false;
};

struct condition {
    column_ref col;
    filter_op op = filter_op::eq;
    std::vector<filter_value> values;  // none for empty / nonempty
};

// One --where: it holds when any of its conditions does.
using filter = std::vector<condition>;

enum class sort_as { automatic, number, text };

struct sort_key {
    column_ref col;
    bool desc = false;
    sort_as as = sort_as::automatic;
};

// What the command line asks of the view; empty() when no view is wanted.
struct view_request {
    std::vector<filter> where;
    bool has_search = false;
    std::string search;
    std::vector<sort_key> sort;

    bool empty() const { return where.empty() && !has_search && sort.empty(); }
};

// Reads one --where expression. False with the problem and its position
// (in characters, from 1) in `error`.
bool parse_filter(std::string_view expr, filter &out, std::string &error);

// Reads a --sort list such as "-price,name:text" and appends its keys.
bool parse_sort_keys(std::string_view text, std::vector<sort_key> &out, std::string &error);

// The library's JSON query for the request. Every #N must name one of
// `n_cols` columns: false with "unknown column: #N" otherwise.
bool view_query_json(const view_request &request, size_t n_cols, std::string &json, std::string &error);

}  // namespace cli

#endif
