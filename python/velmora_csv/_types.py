"""The shapes of the library's JSON answers, for type checkers."""

from __future__ import annotations

from typing import Dict, List, Optional, Tuple, TypedDict, Union

Row = Dict[str, str]
"""One row: header name -> cell text."""

PairRow = List[Tuple[str, str]]
"""One row as ``(name, value)`` pairs in column order (repeated names)."""

AnyRow = Union[Row, PairRow]


class _ColumnStatsBase(TypedDict):
    name: str
    count: int
    nulls: int
    unique: int
    numeric: bool


class ColumnStats(_ColumnStatsBase, total=False):
    """One column of :meth:`Table.stats`. ``min``, ``max`` and ``mean`` are
    present only for numeric columns, and are None when the value is not a
    finite number (a cell such as ``nan``, ``inf`` or ``1e999``)."""

    min: Optional[float]
    max: Optional[float]
    mean: Optional[float]


class Stats(TypedDict):
    """The answer of :meth:`Table.stats`."""

    row_count: int
    col_count: int
    columns: List[ColumnStats]


class WarningSample(TypedDict):
    """One parse-warning sample."""

    kind: str
    row: int
    expected: int
    actual: int


class _WarningsBase(TypedDict):
    count: int
    ragged: int
    blank: int
    unterminated_quote: bool
    truncated_utf16: bool
    expected_cols: int
    first: Optional[WarningSample]
    samples: List[WarningSample]


class Warnings(_WarningsBase, total=False):
    """The answer of :meth:`Table.warnings`; ``unterminated_row`` is present
    only when a quote was left open."""

    unterminated_row: int


class Info(TypedDict):
    """The answer of :meth:`Table.info`: how the table was loaded."""


    encoding: str
    bom: bool
    delimiter: str
    encoding_detected: bool
    delimiter_detected: bool
    compression: str
    file_size: int
    rows: int
    columns: int
    warnings: int
    replaced_bytes: int
    invalid_utf8_bytes: int


class _ViewInfoBase(Info):
    view: bool
    source_rows: int


class ViewInfo(_ViewInfoBase, total=False):
    """The answer of :meth:`View.info`: the loaded table's, but ``rows``
    (the view's), with ``view`` (True), ``source_rows`` (the rows of the
    loaded table) and ``cache_bytes`` (memory the table keeps for the sort
    orders its views worked out)."""

    cache_bytes: int


class TopValue(TypedDict):
    """One of the most frequent texts of a column."""

    value: str
    count: int


class Histogram(TypedDict):
    """``len(counts)`` equal-width bins between ``edges`` (one more edge
    than bins), each bin holding its left edge, the last also its right."""

    edges: List[Optional[float]]
    counts: List[int]


class LengthSummary(TypedDict):
    """The lengths, in characters, of a text column's non-empty cells."""

    min: Optional[int]
    max: Optional[int]
    mean: Optional[float]


class _SummaryBase(TypedDict):
    name: str
    count: int
    empty: int
    distinct: int
    numeric: bool
    top: List[TopValue]


class Summary(_SummaryBase, total=False):
    """The answer of :meth:`Table.summary`. A numeric column has ``min``,
    ``max``, ``mean``, ``stddev`` (sample), ``quantiles`` and
    ``histogram``; a text column has ``length``. What cannot be computed
    (no values, values that are not finite) is None."""

    min: Optional[float]
    max: Optional[float]
    mean: Optional[float]
    stddev: Optional[float]
    quantiles: List[Optional[float]]
    histogram: Optional[Histogram]
    length: LengthSummary
