/*
 * Turns the tool's command line into an invocation and builds its usage and help texts. A constant
 * table of commands gives each command its name, its operand count, the option bits it accepts and
 * its help text. parse_args resets the invocation and the error, then an arg_reader walks argv
 * once. argv[1] picks help, version or a command; each later argument is an option or a positional
 * operand; after the loop the operand count and the rules that join several options are checked.
 * Both help builders read the same table, so a command's help shows the row-choosing options only
 * when its option bits include them.
 */
#include "cli_args.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace cli {

namespace {

// Options that only some commands take.
enum : unsigned {
    // Each option is its own power of two, so a command's options field ORs the ones it accepts
    // and only_for tests a single bit.
    opt_window = 1,
    opt_ignore_case = 2,
    opt_desc = 4,
    opt_filter = 8,    // --where, --search
    opt_order = 16,    // --sort
    opt_summary = 32,  // --top, --bins
};

// One row per command: what run checks an invocation against, and what usage_text and help_text
// print.
struct command_info {
    command cmd;
    const char *name;
    // Starts with a space (or is empty), so that usage lines can append it straight after "FILE".
    const char *operands;  // after FILE
    // The operands required after FILE; run wants n_operands + 1 positional arguments, FILE
    // included.
    size_t n_operands;
    unsigned options;
    const char *summary;  // one line in the tool's help
    const char *about;    // the command's help
    // When set, run accepts more positional arguments than n_operands + 1. summary sets it with
    // n_operands 0, so its COL list may be absent or have any length.
    bool more = false;    // the last operand may be repeated, or left out
};

// How select, search and sort read a column: the tool's #N first, then
// the library's rule (a header name, else a number).
#define COLUMN_NAMES                                                          \
    "A column is #N, the N-th column counted from 1, whatever the headers\n"  \
    "say; otherwise the exact text of a header (the leftmost of equal ones),\n" \
    "and only when no header has that text, a 1-based column number. So with\n" \
    "the headers 2,x the column 2 is the first one, #2 the second.\n"

// help_text lists the commands in this order. find_command matches names exactly, and info_of
// falls back to the first entry when a command is not here.
constexpr command_info commands[] = {
    {command::headers, "headers", "", 0, 0, "the column names",
     "Prints the column names as a JSON array, in column order.\n"},
    {command::rows, "rows", "", 0, opt_window | opt_filter | opt_order, "the rows (--offset N, --limit N)",
     "Prints the rows as a JSON array of objects, one member per column\n"
     "(header name: cell text; cells are always strings).\n"
     "\n"
     "  --offset N          skip the first N rows (default 0)\n"
     "  --limit N           print at most N rows (default: all)\n"},
    {command::select, "select", " COLS", 1, opt_filter | opt_order, "every row, only the columns COLS",
     "Prints every row with only the columns listed in COLS, separated by\n"
     "commas, in the order wanted; a column may be listed more than once.\n"
     "Example: select data.csv 'city, #3'\n"
     "\n"
     COLUMN_NAMES},
    {command::search, "search", " COL QUERY", 2, opt_ignore_case,
     "the rows whose cell in COL contains QUERY",
     "Prints the rows whose cell in column COL contains the text QUERY.\n"
     "\n"
     COLUMN_NAMES
     "\n"
     "  -i, --ignore-case   ignore the case of the ASCII letters A-Z\n"},
    {command::sort, "sort", " COL", 1, opt_desc | opt_filter | opt_order, "every row, ordered by COL",
     "Prints every row ordered by column COL: numerically when every non-empty\n"
     "cell of the column is a number, otherwise by bytes. Empty cells come\n"
     "first; rows with equal keys keep their order (so --sort KEYS breaks\n"
     "the ties).\n"
     "\n"
     COLUMN_NAMES
     "\n"
     "  --desc              descending order (empty cells last)\n"},
    {command::stats, "stats", "", 0, 0, "statistics of every column",
     "Prints the row and column counts and, for every column, the number of\n"
     "non-empty cells (count), of empty cells (nulls) and of distinct texts\n"
     "(unique); for a column whose non-empty cells are all numbers also the\n"
     "minimum, maximum and mean. A column may hold cells such as nan, inf or\n"
     "1e999, which read as numbers without a finite value: a minimum, maximum\n"
     "or mean that is not a finite number is JSON null, and the table shows\n"
     "it empty.\n"},
    {command::warnings, "warnings", "", 0, 0, "what was irregular in the file",
     "Prints what was irregular in the file: ragged records (a field count\n"
     "other than the first record's), blank lines, an unterminated quote and a\n"
     "UTF-16 file cut in half a character, with up to 20 samples. Record\n"
     "numbers count every record from 1, the header included.\n"},
    {command::count, "count", "", 0, 0, "the numbers of rows, columns and warnings",
     "Prints the numbers of rows, columns and warnings as\n"
     "{\"rows\":N,\"columns\":M,\"warnings\":K}.\n"},
    {command::info, "info", "", 0, 0, "how the file was loaded",
     "Prints how the file was loaded: the encoding and whether it was detected\n"
     "or given, the byte order mark, the delimiter and whether it was detected,\n"
     "the compression, the size of the file in bytes (as read: compressed for\n"
     "gzip, the bytes received for a pipe), the numbers of rows, columns and\n"
     "warnings, the number of bytes replaced by U+FFFD while decoding, and the\n"
     "number of bytes read as they are that are not valid UTF-8.\n"},
    {command::summary, "summary", " [COL...]", 0, opt_filter | opt_summary,
     "a summary of each column (or of COL...)",
     "Prints a summary of each column named (default: every column), over\n"
     "the rows --where and --search keep: the non-empty cells (count), the\n"
     "empty ones, the distinct texts, the most frequent texts (ties in byte\n"
     "order); for a column of numbers the minimum, maximum, mean, standard\n"
     "deviation (of a sample; none below two values), the quartiles (linear\n"
     "between the closest ranks) and a histogram of equal-width bins from the\n"
     "minimum to the maximum, the last bin holding both its ends; for text the\n"
     "shortest, longest and mean length in characters. A figure that cannot\n"
     "be had (nan or inf among the numbers) is shown empty, null in JSON.\n"
     "\n"
     "Printed for reading by default; --format json prints a JSON array of the\n"
     "library's summaries, one object per column (--pretty, --format ndjson:\n"
     "indented, one per line).\n"
     "\n"
     COLUMN_NAMES
     "\n"
     "  --top N             list the N most frequent texts (default 10)\n"
     "  --bins N            N histogram bins, at least 1 (default 20)\n",
     true},
};


// Printed in the tool's help and in every command's help.
constexpr const char *common_options =
    "Loading:\n"
    "  --no-header         the first line is data; columns are named 1, 2, ...\n"
    "  --delimiter D       auto (default: chosen from the first line), tab, or\n"
    "                      one byte such as , ; |\n"
    "  --encoding E        auto (default: byte order mark, UTF-16 guess, else\n"
    "                      UTF-8), utf-8, utf-16le, utf-16be, or any name iconv\n"
    "                      knows: windows-1252, latin1, shift_jis, gb18030, ...\n"
    "                      Text read as UTF-8 with bytes that are not valid\n"
    "                      UTF-8 is loaded with a warning on standard error.\n"
    "\n"
    "FILE '-' is standard input; a gzip file (or stream) is inflated as it is read.\n"
    "\n"
    "Output (default: the library's JSON answer on one line):\n"
    "  --format F          json, ndjson, csv, tsv or table\n"
    "                      ndjson: one JSON value per line, written as they come\n"
    "                      csv, tsv: UTF-8, a quoted field only where it holds the\n"
    "                      separator, a double quote, CR or LF; a header line\n"
    "                      unless --no-header\n"
    "                      table: the widths come from a full pass over the answer,\n"
    "                      then the rows are written as they come\n"
    "  --pretty            indented JSON\n"
    "  --table             the same as --format table\n"
    "  --max-width N       widest table cell, in characters (default 40, 0: no limit)\n"
    "  -h, --help          this help\n";

// --where, --search and --sort, for the commands that take them.
constexpr const char *view_options_head =
    "Rows, chosen before the command does its own work:\n"
    "  --where EXPR        only the rows where EXPR holds; when repeated, all\n"
    "                      must hold\n"
    "  --search TEXT       only the rows where some cell contains TEXT, case\n"
    "                      ignored (Unicode case folding)\n";

// Appended to view_options_head only for commands that have opt_order. summary takes --where and
// --search, so it gets the head, but it has no --sort.
constexpr const char *view_options_sort =
    "  --sort KEYS         the rows ordered by KEYS, columns separated by\n"
    "                      commas, the first deciding first (state,price:num);\n"
    "                      a leading - sorts that key descending; the\n"
    "                      suffix :num sorts it as numbers (cells that are not\n"
    "                      numbers last, integers exactly), :text by bytes,\n"
    "                      none as the sort command does; equal keys keep the\n"
    "                      rows' order\n";

// Printed after the row options in the help of every command that has opt_filter.
constexpr const char *filter_syntax =
    "EXPR is COL OP VALUE, COL is empty or COL is not empty, where OP is\n"
    "  =  !=  <  <=  >  >=   compared as numbers when VALUE is a number (a cell\n"
    "                      that is not a number then never holds), else as bytes\n"
    "  ~  ~~               contains VALUE; ~~ with case ignored\n"
    "  ^=  $=              starts with VALUE, ends with VALUE\n"
    "  =~                  matches the regular expression VALUE (PCRE2, UTF-8)\n"
    "  in A,B,...          equals one of the values\n"
    "  between LOW,HIGH    from LOW to HIGH, both included\n"
    "Conditions joined by | hold when one of them does:\n"
    "  --where 'state = CA | state is empty'  --where 'price between 10,20.5'\n"
    "COL is a header name, or #N for the N-th column; a name with spaces or\n"
    "any of = ! < > ~ ^ $ | goes in double quotes: '\"unit price\" >= 10'.\n"
    "A value runs to the next | or the end, spaces around it dropped; in\n"
    "quotes ('..' or \"..\") it keeps its spaces, may hold | and , and is\n"
    "always text. In quotes a backslash escapes the quote or a backslash and\n"
    "is kept before anything else: 'code =~ \"^\\d+$\"'.\n";

// Printed in the tool's help, and in a command's help only for rows, select, search and sort.
constexpr const char *repeated_names =
    "Repeated column names: in rows (every format, JSON too) the second,\n"
    "third, ... column of one name is shown as NAME_2, NAME_3, ... (skipping\n"
    "names already in use), so that each JSON key and header names one column;\n"
    "'headers' lists the names as the file has them.\n";

// Ends both the tool's help and every command's help.
constexpr const char *exit_status =
    "Exit status: 0 done, 1 failed (the reason on standard error), 2 usage\n"
    "error, 130 interrupted by Ctrl-C (\"interrupted\" on standard error).\n";

// Linear scan with a case-sensitive comparison, so "Rows" is not a command. Returns nullptr when
// no name matches, which run and help_command report as an unknown command.
const command_info *find_command(std::string_view name) {
    for (const command_info &c : commands)
        if (name == c.name) return &c;
    return nullptr;
}

// Returns the first table entry, headers, for a cmd value that no entry has.
const command_info &info_of(command cmd) {
    for (const command_info &c : commands)
        if (c.cmd == cmd) return c;
    return commands[0];
}

// Folds only the ASCII letters A-Z, so bytes of UTF-8 sequences pass unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// out 0 stands for auto. The names are matched case-insensitively, but the two-character text \t
// is compared as given. Any other single byte is kept as typed: "T" lowers to "t", which is no
// name, so the result is 'T'. The byte goes through unsigned char, so a byte above 127 gives
// 128-255, not a negative value. Anything longer that is not a name, such as "::", fails.
bool parse_delimiter(const std::string &v, int &out) {
    std::string l = lower(v);
    if (l == "auto") out = 0;
    else if (l == "tab" || v == "\\t") out = '\t';
    else if (l == "comma") out = ',';
    else if (l == "semicolon") out = ';';
    else if (l == "pipe") out = '|';
    else if (l == "space") out = ' ';
    else if (v.size() == 1) out = static_cast<unsigned char>(v[0]);
    else return false;
    return true;
}

// The names the library's own decoders handle keep their numbers; any other
// name goes to the library's iconv loader, which says when it does not
// know it.
bool parse_encoding(const std::string &v, invocation &inv) {
    // encoding_name is cleared first, so a later --encoding utf-8 drops a name that an earlier
    // --encoding set. A name the library does not decode itself keeps its spelling as typed
    // ("Latin1", not "latin1") with encoding 0. An empty name, or one holding whitespace, is
    // rejected.
    std::string l = lower(v);
    inv.encoding_name.clear();
    if (l == "auto") inv.encoding = 0;
    else if (l == "utf-8" || l == "utf8") inv.encoding = 1;
    else if (l == "utf-16le" || l == "utf16le") inv.encoding = 2;
    else if (l == "utf-16be" || l == "utf16be") inv.encoding = 3;
    else if (v.empty() || v.find_first_of(" \t\r\n") != std::string::npos) return false;
    else inv.encoding = 0, inv.encoding_name = v;
    return true;
}

struct format_name {
    const char *name;
    output out;
};

// The --format value is lowercased before it is compared with these names, so "JSON" is accepted.
constexpr format_name formats[] = {
    {"json", output::json}, {"ndjson", output::ndjson}, {"csv", output::csv},
    {"tsv", output::tsv},   {"table", output::table},
};

// A count for --offset, --limit and --max-width: decimal digits only,
// up to INT_MAX.
bool parse_count(const std::string &v, int &out) {
    // The digit-only check rejects the sign, the leading spaces and the trailing text that strtol
    // would otherwise accept. "007" gives 7.
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtol sets errno only on failure, so errno is reset first to avoid reading a stale ERANGE.
    errno = 0;
    long n = strtol(v.c_str(), nullptr, 10);
    // ERANGE catches values past long, and the INT_MAX test catches values that fit a wider long.
    // For example, "2147483648" fails.
    if (errno == ERANGE || n > INT_MAX) return false;
    out = static_cast<int>(n);
    return true;
}

// Holds references to the caller's invocation and error string, so it fills them in place. Every
// failure goes through fail, which stores the message and returns false, so each check can just
// return its result.
class arg_reader {
public:
    arg_reader(int argc, char **argv, invocation &inv, std::string &error)
        : argc_(argc), argv_(argv), inv_(inv), error_(error) {}

