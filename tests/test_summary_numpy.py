"""Column summaries beside numpy on random columns.

The library's figures follow numpy's rules operation for operation, so
quantiles, histogram edges and counts, min and max must be equal bit for
bit. The mean and the standard deviation are sums: the library adds in
numpy's pairwise order, but a numpy built with other SIMD lanes adds in
another, which moves the last bit, so those two may differ by one ulp.

Run: VELMORA_CSV_LIBRARY=build/release/libvelmora-csv.so python3 -m pytest tests/test_summary_numpy.py
"""
import collections
import ctypes
import json
import math
import os
import random

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
LIB = os.environ.get("VELMORA_CSV_LIBRARY",
                     os.path.join(HERE, "..", "build", "release", "libvelmora-csv.so"))


@pytest.fixture(scope="module")
def lib():
    lib = ctypes.CDLL(LIB)
    lib.csv_load.argtypes = [ctypes.c_char_p, ctypes.c_int]
    lib.csv_load.restype = ctypes.c_int
    lib.csv_summary.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p]
    lib.csv_summary.restype = ctypes.c_char_p
    lib.csv_last_error.restype = ctypes.c_char_p
    lib.csv_close.argtypes = [ctypes.c_int]
    return lib


def random_values(rng, n):
    """Numbers of one of several shapes: the shapes decide where bins and
    quantiles fall (repeats on edges, tiny and huge ranges, signs)."""
    shape = rng.choice(["uniform", "ints", "repeats", "huge", "tiny", "normal"])
    if shape == "uniform":
        return [rng.uniform(-1000, 1000) for _ in range(n)]
    if shape == "ints":
        return [float(rng.randint(-50, 50)) for _ in range(n)]
    if shape == "repeats":
        pool = [rng.uniform(0, 10) for _ in range(rng.randint(1, 5))]
        return [rng.choice(pool) for _ in range(n)]
    if shape == "huge":
        return [rng.uniform(-1, 1) * 1e300 for _ in range(n)]
    if shape == "tiny":
        return [1.0 + rng.randint(0, 8) * 2.0**-52 for _ in range(n)]
    return [rng.gauss(5, 3) for _ in range(n)]


def close(got, want, ulps):
    """A figure numpy gives as finite within `ulps`; null where it does not."""
    if not math.isfinite(want):
        return got is None
    return got is not None and abs(got - want) <= ulps * math.ulp(abs(want))


@pytest.mark.parametrize("seed", range(60))
def test_random_numeric_column_matches_numpy(lib, tmp_path, seed):
    rng = random.Random(seed)
    n = rng.choice([1, 2, 7, 8, 9, 127, 128, 129, 300, rng.randint(1, 3000)])
    values = random_values(rng, n)
    texts = [repr(v) for v in values]  # round-trip text: the cell's double is v
    blanks = rng.randint(0, 3)
    path = tmp_path / "col.csv"
    path.write_text("x\n" + "".join(t + "\n" for t in texts) + '""\n' * blanks)
    bins = rng.randint(1, 40)
    # Under 8 quantiles the values they read are selected, from 8 on sorted.
    qs = [0.0, 1.0] + [rng.random() for _ in range(rng.choice([0, 1, 4, 6, 10]))]
    top = rng.randint(0, 6)
    options = json.dumps({"top": top, "bins": bins, "quantiles": qs}).encode()

    h = lib.csv_load(str(path).encode(), 1)
    assert h >= 0, lib.csv_last_error()
    try:
        raw = lib.csv_summary(h, b"x", options)
        assert raw is not None, lib.csv_last_error()
        got = json.loads(raw)
    finally:
        lib.csv_close(h)

    a = np.array(values, dtype=np.float64)
    counts = collections.Counter(texts)
    want_top = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0].encode()))[:top]
    assert got["count"] == n and got["empty"] == blanks
    assert got["distinct"] == len(counts)
    assert [(e["value"], e["count"]) for e in got["top"]] == want_top
    assert got["numeric"] is True
    assert got["min"] == a.min() and got["max"] == a.max()
    with np.errstate(all="ignore"):
        mean = float(np.mean(a))
        std = float(np.std(a, ddof=1)) if n >= 2 else math.nan
        quantiles = [float(x) for x in np.quantile(a, qs)]
        try:
            hist, edges = np.histogram(a, bins)
        except (ValueError, IndexError):  # a range numpy cannot bin
            hist = None
    assert close(got["mean"], mean, 1), (got["mean"], mean)
    assert close(got["stddev"], std, 1), (got["stddev"], std)
    assert got["quantiles"] == [x if math.isfinite(x) else None for x in quantiles]
    if hist is None:
        assert got["histogram"] is None
    else:
        assert got["histogram"]["counts"] == hist.tolist()
        assert got["histogram"]["edges"] == edges.tolist()
