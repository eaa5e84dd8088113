// Views sorted by one key on a generated 1,000,000-row table: the first
// view of a freshly loaded table, which works out the table's order by the
// key (and keeps it), against a later view sorted by the same key (the
// other direction), which reads the kept order. Their ratio is the cache's
// gain.
//
// price_filter: the same for a numeric condition, whose cells' numbers the
// first view parses and keeps.
//
//   build-bench/bench/velmora_bench --benchmark_filter=ViewSort
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "velmora_csv.h"

namespace {

constexpr int64_t kRows = 1000000;

struct Lcg {
    uint64_t s;
    uint32_t below(uint32_t n) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s >> 33) % n;
    }
};

const char *const kWords[] = {"box", "was", "lost", "order", "good", "slow", "call", "wrap",
                              "claim", "number", "refund", "Refund", "added", "neighbour"};

// id, a price with cents, a city code and a free comment.
const std::string &path() {
    static const std::string p = [] {
        char name[] = "/tmp/velmora-bench-views-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) abort();
        std::string text = "id,price,city,comment\n";
        Lcg g{11};
        char buf[64];
        for (int64_t r = 0; r < kRows; ++r) {
            const int n = snprintf(buf, sizeof buf, "%lld,%u.%02u,c%u,", static_cast<long long>(r),
                                   g.below(100000), g.below(100), g.below(50));
            text.append(buf, static_cast<size_t>(n));
            for (uint32_t w = 0, words = 2 + g.below(6); w < words; ++w) {
                if (w) text += ' ';
                text += kWords[g.below(14)];
            }
            text += '\n';
        }
        FILE *f = fdopen(fd, "wb");
        if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
        fclose(f);
        atexit([] { unlink(path().c_str()); });
        return std::string(name);
    }();
    return p;
}

std::string sort_query(const char *col, bool desc) {
    return std::string("{\"sort\": [{\"col\": \"") + col + "\", \"desc\": " + (desc ? "true" : "false") + "}]}";
}

const char kFilter[] = "{\"where\": [{\"col\": \"price\", \"op\": \"between\", \"value\": [100, 20000.5]}]}";

// A view of a table loaded just before it: the order (or the numbers) is
// worked out.
void BM_ViewSortFirst(benchmark::State &state, const char *col) {
    const std::string q = col == nullptr ? kFilter : sort_query(col, false);
    for (auto _ : state) {
        state.PauseTiming();
        const int h = csv_load(path().c_str(), 1);
        if (h < 0) state.SkipWithError(csv_last_error());
        state.ResumeTiming();
        const int v = csv_view(h, q.c_str());
        state.PauseTiming();
        if (v < 0) state.SkipWithError(csv_last_error());
        csv_close(v);
        csv_close(h);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK_CAPTURE(BM_ViewSortFirst, price, "price")->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK_CAPTURE(BM_ViewSortFirst, comment, "comment")->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK_CAPTURE(BM_ViewSortFirst, price_filter, nullptr)->Unit(benchmark::kMillisecond)->Iterations(4);

// A view of a table that an earlier view sorted by the same key: the kept
// order is read, the other way round.
void BM_ViewSortSecond(benchmark::State &state, const char *col) {
    const int h = csv_load(path().c_str(), 1);
    const int first = csv_view(h, col == nullptr ? kFilter : sort_query(col, false).c_str());
    if (h < 0 || first < 0) state.SkipWithError(csv_last_error());
    const std::string q = col == nullptr ? kFilter : sort_query(col, true);
    for (auto _ : state) {
        const int v = csv_view(h, q.c_str());
        if (v < 0) state.SkipWithError(csv_last_error());
        csv_close(v);
    }
    const char *info = csv_info(first);
    const char *at = info ? strstr(info, "\"cache_bytes\":") : nullptr;
    if (at != nullptr) state.counters["cache_MB"] = static_cast<double>(atoll(at + 14)) / 1e6;
    state.SetItemsProcessed(state.iterations() * kRows);
    csv_close(first);
    csv_close(h);
}
BENCHMARK_CAPTURE(BM_ViewSortSecond, price, "price")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ViewSortSecond, comment, "comment")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ViewSortSecond, price_filter, nullptr)->Unit(benchmark::kMillisecond);

}  // namespace