    bool run() {
        // A lone program name is a usage error, not a request for help.
        if (argc_ < 2) return fail("no command given");
        std::string_view first = argv_[1];
        // Only argv[1] is checked for -h and -V here; after a command, -h is handled by option,
        // and -V is an unknown option.
        if (first == "-h" || first == "--help") return action(invocation::action::help);
        if (first == "-V" || first == "--version") return action(invocation::action::version);
        if (first == "help") return help_command();
        const command_info *c = find_command(first);
        if (c == nullptr) {
            // An unknown word that starts with '-' is reported as an option, so "velmora-csv
            // --foo" reads naturally.
            if (!first.empty() && first[0] == '-') return fail("unknown option: " + std::string(first));
            return fail("unknown command: " + std::string(first));
        }
        inv_.has_command = true;
        inv_.cmd = c->cmd;
        std::vector<std::string> positional;
        bool options_done = false;
        // i_ is a member so that value_of can consume the next argument; the loop's ++i_ then
        // steps past the value that was taken.
        for (i_ = 2; i_ < argc_; ++i_) {
            std::string a = argv_[i_];
            // A lone "-" counts as a positional argument (standard input as FILE). After "--",
            // every argument is positional, even "-x".
            if (options_done || a.size() < 2 || a[0] != '-') {
                positional.push_back(a);
            } else if (a == "--") {
                options_done = true;
            } else if (!option(*c, a)) {
                return false;
            }
            // Stops at the first help request, so "velmora-csv sort --help" succeeds without FILE
            // or COL and later arguments are not checked.
            if (inv_.what == invocation::action::help) return true;
        }
        // Example: search wants 3 (FILE COL QUERY). With 2 positionals it fails with "too few
        // arguments for search", with 0 it fails with "no file given", and with 4 it fails with
        // "too many". summary wants 1 and has more set, so any count of 1 or above passes.
        const size_t wanted = c->n_operands + 1;
        if (positional.size() < wanted || (positional.size() > wanted && !c->more)) {
            return fail(positional.empty() ? "no file given"
                        : positional.size() < wanted
                            ? std::string("too few arguments for ") + c->name
                            : std::string("too many arguments for ") + c->name);
        }
        inv_.file = positional[0];
        inv_.args.assign(positional.begin() + 1, positional.end());
        // Checked after the loop, so --max-width may come before or after --table or --format
        // table.
        if (inv_.out != output::table && max_width_given_)
            return fail("--max-width needs --table");
        // csv and tsv can only come from --format, so output_option_ then starts with the 9
        // characters "--format ", and substr(9) leaves "csv" or "tsv".
        if ((inv_.out == output::csv || inv_.out == output::tsv) &&
            (c->cmd == command::warnings || c->cmd == command::summary))
            return fail(std::string(c->name) + " cannot be written as " + output_option_.substr(9) +
                        " (use json, ndjson or table)");
        // A summary is for reading unless JSON is asked for.
        if (c->cmd == command::summary && !inv_.out_given) inv_.out = output::table;
        return true;
    }

private:
    int argc_;
    char **argv_;
    invocation &inv_;
    std::string &error_;
    // Index into argv of the argument being read; value_of advances it.
    int i_ = 0;
    // Kept apart from max_width, because --max-width 0 is a valid choice and the value alone
    // cannot show that the option was given.
    bool max_width_given_ = false;

