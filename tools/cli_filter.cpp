/*
 * Turns the text of the --where and --sort options into filters and sort keys, then writes them
 * with a search as one JSON query through yyjson. A scanner walks one expression a token at a
 * time. read_condition reads a column, then a symbol operator or the words is, in or between, and
 * parse_filter joins conditions separated by '|'. parse_sort_keys reads comma-separated keys with
 * an optional sign and ':type'. view_query_json then builds the query with query_builder, checking
 * #N positions against the column count; usage problems set the caller's error string and return
 * false, while running out of memory throws std::bad_alloc.
 */
#include "cli_filter.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include <yyjson.h>

namespace cli {

namespace {

// A bare column stops at any of these, so "age>=30" splits into the column "age" and the operator
// without spaces; '|' is here too, so a column also ends at the next condition.
constexpr std::string_view op_chars = "=!<>~^$|";
constexpr const char *op_list = "= != < <= > >= ~ ~~ ^= $= =~ in between is";

bool is_space(char c) { return c == ' ' || c == '\t'; }

// 1-based position in characters of byte `at`, for messages.
size_t char_position(std::string_view text, size_t at) {
    // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx) before `at`, starting from 1:
    // in "é=1" (C3 A9 3D) the '=' at byte 2 is character 2.
    size_t n = 1;
    for (size_t i = 0; i < at && i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
    return n;
}

// A plain decimal number, written as the library reads one: a sign, digits
// with an optional fraction, an optional exponent.
bool is_number(std::string_view s) {
    // Digits are counted over both the integer part and the fraction, so "5." and ".5" pass while
    // "-" or "." alone fail; "1e" fails because an exponent needs digits.
    size_t i = 0, digits = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        size_t exp = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
        if (exp == 0) return false;
    }
    return i == s.size();
}

// Reads the text of one --where or --sort a token at a time. Every error
// names the expression and where in it the problem is.
class scanner {
public:
    // Holds a reference to the caller's error string; fail() fills it and returns false, so
    // readers can end with `return sc.fail(...)`.
    scanner(std::string_view text, const char *what, std::string &error)
        : text_(text), what_(what), error_(error) {}

    size_t at() const { return at_; }
    bool done() const { return at_ >= text_.size(); }
    char peek() const { return done() ? '\0' : text_[at_]; }
    bool next_is(std::string_view s) const { return text_.substr(at_, s.size()) == s; }
    void skip(size_t n) { at_ += n; }
    void skip_spaces() {
        while (!done() && is_space(text_[at_])) ++at_;
    }

    bool fail(const std::string &why, size_t where) {
        error_ = std::string("bad ") + what_ + " '" + std::string(text_) + "': " + why + " at character " +
                 std::to_string(char_position(text_, where));
        return false;
    }
    bool fail(const std::string &why) { return fail(why, at_); }

    // A quoted text ('..' or ".."): a backslash keeps the next character
    // when that is the quote or a backslash, and is kept itself otherwise,
    // so that a regular expression needs no doubling.
    bool quoted(std::string &out) {
        // The current character must be the opening quote. With the quote ', 'a\'b' reads as a'b
        // and '\d' keeps its backslash as \d.
        const char quote = text_[at_];
        const size_t start = at_++;
        out.clear();
        while (!done()) {
            char c = text_[at_++];
            if (c == quote) return true;
            if (c == '\\' && !done() && (text_[at_] == quote || text_[at_] == '\\')) c = text_[at_++];
            out += c;
        }
        // The error points at the opening quote, not at the end of the text.
        return fail("unterminated quote", start);
    }

    // A bare word up to a space or any of `stops`.
    std::string_view bare(std::string_view stops) {
        const size_t start = at_;
        while (!done() && !is_space(text_[at_]) && stops.find(text_[at_]) == std::string_view::npos) ++at_;
        return text_.substr(start, at_ - start);
    }

