// View queries: the JSON text of a query parsed and checked against a
// table's columns into an owned tree of conditions and a list of sort keys.
// Every text a condition compares is folded here, once, when it folds case;
// every regex is compiled here, once.
#include <inttypes.h>
#include <string.h>

#include <algorithm>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <yyjson.h>

#include "csv_alloc.h"
#include "csv_cells.h"
#include "csv_check.h"
#include "csv_registry.h"
#include "csv_table.h"
#include "csv_view.h"

namespace {

// Conditions nest at most this deep, which bounds the recursion of both the
// parse and the evaluation.
constexpr int k_max_depth = 64;

// Prefix of every message about a malformed query; unknown-column and out-of-memory messages go
// without it.
const char k_bad[] = "invalid view query: ";

// yyjson allocator hooks: every block the JSON document takes comes from csv_malloc and goes back
// through csv_free; the context argument and the old size are not used.
void *jalloc(void *, size_t n) { return csv_malloc(n); }
void *jrealloc(void *, void *p, size_t, size_t n) { return csv_realloc(p, n); }
void jfree(void *, void *p) { csv_free(p); }
// Fields in yyjson's order: malloc, realloc, free, then a null context.
const yyjson_alc k_json_alc = {jalloc, jrealloc, jfree, nullptr};

// The same hooks for PCRE2, in its argument order (size or pointer first, context last), handed to
// pcre2_general_context_create.
void *pcre_alloc(size_t n, void *) { return csv_malloc(n); }
void pcre_free(void *p, void *) { csv_free(p); }

struct op_name {
    const char *name;
    csv_view_op op;
};
// Both directions use this table: parse_cond maps a name to an op, and op_text maps an op back to
// its name for messages.
constexpr op_name k_ops[] = {
    {"eq", CSV_VOP_EQ},         {"ne", CSV_VOP_NE},       {"contains", CSV_VOP_CONTAINS},
    {"starts", CSV_VOP_STARTS}, {"ends", CSV_VOP_ENDS},   {"in", CSV_VOP_IN},
    {"regex", CSV_VOP_REGEX},   {"lt", CSV_VOP_LT},       {"le", CSV_VOP_LE},
    {"gt", CSV_VOP_GT},         {"ge", CSV_VOP_GE},       {"between", CSV_VOP_BETWEEN},
    {"empty", CSV_VOP_EMPTY},   {"nonempty", CSV_VOP_NONEMPTY},
};

// Linear search over the 14 entries; "?" comes back only for an op not in the table.
const char *op_text(csv_view_op op) {
    for (const op_name &o : k_ops)
        if (o.op == op) return o.name;
    return "?";
}

// Returns false so that a caller can end with `return oom();`.
bool oom() {
    csv_set_error("out of memory for view query");
    return false;
}

// Declared ahead because free_node and free_kids call each other down the tree.
void free_node(csv_view_node *n);

// Children sit in one contiguous array: each child's contents are freed, then the array once. Only
// the first n are visited, the count parse_conds keeps up to date, so the zeroed slots past it are
// skipped.
void free_kids(csv_view_node *kids, int32_t n) {
    for (int32_t i = 0; i < n; ++i) free_node(&kids[i]);
    csv_free(kids);
}

// Frees what the node owns, then zeroes it so that no pointer into freed memory is left.
void free_node(csv_view_node *n) {
    free_kids(n->kids, n->n_kids);
    // The count covers every slot alloc_values made, filled or not; unfilled and numeric slots
    // still have the null text from its calloc.
    for (int32_t i = 0; i < n->n_values; ++i) csv_free(n->values[i].text);
    csv_free(n->values);
    csv_free(n->cols);
    pcre2_code_free(static_cast<pcre2_code *>(n->regex));
    memset(n, 0, sizeof *n);
}

// Shared state of one compile.
struct compiler {
    // The table whose columns the names and numbers are resolved against.
    const csv_table *t;
    // The query being filled; compile_regex makes its regex context on first need.
    csv_view_query *q;
    char *fold_buf = nullptr;  // scratch for folding texts
    size_t fold_cap = 0;
    // One buffer serves every set_text call of a compile and is freed here when the compile ends,
    // on success or failure.
    ~compiler() { csv_free(fold_buf); }
};

// The column a "col" value names: a header text or a 1-based number.
bool resolve_col(const compiler &c, yyjson_val *v, const char *where, int32_t *out) {
    // A header text goes to csv_resolve_col, which gives a negative index when no column has that
    // name.
    if (yyjson_is_str(v)) {
        const int32_t i = csv_resolve_col(c.t, yyjson_get_str(v));
        if (i < 0) {
            csv_set_error("unknown column: %s", yyjson_get_str(v));
            return false;
        }
        *out = i;
        return true;
    }
    // A whole JSON number is 1-based: "col": 3 gives index 2, and 0 or anything past n_cols is
    // refused. A real such as 2.0 is not an int and falls to the error below.
    if (yyjson_is_int(v)) {
        const int64_t n = yyjson_get_sint(v);
        // An unsigned value above INT64_MAX would come back from yyjson_get_sint as a negative
        // number, so this branch reports it as written.
        if (yyjson_is_uint(v) && yyjson_get_uint(v) > INT64_MAX) {
            csv_set_error("unknown column: %" PRIu64, yyjson_get_uint(v));
            return false;
        }
        if (n < 1 || n > c.t->n_cols) {
            csv_set_error("unknown column: %" PRId64, n);
            return false;
        }
        *out = static_cast<int32_t>(n - 1);
        return true;
    }
    csv_set_error("%s%s: col must be a column name or a 1-based number", k_bad, where);
    return false;
}

// Reads "case": "exact" or "fold".
bool read_case(yyjson_val *v, const char *where, bool *fold) {
    // yyjson_equals_str is false for a non-string too, so "case": true also reaches the error.
    if (yyjson_equals_str(v, "exact")) *fold = false;
    else if (yyjson_equals_str(v, "fold")) *fold = true;
    else {
        csv_set_error("%s%s: case must be \"exact\" or \"fold\"", k_bad, where);
        return false;
    }
    return true;
}

// The stored text is a copy owned by the value and freed in free_node, because the JSON document
// is freed once compiling ends. When folding, csv_view_fold writes into the shared buffer and that
// is what gets copied. The extra byte holds a terminating NUL, so an empty text still gets a
// one-byte block.
bool set_text(compiler &c, csv_view_value *out, const char *s, size_t len, bool fold) {
    if (fold) {
        size_t n = 0;
        if (!csv_view_fold(s, len, &c.fold_buf, &c.fold_cap, &n)) return oom();
        s = c.fold_buf;
        len = n;
    }
    out->text = static_cast<char *>(csv_malloc(len + 1));
    if (out->text == nullptr) return oom();
    if (len) memcpy(out->text, s, len);
    out->text[len] = '\0';
    out->len = len;
    return true;
}

// A JSON number or string into a value; `num_ok`/`text_ok` say which the
// op takes.
bool read_value(compiler &c, yyjson_val *v, bool fold, bool num_ok, csv_view_value *out) {
    // Numbers are taken only where the op allows them. Signed ints, and unsigned ints up to
    // INT64_MAX, keep an exact integer plus its double: 5 gives i 5 and d 5.0. Reals and larger
    // unsigned ints such as 18446744073709551615 keep only d.
    if (num_ok && yyjson_is_num(v)) {
        out->is_num = true;
        csv_view_num &n = out->num;
        if (yyjson_is_sint(v) || (yyjson_is_uint(v) && yyjson_get_uint(v) <= INT64_MAX)) {
            n.is_int = true;
            n.i = yyjson_get_sint(v);
            n.d = static_cast<double>(n.i);
        } else {
            n.is_int = false;
            n.d = yyjson_get_num(v);
        }
        return true;
    }
    if (yyjson_is_str(v)) return set_text(c, out, yyjson_get_str(v), yyjson_get_len(v), fold);
    // Any other JSON type gives false with no error set, so each caller sets its own message.
    return false;
}

// Zeroed, so every value starts as a non-number with null text. A count of 0 still gets one slot,
// so values is non-null while n_values is 0.
bool alloc_values(csv_view_node *n, size_t count) {
    n->values = static_cast<csv_view_value *>(csv_calloc(count ? count : 1, sizeof(csv_view_value)));
    if (n->values == nullptr) return oom();
    n->n_values = static_cast<int32_t>(count);
    return true;
}

// The first regex of a query makes one general context routed to csv_malloc and one match data
// block with a single pair. Later regexes of the same query reuse both, and csv_view_query_free
// releases them.
bool compile_regex(compiler &c, csv_view_node *n, yyjson_val *v) {
    csv_view_query *q = c.q;
    if (q->regex_ctx == nullptr) {
        q->regex_ctx = pcre2_general_context_create(pcre_alloc, pcre_free, nullptr);
        if (q->regex_ctx == nullptr) return oom();
        q->match_data = pcre2_match_data_create(1, static_cast<pcre2_general_context *>(q->regex_ctx));
        if (q->match_data == nullptr) return oom();
    }
    pcre2_compile_context *cc =
        pcre2_compile_context_create(static_cast<pcre2_general_context *>(q->regex_ctx));
    if (cc == nullptr) return oom();
    // The pattern itself is not folded; "fold" is met by PCRE2_CASELESS instead.
    // PCRE2_MATCH_INVALID_UTF lets a cell that is not valid UTF-8 be matched rather than end in an
    // error.
    uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (n->fold) opts |= PCRE2_CASELESS;
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(yyjson_get_str(v)),
                                   yyjson_get_len(v), opts, &err, &off, cc);
    // The compile context is used only by pcre2_compile and is released on both outcomes.
    pcre2_compile_context_free(cc);
    if (re == nullptr) {
        // A heap failure is reported as out of memory, not as a bad pattern.
        if (err == PCRE2_ERROR_HEAP_FAILED) return oom();
        PCRE2_UCHAR msg[256];
        // A message that cannot be fetched becomes "?"; off is the offset into the pattern that
        // PCRE2 reports for the error.
        if (pcre2_get_error_message(err, msg, sizeof msg) < 0) strcpy(reinterpret_cast<char *>(msg), "?");
        csv_set_error("%sregex: %s at offset %zu", k_bad, reinterpret_cast<char *>(msg),
                      static_cast<size_t>(off));
        return false;
    }
    // Without JIT (or when it cannot compile this pattern) the interpreter runs.
    pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
    n->regex = re;
    return true;
}

