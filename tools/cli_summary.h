// Writing the summaries of columns: the library's JSON answers gathered in
// one array, or a report for reading.
#ifndef VELMORA_CLI_SUMMARY_H
#define VELMORA_CLI_SUMMARY_H

#include <cstddef>
#include <string>
#include <vector>

#include <yyjson.h>

#include "cli_args.h"
#include "cli_output.h"

namespace cli {

// The report of one column's summary: its name and kind, the counts and
// figures, the most frequent texts and, for numbers, a histogram drawn
// with '#'. False when the answer has another shape than a summary.
bool summary_report(yyjson_val *summary, size_t max_width, std::string &out);

// Writes the answers (one JSON object per column, as the library gave
// them): json as one array, pretty indented, ndjson one per line, table as
// reports one after the other. False when an answer is not a summary.
bool write_summaries(const std::vector<std::string> &answers, output format, size_t max_width,
                     out_stream &out);

}  // namespace cli

#endif