    // Bare text up to any of `stops`, without its trailing spaces.
    std::string_view bare_to(std::string_view stops) {
        // Leading spaces are not skipped here, so callers skip them first; spaces inside are kept,
        // so "city = New York" gives the value "New York".
        const size_t start = at_;
        while (!done() && stops.find(text_[at_]) == std::string_view::npos) ++at_;
        size_t end = at_;
        while (end > start && is_space(text_[end - 1])) --end;
        return text_.substr(start, end - start);
    }

    // A word of ASCII letters, lower-cased.
    std::string word() {
        // Stops at the first non-letter and answers an empty word when there is none, which the
        // callers then reject by comparison.
        std::string w;
        while (!done() && ((peek() >= 'a' && peek() <= 'z') || (peek() >= 'A' && peek() <= 'Z'))) {
            char c = text_[at_++];
            w += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        return w;
    }

private:
    std::string_view text_;
    const char *what_;
    std::string &error_;
    size_t at_ = 0;
};

// #N: digits only after '#'. Past any column count N stays out of range.
bool position_of(std::string_view s, size_t &n) {
    // "#" alone and "#1a" are not positions, and are then read as names.
    if (s.size() < 2 || s[0] != '#') return false;
    n = 0;
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        // Once n reaches 2^40 further digits are ignored, so a long digit string cannot wrap
        // around to a small, valid position.
        if (n < (size_t{1} << 40)) n = n * 10 + static_cast<size_t>(s[i] - '0');
    }
    return true;
}

column_ref bare_column(std::string_view s) {
    column_ref col{std::string(s), 0};
    size_t n = 0;
    // Position 0 means "a name", so #0 becomes SIZE_MAX, which query_builder::column then reports
    // as an unknown column.
    if (position_of(s, n)) col.position = n == 0 ? SIZE_MAX : n;  // #0 names no column
    return col;
}

// A column: quoted (any text, never #N), or bare up to a space or `stops`.
bool read_column(scanner &sc, std::string_view stops, column_ref &out) {
    sc.skip_spaces();
    // A quoted column keeps position 0, so '#2' in quotes names a column literally called #2.
    if (sc.peek() == '"' || sc.peek() == '\'') {
        out = column_ref{};
        return sc.quoted(out.name);
    }
    std::string_view name = sc.bare(stops);
    if (name.empty()) return sc.fail("expected a column");
    out = bare_column(name);
    return true;
}

struct op_spelling {
    std::string_view text;
    filter_op op;
};

// Longest first, so that <= is not read as < followed by a value "=...".
constexpr op_spelling symbol_ops[] = {
    {"!=", filter_op::ne},       {"<=", filter_op::le},       {">=", filter_op::ge},
    {"=~", filter_op::regex},    {"~~", filter_op::contains_folded}, {"^=", filter_op::starts},
    {"$=", filter_op::ends},     {"=", filter_op::eq},        {"<", filter_op::lt},
    {">", filter_op::gt},        {"~", filter_op::contains},
};

// One value: quoted, or bare up to `stops` (a bare number is a number).
bool read_value(scanner &sc, std::string_view stops, filter_value &out) {
    // A quoted value may be followed only by spaces and then a stop or the end; a bare value runs
    // to a stop with trailing spaces trimmed. Only a bare value can be a number, so '5' in quotes
    // stays text.
    sc.skip_spaces();
    if (sc.peek() == '"' || sc.peek() == '\'') {
        out.number = false;
        if (!sc.quoted(out.text)) return false;
        sc.skip_spaces();
        if (!sc.done() && stops.find(sc.peek()) == std::string_view::npos)
            return sc.fail("unexpected text after the quoted value");
        return true;
    }
    const size_t start = sc.at();
    std::string_view v = sc.bare_to(stops);
    if (v.empty()) return sc.fail("expected a value", start);
    out.text = std::string(v);
    out.number = is_number(v);
    return true;
}

// The comma list of `in` and `between`, up to '|' or the end.
bool read_list(scanner &sc, std::vector<filter_value> &out) {
    // Each item stops at ',' or '|', so an empty item as in "in a,,b" fails with "expected a
    // value".
    for (;;) {
        filter_value v;
        if (!read_value(sc, ",|", v)) return false;
        out.push_back(std::move(v));
        if (sc.peek() != ',') return true;
        sc.skip(1);
    }
}

// After "is": "empty" or "not empty".
bool read_is(scanner &sc, condition &c) {
    // "is not empty" gives nonempty, "is empty" gives empty; the error points at the first word
    // after "is".
    sc.skip_spaces();
    const size_t start = sc.at();
    std::string w = sc.word();
    c.op = filter_op::empty;
    if (w == "not") {
        sc.skip_spaces();
        w = sc.word();
        c.op = filter_op::nonempty;
    }
    if (w != "empty") return sc.fail("expected 'empty' or 'not empty'", start);
    // Trailing spaces are skipped so that parse_filter sees '|' or the end next.
    sc.skip_spaces();
    return true;
}

bool read_condition(scanner &sc, condition &c) {
    // op_chars ends the column at an operator character as well as at a space.
    if (!read_column(sc, op_chars, c.col)) return false;
    sc.skip_spaces();
    // The first spelling that matches wins, which is why the table lists two-character operators
    // before their one-character prefixes.
    for (const op_spelling &o : symbol_ops) {
        if (!sc.next_is(o.text)) continue;
        sc.skip(o.text.size());
        c.op = o.op;
        filter_value v;
        // After a symbol operator the value runs to '|' only, so commas belong to the value: "name
        // = Smith, J" compares with "Smith, J".
        if (!read_value(sc, "|", v)) return false;
        c.values.push_back(std::move(v));
        return true;
    }
    const size_t start = sc.at();
    // Word operators follow a column that ended at a space, as in "city in Oslo,Bergen"; a word
    // such as "inside" matches nothing and fails.
    std::string w = sc.word();
    if (w == "is") return read_is(sc, c);
    if (w == "in" || w == "between") {
        c.op = w == "in" ? filter_op::in : filter_op::between;
        if (!read_list(sc, c.values)) return false;
        // The check counts the values after the whole list is read, so "between 1,2,3" fails at
        // the word "between".
        if (c.op == filter_op::between && c.values.size() != 2)
            return sc.fail("between takes two values (LOW,HIGH)", start);
        return true;
    }
    return sc.fail(std::string("expected an operator (") + op_list + ")", start);
}

// ---- the JSON query ----

struct mut_doc_free {
    // Lets unique_ptr free the document whenever the builder goes out of scope, including when a
    // failed test or key returns early.
    void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};

class query_builder {
public:
    // n_cols_ is the column count that #N positions are checked against.
    query_builder(size_t n_cols, std::string &error) : n_cols_(n_cols), error_(error) {
        doc_.reset(yyjson_mut_doc_new(nullptr));
        if (!doc_) throw std::bad_alloc();
    }

