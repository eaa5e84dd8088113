/*
 * Views: a query in JSON (conditions, a text search, sort keys) compiled
 * once against a table, and the rows of the table it keeps, in order.
 * Internal: nothing here is exported from the shared library.
 */
#ifndef VELMORA_CSV_VIEW_H
#define VELMORA_CSV_VIEW_H

#include <stddef.h>
#include <stdint.h>
#include "csv_table.h"

/* A number as a cell or a query holds it: a plain integer exactly, any
 * other number as a double. */
struct csv_view_num {
    bool is_int;
    int64_t i;
    double d;
};

enum csv_view_op {
    CSV_VOP_EQ, CSV_VOP_NE, CSV_VOP_CONTAINS, CSV_VOP_STARTS, CSV_VOP_ENDS,
    CSV_VOP_IN, CSV_VOP_REGEX, CSV_VOP_LT, CSV_VOP_LE, CSV_VOP_GT, CSV_VOP_GE,
    CSV_VOP_BETWEEN, CSV_VOP_EMPTY, CSV_VOP_NONEMPTY,
};

/* One value of a condition: a number, or text (folded already when the
 * condition folds case). */
struct csv_view_value {
    bool is_num;
    csv_view_num num;
    char *text;   /* owned; NUL-terminated, `len` bytes */
    size_t len;
};

enum csv_view_node_kind { CSV_VNODE_ALL, CSV_VNODE_ANY, CSV_VNODE_TEST };

/* A condition: every child (ALL), one child (ANY), or one cell test. */
struct csv_view_node {
    csv_view_node_kind kind;
    csv_view_node *kids;   /* owned, n_kids entries */
    int32_t n_kids;
    /* A cell test. For search, `cols` lists the columns (owned) any of
     * which may hold the text, and op is CONTAINS. */
    int32_t col;
    int32_t *cols;
    int32_t n_cols;
    csv_view_op op;
    bool fold;
    csv_view_value *values;  /* owned: 1, 2 (between) or the list of `in`,
                                which is sorted (csv_view_value_cmp) so that
                                a cell is looked up, not compared with each */
    int32_t n_values;
    int32_t n_nums;          /* `in`: the numbers, first in the list */
    void *regex;             /* pcre2_code_8, owned */
};

enum csv_view_sort_as { CSV_VSORT_AUTO, CSV_VSORT_NUMBER, CSV_VSORT_TEXT };

struct csv_view_key {
    int32_t col;
    bool desc;
    csv_view_sort_as as;
};

/* A compiled query: the conditions (where and search under one ALL node)
 * and the sort keys. */
struct csv_view_query {
    csv_view_node root;
    csv_view_key *keys;  /* owned */
    int32_t n_keys;
    void *regex_ctx;     /* pcre2 general context, owned; null without regex */
    void *match_data;    /* pcre2 match data big enough for every regex; owned */
};

/* csv_view_query: parses `json` against the table's columns. Null with the
 * error set (csv_set_error) when it is not a valid query or memory ran out. */
csv_view_query *csv_view_compile(const csv_table *t, const char *json);
void csv_view_query_free(csv_view_query *q);
/* Order of two numbers, exact between integers: NaN equal to NaN and above
 * every other number, -0 equal to 0. */
int csv_view_num_cmp(const csv_view_num &a, const csv_view_num &b);
/* Order of two values: numbers (csv_view_num_cmp) before texts (bytes,
 * a text before every longer text that starts with it). */
int csv_view_value_cmp(const csv_view_value &a, const csv_view_value &b);
/* The cell's number, or false when the cell is not a number. */
bool csv_view_cell_num(const char *text, uint64_t len, csv_view_num *out);
/* Appends the Unicode case folding of text[0..len) to a buffer grown with
 * csv_realloc; bytes that start no valid UTF-8 sequence are kept as they
 * are. False when memory ran out (the buffer stays valid). */
bool csv_view_fold(const char *text, uint64_t len, char **buf, size_t *cap, size_t *out_len);

/* csv_view_rows: the 0-based rows the query keeps, in its order. 0, or -1
 * with the error set and nothing allocated. When `t` reads a share of its
 * arrays (a handle's table or view), the order of the whole base table by
 * a sort key, worked out for a view that keeps at least an eighth of it,
 * is kept in the table's sort-key cache (csv_key_cache.h) on success, and
 * later views sorting by that key read it instead of their cells. `progress` (may be null) is
 * called at the start, about every 2^20 rows tested or units of sort work,
 * and at the end, with done: rows tested so far (all of them while
 * sorting), total: the table's rows, rows: rows kept so far. Nonzero
 * cancels ("cancelled by progress callback"). */
int csv_view_rows(const csv_table *t, const char *query, csv_progress_fn progress,
                  void *user_data, int64_t **out_rows, int64_t *out_n);

#endif /* VELMORA_CSV_VIEW_H */
