"""The JSON texts of a view's query and of a summary's options, built from
Python arguments.

Numbers keep their exact value: an int is written as its digits (the
library compares two integers exactly, also past 2**53) and a float as the
shortest text that reads back as the same float. ``True`` and ``False`` are
not numbers here, though Python counts them as ints: they are refused with
TypeError rather than compared as 1 and 0. Anything else the library judges
itself, so that a wrong query gets its message.
"""

from __future__ import annotations

import json
import math
import operator
from typing import Any, Dict, Iterable, List, Mapping, Optional, Sequence, Union

Column = Union[str, bytes, int]
Condition = Mapping[str, Any]
Search = Union[str, bytes, Mapping[str, Any]]
SortKey = Union[str, bytes, int, Mapping[str, Any]]


def _text(value: Union[str, bytes, bytearray], what: str) -> str:
    if isinstance(value, str):
        return value
    try:
        return bytes(value).decode("utf-8")
    except UnicodeDecodeError:
        raise ValueError(f"{what} {bytes(value)!r} is not UTF-8: JSON cannot carry it") from None


def _column(value: Any) -> Union[str, int]:
    if isinstance(value, bool):
        raise TypeError("a column is a name (str or bytes) or a 1-based position (int), not bool")
    if isinstance(value, (str, bytes, bytearray)):
        return _text(value, "column")
    if hasattr(value, "__index__"):
        return operator.index(value)
    return value  # the library names what is wrong with it


def _number_or_text(value: Any) -> Any:
    """A value of a condition: numbers exact, texts as str, lists item by
    item; anything else is left for the library to refuse."""
    if isinstance(value, bool):
        raise TypeError("a condition's value is a number or a string, not bool")
    if isinstance(value, (str, bytes, bytearray)):
        return _text(value, "value")
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError(f"a condition's value must be a finite number, not {value!r}")
        return float(value)
    if isinstance(value, int) or hasattr(value, "__index__"):
        return operator.index(value)
    if isinstance(value, (list, tuple)):
        return [_number_or_text(v) for v in value]
    return value


def _conditions(conditions: Any, what: str) -> List[Any]:
    if isinstance(conditions, Mapping):
        conditions = [conditions]  # one condition needs no list around it
    if isinstance(conditions, (str, bytes)) or not isinstance(conditions, Iterable):
        raise TypeError(f"{what} is a list of conditions (dicts), not {type(conditions).__name__}")
    return [_condition(c) for c in conditions]


def _condition(condition: Any) -> Dict[str, Any]:
    if not isinstance(condition, Mapping):
        raise TypeError(f"a condition is a dict, not {type(condition).__name__}")
    out: Dict[str, Any] = {}
    for key, value in condition.items():
        if key == "col":
            out[key] = _column(value)
        elif key == "value":
            out[key] = _number_or_text(value)
        elif key == "any":
            out[key] = _conditions(value, "any")
        else:
            out[key] = value
    return out


def _search(search: Search) -> Dict[str, Any]:
    if isinstance(search, (str, bytes, bytearray)):
        return {"text": _text(search, "search text")}
    if not isinstance(search, Mapping):
        raise TypeError(f"search is a str or a dict, not {type(search).__name__}")
    out = dict(search)
    if isinstance(out.get("text"), (bytes, bytearray)):
        out["text"] = _text(out["text"], "search text")
    cols = out.get("cols")
    if cols is not None and not isinstance(cols, (str, bytes, Mapping)):
        out["cols"] = [_column(c) for c in cols]
    return out


def _sort_key(key: SortKey) -> Dict[str, Any]:
    if isinstance(key, Mapping):
        out = dict(key)
        if "col" in out:
            out["col"] = _column(out["col"])
        return out
    column = _column(key)
    if isinstance(column, str) and column.startswith("-"):
        return {"col": column[1:], "desc": True}
    return {"col": column}


def _sort_keys(sort: Any) -> List[Dict[str, Any]]:
    if isinstance(sort, (str, bytes, bytearray, int, Mapping)):
        sort = [sort]  # one key needs no list around it
    return [_sort_key(k) for k in sort]


def _dumps(value: Any) -> bytes:
    return json.dumps(value, ensure_ascii=False, allow_nan=False).encode("utf-8")


def view_query(where: Any, search: Optional[Search], sort: Any) -> bytes:
    """The query of Table.view as the library reads it."""
    query: Dict[str, Any] = {}
    if where is not None:
        query["where"] = _conditions(where, "where")
    if search is not None:
        query["search"] = _search(search)
    if sort is not None:
        query["sort"] = _sort_keys(sort)
    return _dumps(query)


def _count(value: Any, what: str) -> int:
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    return operator.index(value)


def _fraction(value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"a quantile is a number from 0 to 1, not {type(value).__name__}")
    return float(value)


def summary_options(top: int, bins: int, quantiles: Sequence[float]) -> bytes:
    """The options of Table.summary as the library reads them."""
    if isinstance(quantiles, (str, bytes)) or not isinstance(quantiles, Iterable):
        raise TypeError(f"quantiles is a list of numbers, not {type(quantiles).__name__}")
    options = {
        "top": _count(top, "top"),
        "bins": _count(bins, "bins"),
        "quantiles": [_fraction(q) for q in quantiles],
    }
    try:
        return _dumps(options)
    except ValueError:
        raise ValueError("quantiles must be finite numbers from 0 to 1") from None