// The value of a cell test, checked against what its op takes.
bool read_test_value(compiler &c, csv_view_node *n, yyjson_val *v) {
    // v is null when the condition has no "value" key; a JSON null is a non-null value pointer and
    // counts as given.
    const char *op = op_text(n->op);
    switch (n->op) {
    case CSV_VOP_EMPTY:
    case CSV_VOP_NONEMPTY:
        // So "value": null is refused here as well.
        if (v != nullptr) {
            csv_set_error("%sop %s takes no value", k_bad, op);
            return false;
        }
        return true;
    case CSV_VOP_EQ: case CSV_VOP_NE: case CSV_VOP_LT: case CSV_VOP_LE:
    case CSV_VOP_GT: case CSV_VOP_GE:
        if (!alloc_values(n, 1)) return false;
        if (v != nullptr && read_value(c, v, n->fold, true, &n->values[0])) return true;
        // read_value fails on a string only when set_text ran out of memory; that error is already
        // set and is kept.
        if (n->values[0].text == nullptr && v != nullptr && yyjson_is_str(v)) return false;
        csv_set_error("%sop %s wants a number or a string value", k_bad, op);
        return false;
    case CSV_VOP_CONTAINS: case CSV_VOP_STARTS: case CSV_VOP_ENDS:
        if (!alloc_values(n, 1)) return false;
        // Texts only, so read_value is told to refuse numbers.
        if (v != nullptr && yyjson_is_str(v)) return read_value(c, v, n->fold, false, &n->values[0]);
        csv_set_error("%sop %s wants a string value", k_bad, op);
        return false;
    case CSV_VOP_REGEX:
        // No value slot is made: the compiled pattern in n->regex is the whole test, and n_values
        // stays 0.
        if (v != nullptr && yyjson_is_str(v)) return compile_regex(c, n, v);
        csv_set_error("%sop regex wants a string value", k_bad);
        return false;
    case CSV_VOP_IN: {
        if (v == nullptr || !yyjson_is_arr(v)) {
            csv_set_error("%sop in wants a list of numbers and strings", k_bad);
            return false;
        }
        // Slots are counted from the list length before any element is read. An empty list gives
        // n_values 0, and the evaluation then matches no cell.
        if (!alloc_values(n, yyjson_arr_size(v))) return false;
        size_t i, max;
        yyjson_val *e;
        yyjson_arr_foreach(v, i, max, e) {
            if (!yyjson_is_num(e) && !yyjson_is_str(e)) {
                csv_set_error("%sop in wants a list of numbers and strings", k_bad);
                return false;
            }
            // Types were checked just above, so this can fail only for lack of memory.
            if (!read_value(c, e, n->fold, true, &n->values[i])) return false;
            n->n_nums += n->values[i].is_num ? 1 : 0;
        }
        CSV_ASSERT(n->n_nums <= n->n_values, "the numbers are some of the values");
        // Sorted once here, each cell costs a binary search, not a pass.
        std::sort(n->values, n->values + n->n_values,
                  [](const csv_view_value &a, const csv_view_value &b) {
                      // The evaluation binary-searches the first n_nums values as numbers and the
                      // rest as texts, which relies on this order putting every number ahead of
                      // every text.
                      return csv_view_value_cmp(a, b) < 0;
                  });
        return true;
    }
    case CSV_VOP_BETWEEN: {
        // lo and hi come back null for a missing value or one that is not a list, so both type
        // checks fail and the error below is set. Mixed or longer lists such as [1, "x"] or [1, 2,
        // 3] are refused too.
        yyjson_val *lo = yyjson_arr_get(v, 0), *hi = yyjson_arr_get(v, 1);
        const bool nums = yyjson_is_num(lo) && yyjson_is_num(hi);
        const bool strs = yyjson_is_str(lo) && yyjson_is_str(hi);
        if (yyjson_arr_size(v) != 2 || (!nums && !strs)) {
            csv_set_error("%sop between wants [low, high], two numbers or two strings", k_bad);
            return false;
        }
        if (!alloc_values(n, 2)) return false;
        // Bounds are kept as given, so a low above the high matches no cell.
        return read_value(c, lo, n->fold, true, &n->values[0]) &&
               read_value(c, hi, n->fold, true, &n->values[1]);
    }
    }
    return false;
}

