/*
 * Turns the library's per-column summary answers into output. write_summaries joins the answer
 * texts into one JSON array and writes it as is for json; for other formats it parses the array
 * once and prints it pretty, one object per line, or as reports. For a report, summary_report
 * builds each column's text from a table of figures, a table of top values and, for numeric
 * columns, a histogram. Each table is rendered with render_table and indented two spaces. An
 * answer without the expected shape makes the write return false.
 */
#include "cli_summary.h"

#include <algorithm>
#include <cmath>

#include "cli_doc.h"
#include "cli_table.h"

namespace cli {

namespace {

// The longest histogram bar, in characters.
constexpr size_t bar_width = 30;

// A figure for reading: a number formatted, anything else (null: it could
// not be had) empty.
std::string figure(yyjson_val *v) { return yyjson_is_raw(v) ? format_real(json_text(v)) : ""; }

// Prefixes each non-empty line with two spaces and ends every line with '\n'. So "a\n\nb" becomes
// "  a\n\n  b\n": a blank line stays blank and a last line gains its newline.
std::string indented(const std::string &text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out += "  ";
        out.append(text, start, end - start);
        out += '\n';
        start = end + 1;
    }
    return out;
}

// The three counts are shown as their JSON text. Numeric columns add min, max, mean, stddev and
// three quartiles from the "quantiles" array; text columns show the length figures instead.
void add_figures(yyjson_val *s, bool numeric, text_table &t) {
    t.aligns = {align::left, align::right};
    for (const char *key : {"count", "empty", "distinct"}) t.rows.push_back({key, json_text(json_member(s, key))});
    if (numeric) {
        for (const char *key : {"min", "max", "mean", "stddev"}) t.rows.push_back({key, figure(json_member(s, key))});
        static const char *const quartiles[] = {"25%", "50%", "75%"};
        yyjson_val *q = json_member(s, "quantiles");
        for (size_t i = 0; i < 3; ++i) t.rows.push_back({quartiles[i], figure(yyjson_arr_get(q, i))});
        return;
    }
    yyjson_val *length = json_member(s, "length");
    for (const char *key : {"min", "max", "mean"})
        t.rows.push_back({std::string("length ") + key, figure(json_member(length, key))});
}

// A "top" member that is not an array fails the whole report, while an empty array adds nothing.
bool add_top(yyjson_val *top, size_t max_width, std::string &out) {
    if (!yyjson_is_arr(top)) return false;
    if (yyjson_arr_size(top) == 0) return true;
    text_table t;
    t.headings = {"top value", "count"};
    t.aligns = {align::left, align::right};
    size_t i = 0, n = 0;
    yyjson_val *v;
    yyjson_arr_foreach(top, i, n, v)
        t.rows.push_back({json_text(json_member(v, "value")), json_text(json_member(v, "count"))});
    out += "\n" + indented(render_table(t, max_width));
    return true;
}

// Bars in proportion to the fullest bin; a bin that holds anything shows
// at least one '#'.
bool add_histogram(yyjson_val *h, std::string &out) {
    if (h == nullptr || yyjson_is_null(h)) return true;
    yyjson_val *edges = json_member(h, "edges"), *counts = json_member(h, "counts");
    // Bin b spans edges b to b+1, so there must be exactly one edge more than there are counts.
    if (!yyjson_is_arr(edges) || !yyjson_is_arr(counts) || yyjson_arr_size(edges) != yyjson_arr_size(counts) + 1)
        return false;
    std::vector<unsigned long long> n;
    size_t i = 0, max = 0;
    yyjson_val *v;
    yyjson_arr_foreach(counts, i, max, v) n.push_back(strtoull(json_text(v).c_str(), nullptr, 10));
    const unsigned long long most = n.empty() ? 0 : *std::max_element(n.begin(), n.end());
    text_table t;
    t.headings = {"from", "to", "count", "histogram"};
    t.aligns = {align::right, align::right, align::right, align::left};
    for (size_t b = 0; b < n.size(); ++b) {
        // With counts 3, 10 and 0, the fullest bin holds 10 and the bars are llround(3*30/10)=9,
        // 30 and 0 characters long. A count of 1 beside 100 rounds to 0 and is raised to 1 below.
        size_t len = most == 0 ? 0
                               : static_cast<size_t>(std::llround(static_cast<double>(n[b]) * bar_width /
                                                                  static_cast<double>(most)));
        if (n[b] > 0 && len == 0) len = 1;
        t.rows.push_back({figure(yyjson_arr_get(edges, b)), figure(yyjson_arr_get(edges, b + 1)),
                          std::to_string(n[b]), std::string(len, '#')});
    }
    out += "\n" + indented(render_table(t, 0));
    return true;
}

bool as_reports(yyjson_val *list, size_t max_width, out_stream &out) {
    size_t i = 0, n = 0;
    yyjson_val *s;
    yyjson_arr_foreach(list, i, n, s) {
        std::string text;
        if (!summary_report(s, max_width, text)) return false;
        // The foreach index starts at 0, so every report after the first is preceded by a blank
        // line. Reports already written stay written if a later one fails.
        if (i > 0) out.put("\n");
        out.put(text);
    }
    return true;
}

}  // namespace

bool summary_report(yyjson_val *s, size_t max_width, std::string &out) {
    if (!yyjson_is_obj(s) || json_member(s, "name") == nullptr) return false;
    const bool numeric = yyjson_get_bool(json_member(s, "numeric"));
    out = fit_cell(json_text(json_member(s, "name")), max_width) + (numeric ? " (numbers)\n" : " (text)\n");
    text_table figures;
    add_figures(s, numeric, figures);
    out += indented(render_table(figures, max_width));
    if (!add_top(json_member(s, "top"), max_width, out)) return false;
    // Text columns have no histogram, so only a numeric summary can fail on its shape.
    return !numeric || add_histogram(json_member(s, "histogram"), out);
}

bool write_summaries(const std::vector<std::string> &answers, output format, size_t max_width,
                     out_stream &out) {
    // The answers are joined as raw text, so each must already be a JSON value; for json the array
    // is written without being parsed.
    std::string array = "[";
    for (size_t i = 0; i < answers.size(); ++i) array += (i > 0 ? "," : "") + answers[i];
    array += "]";
    if (format == output::json) {
        out.put(array + "\n");
        return true;
    }
    std::string why;
    // For the other formats, a single unreadable answer makes the joined array unreadable, and
    // nothing is written.
    json_doc doc = json_read(array, why);
    if (!doc) return false;
    yyjson_val *list = yyjson_doc_get_root(doc.get());
    switch (format) {
    case output::pretty: out.put(json_pretty(list) + "\n"); return true;
    case output::ndjson: {
        size_t i = 0, n = 0;
        yyjson_val *s;
        yyjson_arr_foreach(list, i, n, s) out.put(json_compact(s) + "\n");
        return true;
    }
    case output::table: return as_reports(list, max_width, out);
    default: return false;  // csv and tsv are refused with the options
    }
}

}  // namespace cli
