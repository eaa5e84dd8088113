// Record parser throughput on generated in-memory CSV, beside a plain
// memchr pass over the same bytes as the floor to compare with.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include <benchmark/benchmark.h>

#include "csv_parse.h"
#include "csv_table.h"

namespace {

// Small deterministic generator (xorshift64*), so every run sees the same bytes.
struct Rng {
    // Any nonzero seed works, but a zero state would stay zero under the xorshift steps.
    uint64_t s = 0x9E3779B97F4A7C15ull;
    uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1Dull;
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

const char *const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                              "hotel", "india", "juliett", "kilo", "lima", "mike", "november",
                              "oscar", "papa", "quebec", "romeo", "sierra", "tango", "uniform",
                              "victor", "whiskey", "xray", "yankee", "zulu", "Zürich", "café"};
// Derived from the array (28 words), so adding a word widens the range of below().
constexpr uint32_t kWordCount = sizeof kWords / sizeof kWords[0];

// Words are joined by single spaces, and n = 0 appends nothing; the notes field relies on that to
// be empty at times.
void add_words(std::string &out, Rng &rng, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += kWords[rng.below(kWordCount)];
    }
}

// Mixed columns: id, integer, float, word, date, quoted text with commas and
// now and then doubled quotes or a line break, free text, empty or code.
std::string mixed_csv(size_t target) {
    Rng rng;
    std::string out;
    // The loop checks the size only before each row, so the text overshoots target by up to one
    // row; 512 spare bytes cover that.
    out.reserve(target + 512);
    out += "id,qty,price,category,date,description,notes,code\n";
    char num[64];
    for (uint64_t id = 1; out.size() < target; ++id) {
        snprintf(num, sizeof num, "%llu,%u,%u.%02u,", static_cast<unsigned long long>(id),
                 rng.below(100000), rng.below(10000), rng.below(100));
        out += num;
        out += kWords[rng.below(kWordCount)];
        // below(25) gives years 2000 to 2024.
        snprintf(num, sizeof num, ",20%02u-%02u-%02u,", rng.below(25), 1 + rng.below(12),
                 1 + rng.below(28));
        out += num;
        // The description is always quoted because it holds ", ". In about 1 row in 20 it also
        // gets doubled quotes, and in another 1 in 20 a line break inside the quotes.
        out += '"';
        add_words(out, rng, 1 + rng.below(4));
        out += ", ";
        add_words(out, rng, 1 + rng.below(3));
        uint32_t odd = rng.below(20);
        if (odd == 0) out += " \"\"quoted\"\" part";
        if (odd == 1) out += "\nsecond line";
        out += "\",";
        add_words(out, rng, rng.below(8));
        out += ',';
        // The code is present in about 2 rows of 3; otherwise the row ends with an empty field.
        if (rng.below(3) != 0) {
            snprintf(num, sizeof num, "X%05u", rng.below(100000));
            out += num;
        }
        out += '\n';
    }
    return out;
}

// Short unquoted numeric fields only: the most fields per byte.
std::string numeric_csv(size_t target) {
    Rng rng;
    std::string out;
    out.reserve(target + 256);
    out += "a,b,c,d,e,f,g,h\n";
    char num[16];
    while (out.size() < target) {
        for (int k = 0; k < 8; ++k) {
            // Seven values end with a comma and the eighth with a newline, so every row has 8
            // fields of 1 to 3 digits.
            snprintf(num, sizeof num, k < 7 ? "%u," : "%u\n", rng.below(1000));
            out += num;
        }
    }
    return out;
}

const std::string &input(int which) {
    // Both statics are built on the first call, whichever input is asked for: 125 MiB of mixed
    // text and 64 MiB of numeric text.
    static const std::string mixed = mixed_csv(125u << 20);
    static const std::string numeric = numeric_csv(64u << 20);
    return which == 0 ? mixed : numeric;
}

void run_parse(benchmark::State &state, int which) {
    const std::string &in = input(which);
    int64_t rows = 0, cols = 0;
    for (auto _ : state) {
        // A fresh, zero-initialised table for each iteration.
        csv_table t{};
        if (csv_table_parse_ex(&t, in.data(), in.size(), 1, nullptr) != 0) {
            state.SkipWithError("parse failed");
            break;
        }
        // Kept from the last iteration only to feed the counters below.
        rows = t.n_rows;
        cols = t.n_cols;
        // Freeing the table is left out of the timing, so only the parse is measured.
        state.PauseTiming();
        csv_table_free(&t);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(in.size()));
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["cols"] = static_cast<double>(cols);
    state.counters["MB"] = static_cast<double>(in.size()) / 1e6;
}

void run_memchr(benchmark::State &state, int which) {
    const std::string &in = input(which);
    for (auto _ : state) {
        const char *p = in.data();
        const char *end = p + in.size();
        int64_t lines = 0;
        // For the mixed input this counts line breaks inside quoted fields too, so lines exceed
        // records there.
        while ((p = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)))) !=
               nullptr) {
            ++lines;
            // Steps past the newline just found; otherwise memchr would return the same one
            // forever.
            ++p;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(in.size()));
}

void BM_ParseMixed(benchmark::State &state) { run_parse(state, 0); }
void BM_MemchrLinesMixed(benchmark::State &state) { run_memchr(state, 0); }
void BM_ParseNumeric(benchmark::State &state) { run_parse(state, 1); }
void BM_MemchrLinesNumeric(benchmark::State &state) { run_memchr(state, 1); }

}  // namespace

BENCHMARK(BM_ParseMixed)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MemchrLinesMixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseNumeric)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MemchrLinesNumeric)->Unit(benchmark::kMillisecond);