    bool fail(std::string why) {
        error_ = std::move(why);
        return false;
    }

    bool action(invocation::action a) {
        inv_.what = a;
        return true;
    }

    // "help" alone asks for the tool's help, and "help CMD" for that command's help. The command
    // name is checked before the argument count, so "help nosuch x" reports the unknown command.
    bool help_command() {
        inv_.what = invocation::action::help;
        if (argc_ == 2) return true;
        const command_info *c = find_command(argv_[2]);
        if (c == nullptr) return fail(std::string("unknown command: ") + argv_[2]);
        if (argc_ > 3) return fail("too many arguments for help");
        inv_.has_command = true;
        inv_.cmd = c->cmd;
        return true;
    }

    // The value of an option given as --name=value or --name value.
    bool value_of(const std::string &name, bool has_inline, const std::string &inline_value,
                  std::string &out) {
        // An inline value is used even when empty: "--limit=" passes "" on, and parse_count
        // rejects it.
        if (has_inline) {
            out = inline_value;
            return true;
        }
        // Otherwise the next argument is taken whatever it looks like, so "--search -x" searches
        // for "-x".
        if (i_ + 1 >= argc_) return fail("option " + name + " needs a value");
        out = argv_[++i_];
        return true;
    }

    // The spelling of the first output option, such as "--pretty" or "--format csv", used in
    // conflict messages and by run's csv/tsv check.
    std::string output_option_;  // how the output was first chosen