bool parse_cond(compiler &c, yyjson_val *v, csv_view_node *n, int depth);

// extra reserves slots after the list's conditions; parse_root uses one for the search. arr is
// null when there is no "where": its size is then 0 and the loop body never runs.
bool parse_conds(compiler &c, yyjson_val *arr, csv_view_node *n, int depth, size_t extra) {
    const size_t count = yyjson_arr_size(arr) + extra;
    n->kids = static_cast<csv_view_node *>(csv_calloc(count ? count : 1, sizeof(csv_view_node)));
    if (n->kids == nullptr) return oom();
    size_t i, max;
    yyjson_val *e;
    yyjson_arr_foreach(arr, i, max, e) {
        // The count is raised before each child is parsed. When one fails, free_kids frees it and
        // every earlier sibling and never touches the zeroed slots past it.
        n->n_kids = static_cast<int32_t>(i + 1);
        // Root conditions sit at depth 1, and each nested "any" adds one.
        if (!parse_cond(c, e, &n->kids[i], depth + 1)) return false;
    }
    return true;
}

bool parse_any(compiler &c, yyjson_val *v, csv_view_node *n, int depth) {
    // An "any" object holds that key alone; mixing it with col or op is refused.
    if (yyjson_obj_size(v) != 1) {
        csv_set_error("%san \"any\" condition holds no other key", k_bad);
        return false;
    }
    yyjson_val *list = yyjson_obj_get(v, "any");
    if (!yyjson_is_arr(list)) {
        csv_set_error("%sany wants a list of conditions", k_bad);
        return false;
    }
    n->kind = CSV_VNODE_ANY;
    // An empty list gives a group with no children, which the evaluation never finds holding.
    return parse_conds(c, list, n, depth, 0);
}