    yyjson_mut_doc *doc() { return doc_.get(); }

    // yyjson answers null when memory runs out: a query missing a part
    // would keep the wrong rows, so that ends the run instead.
    static yyjson_mut_val *need(yyjson_mut_val *v) {
        if (v == nullptr) throw std::bad_alloc();
        return v;
    }
    static void need(bool added) {
        if (!added) throw std::bad_alloc();
    }
    yyjson_mut_val *obj() { return need(yyjson_mut_obj(doc())); }
    yyjson_mut_val *arr() { return need(yyjson_mut_arr(doc())); }
    void add(yyjson_mut_val *o, const char *key, yyjson_mut_val *v) {
        need(yyjson_mut_obj_add_val(doc(), o, key, v));
    }
    void add(yyjson_mut_val *o, const char *key, const char *text) {
        add(o, key, need(yyjson_mut_str(doc(), text)));
    }
    void append(yyjson_mut_val *a, yyjson_mut_val *v) { need(yyjson_mut_arr_append(a, v)); }

    // The copy takes an explicit length, so the text need not outlive the call or end in a zero
    // byte.
    yyjson_mut_val *str(const std::string &s) {
        return need(yyjson_mut_strncpy(doc(), s.data(), s.size()));
    }

    // #N as the number the library reads as column N; a name as text.
    bool column(const column_ref &c, yyjson_mut_val *&out) {
        // Position 0 is a name and is written as text. With 3 columns "#4" fails as "unknown
        // column: #4", and #0 (SIZE_MAX) always fails.
        if (c.position == 0) {
            out = str(c.name);
            return true;
        }
        if (c.position > n_cols_) {
            error_ = "unknown column: " + c.name;
            return false;
        }
        out = need(yyjson_mut_uint(doc(), c.position));
        return true;
    }

