// numpy's rules for the figures of a numeric column, operation for
// operation, so that each result is the double numpy gives (the order of
// additions decides the last bits of a sum).
#include <math.h>

#include "csv_check.h"
#include "csv_summary_numbers.h"

namespace {

constexpr int64_t k_block = 128;  // numpy's PW_BLOCKSIZE

// numpy's pairwise_sum over x(0) .. x(n - 1).
template <class X>
double pairwise(const X &x, int64_t from, int64_t n) {
    if (n < 8) {
        double res = 0.;
        for (int64_t i = 0; i < n; ++i) res += x(from + i);
        return res;
    }
    if (n <= k_block) {
        double r[8];
        for (int k = 0; k < 8; ++k) r[k] = x(from + k);
        int64_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int k = 0; k < 8; ++k) r[k] += x(from + i + k);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += x(from + i);
        return res;
    }
    int64_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(x, from, n2) + pairwise(x, from + n2, n - n2);
}

}  // namespace

double csv_np_sum(const double *a, int64_t n) {
    // add.reduce starts from the identity 0.
    return 0. + pairwise([a](int64_t i) { return a[i]; }, 0, n);
}

double csv_np_sq_dev_sum(const double *a, int64_t n, double mean) {
    return 0. + pairwise(
                    [a, mean](int64_t i) {
                        const double d = a[i] - mean;
                        return d * d;
                    },
                    0, n);
}

double csv_np_quantile(const double *sorted, int64_t n, double q) {
    CSV_ASSERT(n > 0 && q >= 0 && q <= 1, "a quantile of some values, in [0, 1]");
    // Virtual index (n - 1) q; numpy takes the last value for both
    // neighbours at or past the end, and its gamma then counts from -1.
    const double virt = static_cast<double>(n - 1) * q;
    double prev_index = floor(virt);
    int64_t prev, next;
    if (virt >= static_cast<double>(n - 1)) {
        prev = next = n - 1;
        prev_index = -1;
    } else {
        prev = static_cast<int64_t>(prev_index);
        next = prev + 1;
    }
    const double t = virt - prev_index;
    const double a = sorted[prev], b = sorted[next];
    // numpy's _lerp: from the nearer end.
    const double diff = b - a;
    return t >= 0.5 ? b - diff * (1 - t) : a + diff * t;
}

bool csv_np_histogram(const double *a, int64_t n, double lo, double hi, int64_t bins,
                      double *edges, int64_t *counts) {
    CSV_ASSERT(n > 0 && bins > 0, "values to bin, into at least one bin");
    double first = lo, last = hi;
    if (first == last) {  // an empty range widens by a half each way
        first -= 0.5;
        last += 0.5;
    }
    const double width = last - first;
    if (!isfinite(first) || !isfinite(last) || !isfinite(width) || width <= 0) return false;

    // numpy.linspace(first, last, bins + 1).
    const double div = static_cast<double>(bins);
    const double step = width / div;
    for (int64_t i = 0; i <= bins; ++i) {
        const double y = static_cast<double>(i);
        edges[i] = (step == 0 ? y / div * width : y * step) + first;
    }
    edges[bins] = last;

    // The index from the scaled offset, then moved by one where rounding
    // put a value on the wrong side of an edge; the last bin is closed.
    const double norm = div / width;
    for (int64_t i = 0; i < bins; ++i) counts[i] = 0;
    for (int64_t i = 0; i < n; ++i) {
        const double v = a[i];
        if (!(v >= first && v <= last)) continue;
        int64_t k = static_cast<int64_t>((v - first) * norm);
        if (k == bins) --k;
        if (v < edges[k]) --k;
        if (v >= edges[k + 1] && k != bins - 1) ++k;
        CSV_ASSERT(k >= 0 && k < bins, "a value in range falls in a bin");
        ++counts[k];
    }
    return true;
}
