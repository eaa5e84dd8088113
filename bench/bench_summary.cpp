// Column summaries of the 1,000,000-row mixed table of the comparison
// data sets (bench/compare/gen_data.cpp): each column worked out afresh
// (the table's kept answers dropped before each call, outside the timing),
// and the same summary asked again, which the table hands back from what
// it keeps; with the most memory a first summary held at once. The file
// is read from $VELMORA_BENCH_MIXED, by default
// /tmp/velmora-bench/mixed.csv:
//
//   g++ -O2 -o /tmp/gen_data bench/compare/gen_data.cpp
//   /tmp/gen_data /tmp/velmora-bench mixed
//   build-bench/bench/velmora_bench --benchmark_filter=Summary
#include <stdlib.h>
#include <string.h>

#include <string>

#include <benchmark/benchmark.h>

#include "csv_alloc.h"
#include "csv_registry.h"
#include "csv_summary.h"
#include "csv_table.h"
#include "velmora_csv.h"

namespace {

const char *const kColumns[] = {"id",     "customer_id", "quantity", "price",      "category",
                                "status", "city",        "company",  "order_date", "comment"};

// The mixed table, loaded once for the process; -1 when the file is missing.
int handle() {
    static const int h = [] {
        const char *env = getenv("VELMORA_BENCH_MIXED");
        const std::string path = env != nullptr ? env : "/tmp/velmora-bench/mixed.csv";
        return csv_load(path.c_str(), 1);
    }();
    return h;
}

bool ready(benchmark::State &state) {
    if (handle() >= 0) return true;
    state.SkipWithError("no mixed.csv: make it with bench/compare/gen_data.cpp");
    return false;
}

// Drops the answers the table keeps, so the next summary is worked out.
void forget_answers() {
    csv_table_lock();
    csv_table *t = csv_table_get(handle());
    csv_summary_memo_free(t->memo);
    t->memo = nullptr;
    csv_table_unlock();
}

void BM_SummaryFirst(benchmark::State &state, const char *col) {
    if (!ready(state)) return;
    size_t bytes = 0;
    int64_t peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        forget_answers();
        csv_alloc_track(1);
        state.ResumeTiming();
        const char *json = csv_summary(handle(), col, nullptr);
        state.PauseTiming();
        peak = csv_alloc_track(0);
        state.ResumeTiming();
        if (json == nullptr) {
            state.SkipWithError(csv_last_error());
            return;
        }
        bytes = strlen(json);
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
    // The most the call held at once, per row of the table.
    state.counters["peak_bytes_per_row"] =
        static_cast<double>(peak) / static_cast<double>(csv_row_count(handle()));
    state.SetItemsProcessed(state.iterations() * csv_row_count(handle()));
}

void BM_SummaryKept(benchmark::State &state, const char *col) {
    if (!ready(state)) return;
    if (csv_summary(handle(), col, nullptr) == nullptr) {
        state.SkipWithError(csv_last_error());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(csv_summary(handle(), col, nullptr));
}

void register_all() {
    for (const char *col : kColumns) {
        benchmark::RegisterBenchmark((std::string("BM_SummaryFirst/") + col).c_str(),
                                     BM_SummaryFirst, col)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("BM_SummaryKept/") + col).c_str(),
                                     BM_SummaryKept, col)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
}

const bool k_registered = (register_all(), true);

}  // namespace