    // A number keeps its exactness: integers as integers, others as doubles.
    yyjson_mut_val *value(const filter_value &v) {
        if (!v.number) return str(v.text);
        // Only a number with no '.', 'e' or 'E' tries the integer paths.
        const bool integer = v.text.find_first_of(".eE") == std::string::npos;
        errno = 0;
        if (integer) {
            // strtoll sets ERANGE past the long long range; then strtoull holds positives up to
            // 2^64-1, such as 18446744073709551615. The '-' check keeps strtoull from taking a
            // negative number it would wrap.
            long long i = strtoll(v.text.c_str(), nullptr, 10);
            if (errno == 0) return need(yyjson_mut_sint(doc(), i));
            errno = 0;
            unsigned long long u = strtoull(v.text.c_str(), nullptr, 10);
            if (errno == 0 && v.text[0] != '-') return need(yyjson_mut_uint(doc(), u));
        }
        // Reached by fractions, exponents and integers out of both ranges: "-99999999999999999999"
        // becomes the double -1e20.
        double d = strtod(v.text.c_str(), nullptr);
        // Beyond a double: no JSON number says it, so it stays text.
        return std::isfinite(d) ? need(yyjson_mut_real(doc(), d)) : str(v.text);
    }

    bool test(const condition &c, yyjson_mut_val *&out) {
        // names is indexed by the filter_op value, so it follows that enum's order; contains and
        // contains_folded both write "contains", the latter with "case":"fold" added below.
        static const char *const names[] = {"eq",    "ne",       "lt",      "le",    "gt",
                                            "ge",    "contains", "contains", "starts", "ends",
                                            "regex", "in",       "between", "empty", "nonempty"};
        out = obj();
        yyjson_mut_val *col = nullptr;
        if (!column(c.col, col)) return false;
        add(out, "col", col);
        add(out, "op", names[static_cast<int>(c.op)]);
        // in and between always write an array; the other symbol operators write one value, and
        // empty and nonempty write none.
        if (c.op == filter_op::in || c.op == filter_op::between) {
            yyjson_mut_val *list = arr();
            for (const filter_value &v : c.values) append(list, value(v));
            add(out, "value", list);
        } else if (!c.values.empty()) {
            add(out, "value", value(c.values[0]));
        }
        if (c.op == filter_op::contains_folded) add(out, "case", "fold");
        return true;
    }

    bool where(const filter &f, yyjson_mut_val *&out) {
        // A single condition is written directly; several, joined by '|', become {"any":[...]}, so
        // a row passes when any one of them holds.
        if (f.size() == 1) return test(f[0], out);
        yyjson_mut_val *any = arr();
        for (const condition &c : f) {
            yyjson_mut_val *t = nullptr;
            if (!test(c, t)) return false;
            append(any, t);
        }
        out = obj();
        add(out, "any", any);
        return true;
    }

    bool key(const sort_key &k, yyjson_mut_val *&out) {
        out = obj();
        yyjson_mut_val *col = nullptr;
        if (!column(k.col, col)) return false;
        add(out, "col", col);
        // desc is written only when true and "as" only when it is not automatic.
        if (k.desc) add(out, "desc", need(yyjson_mut_true(doc())));
        if (k.as != sort_as::automatic)
            add(out, "as", k.as == sort_as::number ? "number" : "text");
        return true;
    }