    // Giving the same output twice passes ("--table --format table"), but two different outputs
    // fail, naming the first. --pretty and --format json differ (pretty and json), so they
    // conflict too.
    bool set_output(output o, const std::string &spelling) {
        if (!output_option_.empty() && inv_.out != o)
            return fail(output_option_ + " and " + spelling + " exclude each other");
        if (output_option_.empty()) output_option_ = spelling;
        inv_.out = o;
        inv_.out_given = true;
        return true;
    }

    // Only a long option is split at its first '=': "--where=a=b" gives the value "a=b", while
    // "-i=x" keeps the whole text as its name and ends as an unknown option.
    bool option(const command_info &c, const std::string &arg) {
        std::string name = arg, inline_value;
        bool has_inline = false;
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
            has_inline = true;
        }
        // Rejects "--flag=value" for options without a value; unused serves flags that set no
        // field of their own.
        auto flag = [&](bool &field) {
            if (has_inline) return fail("option " + name + " takes no value");
            field = true;
            return true;
        };
        // Refuses an option whose bit the current command lacks, using the option's name as typed.
        auto only_for = [&](unsigned bit) {
            if ((c.options & bit) == 0)
                return fail("option " + name + " does not apply to " + c.name);
            return true;
        };
        std::string v;
        bool unused = false;
        // -h or --help after the command sets the help action, which stops run's loop.
        if (name == "-h" || name == "--help") {
            if (!flag(unused)) return false;
            return action(invocation::action::help);
        }
        if (name == "--no-header") {
            if (!flag(unused)) return false;
            inv_.has_header = false;
            return true;
        }
        if (name == "--pretty" || name == "--table") {
            if (!flag(unused)) return false;
            return set_output(name == "--pretty" ? output::pretty : output::table, name);
        }
        if (name == "--format") {
            if (!value_of(name, has_inline, inline_value, v)) return false;
            // The recorded spelling uses the lowercased value, so "--format CSV" is reported as
            // "--format csv".
            for (const format_name &f : formats)
                if (lower(v) == f.name) return set_output(f.out, "--format " + lower(v));
            return fail("invalid format: '" + v + "' (use json, ndjson, csv, tsv or table)");
        }
        if (name == "-i" || name == "--ignore-case") {
            // only_for runs first, so on the wrong command the "does not apply" message wins over
            // a "takes no value" message.
            return only_for(opt_ignore_case) && flag(inv_.ignore_case);
        }
        if (name == "--desc") {
            return only_for(opt_desc) && flag(inv_.descending);
        }
        if (name == "--delimiter") {
            if (!value_of(name, has_inline, inline_value, v)) return false;
            if (!parse_delimiter(v, inv_.delimiter))
                return fail("invalid delimiter: '" + v + "' (use auto, tab, or one byte such as , ; |)");
            return true;
        }
        if (name == "--encoding") {
            if (!value_of(name, has_inline, inline_value, v)) return false;
            if (!parse_encoding(v, inv_))
                return fail("invalid encoding: '" + v + "' (use auto, utf-8, utf-16le, utf-16be or an iconv name)");
            return true;
        }
        if (name == "--offset" || name == "--limit") {
            // Applicability is checked before value_of, so an option on the wrong command fails
            // without consuming its value or reporting a missing one.
            if (!only_for(opt_window) || !value_of(name, has_inline, inline_value, v)) return false;
            int n = 0;
            if (!parse_count(v, n))
                return fail("option " + name + " needs a whole number from 0 to 2147483647, not '" + v + "'");
            (name == "--offset" ? inv_.offset : inv_.limit) = n;
            return true;
        }
        if (name == "--where") {
            if (!only_for(opt_filter) || !value_of(name, has_inline, inline_value, v)) return false;
            filter f;
            // parse_filter writes its own message into error_, so nothing is added here. Each
            // accepted --where is appended, and all of them apply.
            if (!parse_filter(v, f, error_)) return false;
            inv_.view.where.push_back(std::move(f));
            return true;
        }
        if (name == "--search") {
            if (!only_for(opt_filter) || !value_of(name, has_inline, inline_value, v)) return false;
            // Unlike --where, --search may appear only once.
            if (inv_.view.has_search) return fail("option --search may be given once");
            inv_.view.has_search = true;
            inv_.view.search = v;
            return true;
        }
        if (name == "--sort") {
            if (!only_for(opt_order) || !value_of(name, has_inline, inline_value, v)) return false;
            // The key list goes straight into the view's sort, and parse_sort_keys reports its own
            // errors.
            return parse_sort_keys(v, inv_.view.sort, error_);
        }
        if (name == "--top" || name == "--bins") {
            if (!only_for(opt_summary) || !value_of(name, has_inline, inline_value, v)) return false;
            int n = 0;
            const bool bins = name == "--bins";
            // parse_count allows 0, so the bins == 0 test makes 1 the lowest --bins value, while
            // --top 0 stays valid.
            if (!parse_count(v, n) || (bins && n == 0))
                return fail("option " + name + " needs a whole number from " + (bins ? "1" : "0") +
                            " to 2147483647, not '" + v + "'");
            (bins ? inv_.bins : inv_.top) = n;
            return true;
        }
        // No only_for test: any command accepts it, but run then requires table output.
        if (name == "--max-width") {
            if (!value_of(name, has_inline, inline_value, v)) return false;
            int n = 0;
            if (!parse_count(v, n))
                return fail("option --max-width needs a whole number from 0 to 2147483647, not '" + v + "'");
            inv_.max_width = static_cast<size_t>(n);
            max_width_given_ = true;
            return true;
        }
        return fail("unknown option: " + name);
    }
};

}  // namespace

