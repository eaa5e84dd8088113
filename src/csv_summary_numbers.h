/*
 * The figures of a numeric column, worked out by numpy's rules so that a
 * host comparing with numpy or pandas sees the same numbers: its pairwise
 * summation for the mean and the sample standard deviation, its linear
 * interpolation for quantiles, its equal-width histogram.
 * Internal: nothing here is exported from the shared library.
 */
#ifndef VELMORA_CSV_SUMMARY_NUMBERS_H
#define VELMORA_CSV_SUMMARY_NUMBERS_H

#include <stddef.h>
#include <stdint.h>

/* Sum of a[0..n) as numpy.sum adds a contiguous array (pairwise, in blocks
 * of 128 and 8 lanes). */
double csv_np_sum(const double *a, int64_t n);
/* Sum of (a[i] - mean)^2 by the same rule: numpy.var's numerator. */
double csv_np_sq_dev_sum(const double *a, int64_t n, double mean);
/* numpy.quantile(a, q) of n > 0 values, none NaN, of which `sorted` holds
 * at the (one or two) positions the quantile reads what the sorted values
 * hold there;
 * may be non-finite where the interpolation meets an infinity. */
double csv_np_quantile(const double *sorted, int64_t n, double q);
/* numpy.histogram(a, bins): `edges` (bins + 1) and `counts` (bins) from the
 * finite values a[0..n), n > 0, whose least and greatest are lo and hi.
 * False when the range has no finite width (numpy cannot bin it either). */
bool csv_np_histogram(const double *a, int64_t n, double lo, double hi, int64_t bins,
                      double *edges, int64_t *counts);

#endif /* VELMORA_CSV_SUMMARY_NUMBERS_H */