    std::string text(yyjson_mut_val *root) {
        size_t len = 0;
        yyjson_write_err err;
        // No flags give compact JSON; with no allocator given, the buffer comes from malloc, hence
        // free() below.
        char *s = yyjson_mut_val_write_opts(root, YYJSON_WRITE_NOFLAG, nullptr, &len, &err);
        if (s == nullptr) throw std::bad_alloc();  // a built document only fails for memory
        std::string out(s, len);
        free(s);
        return out;
    }

private:
    std::unique_ptr<yyjson_mut_doc, mut_doc_free> doc_;
    size_t n_cols_;
    std::string &error_;
};

}  // namespace

// Clears out first, then reads conditions separated by '|': "age>=30 | city = Oslo" gives two
// conditions.
bool parse_filter(std::string_view expr, filter &out, std::string &error) {
    scanner sc(expr, "--where", error);
    out.clear();
    for (;;) {
        condition c;
        if (!read_condition(sc, c)) return false;
        out.push_back(std::move(c));
        sc.skip_spaces();
        if (sc.done()) return true;
        if (sc.peek() != '|') return sc.fail("expected '|' or the end");
        sc.skip(1);
    }
}

// Appends to out without clearing it. A leading '-' sorts descending and '+' ascending:
// "-price:num, name" gives price descending as numbers, then name ascending with automatic type;
// an empty text fails with "expected a column".
bool parse_sort_keys(std::string_view text, std::vector<sort_key> &out, std::string &error) {
    scanner sc(text, "--sort", error);
    for (;;) {
        sort_key k;
        sc.skip_spaces();
        if (sc.peek() == '-' || sc.peek() == '+') {
            k.desc = sc.peek() == '-';
            sc.skip(1);
        }
        sc.skip_spaces();
        if (sc.peek() == '"' || sc.peek() == '\'') {
            if (!sc.quoted(k.col.name)) return false;
            sc.skip_spaces();
        } else {
            // A bare sort column runs to ':' or ',' and may contain spaces and operator
            // characters.
            std::string_view name = sc.bare_to(":,");
            if (name.empty()) return sc.fail("expected a column");
            k.col = bare_column(name);
        }
        if (sc.peek() == ':') {
            sc.skip(1);
            const size_t start = sc.at();
            std::string as = sc.word();
            if (as == "num" || as == "number") k.as = sort_as::number;
            else if (as == "text") k.as = sort_as::text;
            else if (as == "auto") k.as = sort_as::automatic;
            else return sc.fail("expected num, text or auto after ':'", start);
            sc.skip_spaces();
        }
        out.push_back(std::move(k));
        if (sc.done()) return true;
        // A quoted column or a type must be followed by ',' or the end; any other text fails here.
        if (sc.peek() != ',') return sc.fail("expected ',' or the end");
        sc.skip(1);
    }
}

// Each part is added only when requested, so an empty request writes "{}". Every --where filter is
// one element of "where", and all must hold; the search always folds case. On an unknown column
// this returns false with the builder's error, and json is left unchanged.
bool view_query_json(const view_request &request, size_t n_cols, std::string &json, std::string &error) {
    query_builder b(n_cols, error);
    yyjson_mut_val *root = b.obj();
    if (!request.where.empty()) {
        yyjson_mut_val *where = b.arr();
        for (const filter &f : request.where) {
            yyjson_mut_val *v = nullptr;
            if (!b.where(f, v)) return false;
            b.append(where, v);
        }
        b.add(root, "where", where);
    }
    if (request.has_search) {
        yyjson_mut_val *search = b.obj();
        b.add(search, "text", b.str(request.search));
        b.add(search, "case", "fold");
        b.add(root, "search", search);
    }
    if (!request.sort.empty()) {
        yyjson_mut_val *keys = b.arr();
        for (const sort_key &k : request.sort) {
            yyjson_mut_val *v = nullptr;
            if (!b.key(k, v)) return false;
            b.append(keys, v);
        }
        b.add(root, "sort", keys);
    }
    json = b.text(root);
    return true;
}

}  // namespace cli