bool parse_cond(compiler &c, yyjson_val *v, csv_view_node *n, int depth) {
    // Checked first: with k_max_depth at 64, a condition nested 65 levels down is refused before
    // its keys are read.
    if (depth > k_max_depth) {
        csv_set_error("%sconditions nest deeper than %d", k_bad, k_max_depth);
        return false;
    }
    if (!yyjson_is_obj(v)) {
        csv_set_error("%sa condition is an object", k_bad);
        return false;
    }
    // Any object with an "any" key is treated as a group, whatever else it holds; parse_any then
    // refuses the extra keys.
    if (yyjson_obj_get(v, "any") != nullptr) return parse_any(c, v, n, depth);
    n->kind = CSV_VNODE_TEST;
    yyjson_val *col = nullptr, *op = nullptr, *value = nullptr, *cs = nullptr;
    size_t i, max;
    yyjson_val *k, *val;
    // A key given twice keeps its last value.
    yyjson_obj_foreach(v, i, max, k, val) {
        if (yyjson_equals_str(k, "col")) col = val;
        else if (yyjson_equals_str(k, "op")) op = val;
        else if (yyjson_equals_str(k, "value")) value = val;
        else if (yyjson_equals_str(k, "case")) cs = val;
        else {
            csv_set_error("%sunknown key in condition: %s", k_bad, yyjson_get_str(k));
            return false;
        }
    }
    if (col == nullptr || op == nullptr) {
        csv_set_error("%sa condition needs col and op", k_bad);
        return false;
    }
    if (!yyjson_is_str(op)) {
        csv_set_error("%sop must be a string", k_bad);
        return false;
    }
    bool known = false;
    // Names are distinct, so at most one entry matches; the loop does not stop early.
    for (const op_name &o : k_ops)
        if (yyjson_equals_str(op, o.name)) {
            n->op = o.op;
            known = true;
        }
    if (!known) {
        csv_set_error("%sunknown op: %s", k_bad, yyjson_get_str(op));
        return false;
    }
    // col and case are read before the value because read_test_value folds texts by n->fold. That
    // flag is false from the zeroed node unless "case" says "fold".
    if (!resolve_col(c, col, "condition", &n->col)) return false;
    if (cs != nullptr && !read_case(cs, "condition", &n->fold)) return false;
    return read_test_value(c, n, value);
}