bool parse_args(int argc, char **argv, invocation &inv, std::string &error) {
    // Resetting to invocation{} means every field this parse does not set keeps its default,
    // whatever the caller's object held before.
    inv = invocation{};
    error.clear();
    return arg_reader(argc, argv, inv, error).run();
}

std::string usage_text() {
    return "usage: velmora-csv COMMAND [OPTIONS] FILE [ARGUMENTS]\n"
           "       velmora-csv --help | --version\n"
           "Try 'velmora-csv --help' for more.\n";
}

// The command's operands text carries its own leading space, giving for example "usage:
// velmora-csv search [OPTIONS] FILE COL QUERY".
std::string usage_text(command cmd) {
    const command_info &c = info_of(cmd);
    return std::string("usage: velmora-csv ") + c.name + " [OPTIONS] FILE" + c.operands + "\n" +
           "Try 'velmora-csv " + c.name + " --help' for more.\n";
}

std::string help_text() {
    std::string out =
        "usage: velmora-csv COMMAND [OPTIONS] FILE [ARGUMENTS]\n"
        "\n"
        "Loads a delimited text file (comma, tab, semicolon, pipe ...; UTF-8,\n"
        "UTF-16 or any encoding named by --encoding; gzip or not) and prints the\n"
        "answer to one query: JSON by default, or CSV, TSV or a table.\n"
        "\n"
        "Commands:\n";
    for (const command_info &c : commands) {
        std::string left = std::string("  ") + c.name + " FILE" + c.operands;
        // Pads the left column to 26 characters, keeping at least two spaces before the summary: "
        // search FILE COL QUERY" has 23 characters and is padded to 26. A left column of 24 or
        // more characters just gets two spaces.
        left.resize(std::max<size_t>(left.size() + 2, 26), ' ');
        out += left + c.summary + "\n";
    }
    out += "\n";
    out += common_options;
    out += "  -V, --version       the version\n"
           "\n"
           "rows, select, sort and summary take --where EXPR, --search TEXT and\n"
           "(but summary) --sort KEYS: only the rows EXPR and TEXT keep, in the order\n"
           "of KEYS; 'velmora-csv rows --help' tells the syntax.\n"
           "\n"
           "A column of select, search, sort and summary is #N (the N-th column,\n"
           "counted from 1), else the exact text of a header, else a 1-based number.\n"
           "Options may come before or after the operands; '--' ends the options.\n"
           "'velmora-csv COMMAND --help' describes one command.\n"
           "\n";
    out += repeated_names;
    out += "\n";
    out += exit_status;
    return out;
}

std::string help_text(command cmd) {
    const command_info &c = info_of(cmd);
    // The commands whose answer is rows get the note on repeated column names.
    bool rows = cmd == command::rows || cmd == command::select || cmd == command::search ||
                cmd == command::sort;
    std::string view;
    // The row-choosing block appears only with opt_filter, and its --sort part only with opt_order
    // as well.
    if (c.options & opt_filter) {
        view = std::string(view_options_head) + ((c.options & opt_order) ? view_options_sort : "") + "\n" +
               filter_syntax + "\n";
    }
    return std::string("usage: velmora-csv ") + c.name + " [OPTIONS] FILE" + c.operands + "\n\n" +
           c.about + "\n" + view + common_options + "\n" +
           (rows ? std::string(repeated_names) + "\n" : "") + exit_status;
}

}  // namespace cli