// "search": {"text": ..., "cols": null or [...], "case": ...} as one test.
bool parse_search(compiler &c, yyjson_val *v, csv_view_node *n) {
    if (!yyjson_is_obj(v)) {
        csv_set_error("%ssearch must be an object", k_bad);
        return false;
    }
    n->kind = CSV_VNODE_TEST;
    n->op = CSV_VOP_CONTAINS;
    // A search is a contains test that folds unless "case": "exact" is given.
    n->fold = true;
    yyjson_val *text = nullptr, *cols = nullptr, *cs = nullptr;
    size_t i, max;
    yyjson_val *k, *val;
    yyjson_obj_foreach(v, i, max, k, val) {
        if (yyjson_equals_str(k, "text")) text = val;
        else if (yyjson_equals_str(k, "cols")) cols = val;
        else if (yyjson_equals_str(k, "case")) cs = val;
        else {
            csv_set_error("%sunknown key in search: %s", k_bad, yyjson_get_str(k));
            return false;
        }
    }
    // A missing text is a null pointer here, which also fails this check.
    if (!yyjson_is_str(text)) {
        csv_set_error("%ssearch: text must be a string", k_bad);
        return false;
    }
    // Read before the text is stored at the end, which folds by it.
    if (cs != nullptr && !read_case(cs, "search", &n->fold)) return false;
    if (cols != nullptr && !yyjson_is_null(cols) && !yyjson_is_arr(cols)) {
        csv_set_error("%ssearch: cols must be null or a list of columns", k_bad);
        return false;
    }
    // Absent or null cols mean every column, numbered 0 .. n_cols - 1 below. An empty list gives
    // n_cols 0, and no row passes such a search.
    const size_t count = yyjson_is_arr(cols) ? yyjson_arr_size(cols) : static_cast<size_t>(c.t->n_cols);
    // Not zeroed: n_cols is set only after every entry is written, so a failed resolve leaves it 0
    // and only the block itself is freed.
    n->cols = static_cast<int32_t *>(csv_malloc((count ? count : 1) * sizeof(int32_t)));
    if (n->cols == nullptr) return oom();
    if (yyjson_is_arr(cols)) {
        yyjson_arr_foreach(cols, i, max, val)
            if (!resolve_col(c, val, "search", &n->cols[i])) return false;
    } else {
        for (size_t j = 0; j < count; ++j) n->cols[j] = static_cast<int32_t>(j);
    }
    n->n_cols = static_cast<int32_t>(count);
    if (!alloc_values(n, 1)) return false;
    // The value slot is made last; with num_ok false, read_value stores only the text, folded when
    // n->fold is set.
    return read_value(c, text, n->fold, false, &n->values[0]);
}

// Keys come zeroed from parse_sort, so desc is false unless given, and a repeated key keeps its
// last value.
bool parse_key(compiler &c, yyjson_val *v, csv_view_key *key) {
    if (!yyjson_is_obj(v)) {
        csv_set_error("%sa sort key is an object", k_bad);
        return false;
    }
    yyjson_val *col = nullptr;
    size_t i, max;
    yyjson_val *k, *val;
    yyjson_obj_foreach(v, i, max, k, val) {
        if (yyjson_equals_str(k, "col")) {
            col = val;
        } else if (yyjson_equals_str(k, "desc")) {
            if (!yyjson_is_bool(val)) {
                csv_set_error("%ssort: desc must be true or false", k_bad);
                return false;
            }
            key->desc = yyjson_get_bool(val);
        } else if (yyjson_equals_str(k, "as")) {
            // Any other name, and any non-string, is refused.
            if (yyjson_equals_str(val, "auto")) key->as = CSV_VSORT_AUTO;
            else if (yyjson_equals_str(val, "number")) key->as = CSV_VSORT_NUMBER;
            else if (yyjson_equals_str(val, "text")) key->as = CSV_VSORT_TEXT;
            else {
                csv_set_error("%ssort: as must be \"auto\", \"number\" or \"text\"", k_bad);
                return false;
            }
        } else {
            csv_set_error("%sunknown key in sort: %s", k_bad, yyjson_get_str(k));
            return false;
        }
    }
    if (col == nullptr) {
        csv_set_error("%sa sort key needs col", k_bad);
        return false;
    }
    return resolve_col(c, col, "sort", &key->col);
}

bool parse_sort(compiler &c, yyjson_val *v) {
    if (!yyjson_is_arr(v)) {
        csv_set_error("%ssort must be a list of keys", k_bad);
        return false;
    }
    const size_t count = yyjson_arr_size(v);
    // n_keys is set before the keys are parsed; a key owns no memory, so a part-filled list is
    // freed whole by csv_free. An empty list gives no keys, and the rows keep their filtered
    // order.
    c.q->keys = static_cast<csv_view_key *>(csv_calloc(count ? count : 1, sizeof(csv_view_key)));
    if (c.q->keys == nullptr) return oom();
    c.q->n_keys = static_cast<int32_t>(count);
    size_t i, max;
    yyjson_val *e;
    yyjson_arr_foreach(v, i, max, e)
        if (!parse_key(c, e, &c.q->keys[i])) return false;
    return true;
}

bool parse_root(compiler &c, yyjson_val *root) {
    // where, search and sort are each optional. An empty object gives a root with no children and
    // no keys, so the evaluation keeps every row in table order.
    if (!yyjson_is_obj(root)) {
        csv_set_error("%sa view query is a JSON object", k_bad);
        return false;
    }
    yyjson_val *where = nullptr, *search = nullptr, *sort = nullptr;
    size_t i, max;
    yyjson_val *k, *val;
    yyjson_obj_foreach(root, i, max, k, val) {
        if (yyjson_equals_str(k, "where")) where = val;
        else if (yyjson_equals_str(k, "search")) search = val;
        else if (yyjson_equals_str(k, "sort")) sort = val;
        else {
            csv_set_error("%sunknown key: %s", k_bad, yyjson_get_str(k));
            return false;
        }
    }
    // Checked here because parse_conds takes a non-list without complaint and simply sees no
    // conditions.
    if (where != nullptr && !yyjson_is_arr(where)) {
        csv_set_error("%swhere must be a list of conditions", k_bad);
        return false;
    }
    // The search is one more condition of the root's.
    csv_view_node *root_node = &c.q->root;
    // The root holds only when all of its children hold.
    root_node->kind = CSV_VNODE_ALL;
    const size_t extra = search != nullptr ? 1 : 0;
    if (!parse_conds(c, where, root_node, 0, extra)) return false;
    if (search != nullptr) {
        // The search takes the slot reserved after the where conditions, so with two conditions it
        // is kids[2]. n_kids counts it before parsing, so a failure frees it.
        const int32_t at = static_cast<int32_t>(yyjson_arr_size(where));
        root_node->n_kids = at + 1;
        if (!parse_search(c, search, &root_node->kids[at])) return false;
    }
    // Sort is parsed last, so an error in where or search is the one reported.
    return sort == nullptr || parse_sort(c, sort);
}

}  // namespace

// Returns an owned query, or null with the error set. The JSON text must be NUL-terminated because
// its length comes from strlen.
csv_view_query *csv_view_compile(const csv_table *t, const char *json) {
    if (t == nullptr || json == nullptr) {
        csv_set_error("%sno table or no query", k_bad);
        return nullptr;
    }
    yyjson_read_err err;
    // Flags 0 mean the text is only read, never written; the cast only meets the parameter type.
    yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(json), strlen(json), 0, &k_json_alc, &err);
    if (doc == nullptr) {
        if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) oom();
        else csv_set_error("%s%s at %zu", k_bad, err.msg, err.pos);
        return nullptr;
    }
    // Zeroed, so the root has no children, fold is off and every pointer is null until parsed.
    // csv_view_query_free relies on this for a part-built query.
    csv_view_query *q = static_cast<csv_view_query *>(csv_calloc(1, sizeof(csv_view_query)));
    bool ok = q != nullptr ? true : oom();
    if (ok) {
        // The compiler lives only for the parse, so its fold buffer is freed before the document.
        compiler c{t, q};
        ok = parse_root(c, yyjson_doc_get_root(doc));
    }
    // The document can go on either outcome: texts were copied by set_text and patterns were
    // compiled.
    yyjson_doc_free(doc);
    if (!ok) {
        // Frees whatever the failed parse had built.
        csv_view_query_free(q);
        return nullptr;
    }
    return q;
}

void csv_view_query_free(csv_view_query *q) {
    // A null query is accepted and does nothing.
    if (q == nullptr) return;
    free_node(&q->root);
    csv_free(q->keys);
    // Both are still null for a query without a regex, which the PCRE2 free functions accept.
    pcre2_match_data_free(static_cast<pcre2_match_data *>(q->match_data));
    pcre2_general_context_free(static_cast<pcre2_general_context *>(q->regex_ctx));
    csv_free(q);
}
