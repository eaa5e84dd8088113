"""Views and column summaries of the velmora_csv package: checked against a
plain Python model of the same queries over the same small random files
(read with the csv module), and against numpy for the summaries."""

from __future__ import annotations

import collections
import copy
import csv
import gc
import io
import math
import pathlib
import pickle
import random
import re
import os
import tempfile

import pytest

import velmora_csv

MAX_TABLES = 64


@pytest.fixture
def write(tmp_path):
    counter = iter(range(1_000_000))

    def _write(content):
        path = tmp_path / f"t{next(counter)}.csv"
        path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
        return path

    return _write


def free_slots():
    """How many more handles can be opened right now (each probe closed)."""
    probe = pathlib.Path(tempfile.gettempdir()) / f"velmora-view-probe-{os.getpid()}.csv"
    probe.write_bytes(b"a\n1\n")
    opened = []
    try:
        while True:
            try:
                opened.append(velmora_csv.open(probe))
            except velmora_csv.Error as exc:
                assert str(exc) == f"too many open handles (max {MAX_TABLES})"
                return len(opened)
    finally:
        for t in opened:
            t.close()
        probe.unlink()


AB = "a,b\n1,2\n3,4\n"


def csv_text(header, rows):
    out = io.StringIO()
    w = csv.writer(out, lineterminator="\n")
    w.writerow(header)
    w.writerows(rows)
    return out.getvalue()


# ---- the model -----------------------------------------------------------------

INT_FORM = re.compile(r"[+-]?[0-9]+")


def number(cell):
    """The cell's number as the library reads the cells these tests write:
    plain integers exactly (within 64 bits), decimals as floats; None for
    text and empty cells."""
    s = cell.strip(" \t")
    if not s:
        return None
    if INT_FORM.fullmatch(s):
        n = int(s)
        return n if -(2**63) <= n < 2**63 else float(n)
    try:
        return float(s)
    except ValueError:
        return None


def fold(text, case):
    return text.casefold() if case == "fold" else text


def text_cmp(a, b):
    a, b = a.encode(), b.encode()
    return (a > b) - (a < b)


def holds(cond, row, headers):
    if "any" in cond:
        return any(holds(c, row, headers) for c in cond["any"])
    cell = row[column_index(cond["col"], headers)]
    op, value, case = cond["op"], cond.get("value"), cond.get("case", "exact")
    if op == "empty":
        return cell == ""
    if op == "nonempty":
        return cell != ""
    if op == "regex":
        return re.search(value, cell) is not None
    if op == "in":
        n = number(cell)
        if n is not None and any(n == v for v in value if not isinstance(v, str)):
            return True
        return any(fold(cell, case) == fold(v, case) for v in value if isinstance(v, str))
    if not isinstance(value, list) and not isinstance(value, str):  # a number
        n = number(cell)
        if n is None:
            return False
        return {"eq": n == value, "ne": n != value, "lt": n < value, "le": n <= value,
                "gt": n > value, "ge": n >= value}[op]
    if op == "between":
        low, high = value
        if not isinstance(low, str):
            n = number(cell)
            return n is not None and low <= n <= high
        c = fold(cell, case)
        return text_cmp(c, fold(low, case)) >= 0 and text_cmp(c, fold(high, case)) <= 0
    c, v = fold(cell, case), fold(value, case)
    if op == "eq":
        return c == v
    if op == "ne":
        return c != v
    if op == "contains":
        return v in c
    if op == "starts":
        return c.startswith(v)
    if op == "ends":
        return c.endswith(v)
    return {"lt": text_cmp(c, v) < 0, "le": text_cmp(c, v) <= 0,
            "gt": text_cmp(c, v) > 0, "ge": text_cmp(c, v) >= 0}[op]


def column_index(col, headers):
    return col - 1 if isinstance(col, int) else headers.index(col)


def found(search, row, headers):
    cols = search.get("cols")
    picked = range(len(headers)) if cols is None else [column_index(c, headers) for c in cols]
    case = search.get("case", "fold")
    return any(fold(search["text"], case) in fold(row[i], case) for i in picked)


def sort_order(idx, rows, keys, headers):
    """Stable multi-key order: one stable sort per key, the last key first."""
    order = list(idx)
    for key in reversed(keys):
        col = column_index(key["col"], headers)
        desc, kind = key.get("desc", False), key.get("as", "auto")
        cells = {i: rows[i][col] for i in order}
        if kind == "text":
            order.sort(key=lambda i: cells[i].encode(), reverse=desc)
        elif kind == "number":
            # Numbers first in either direction, exactly; the rest last.
            def number_key(i):
                n = number(cells[i])
                return (1, 0) if n is None else (0, -n if desc else n)
            order.sort(key=number_key)
        elif all(number(c) is not None for c in cells.values() if c):
            # Auto, every non-empty cell a number: empties first, as doubles.
            order.sort(key=lambda i: (0, 0.0) if not cells[i] else (1, float(number(cells[i]))),
                       reverse=desc)
        else:
            order.sort(key=lambda i: cells[i].encode(), reverse=desc)
    return order


def model(rows, headers, where=(), search=None, sort=(), idx=None):
    """The table rows (0-based) a view keeps, in its order."""
    idx = range(len(rows)) if idx is None else idx
    kept = [i for i in idx
            if all(holds(c, rows[i], headers) for c in where)
            and (search is None or found(search, rows[i], headers))]
    return sort_order(kept, rows, list(sort), headers)


# ---- random files and queries ------------------------------------------------------------

HEADERS = ["id", "num", "name", "word"]
# No letters of "nan" or "inf": no text may read as a number.
LETTERS = ["a", "b", "c", "x", "y", "z", "A", "B", "é", "É", "ü", "Ü", "ß", "S", "s", "ẞ"]
NUMBERS = ["0", "1", "2", "5", "-3", "07", "+5", "2.5", "-0.5", "5.0", "1e1", "12", "100"]


def random_text(rnd, short=False):
    return "".join(rnd.choice(LETTERS) for _ in range(rnd.randint(1, 2 if short else 4)))


def random_cell(rnd, kind):
    if kind == "num":
        pick = rnd.random()
        return "" if pick < 0.15 else random_text(rnd) if pick < 0.25 else rnd.choice(NUMBERS)
    return "" if rnd.random() < 0.1 else random_text(rnd)


def random_rows(rnd, n):
    return [[str(i), random_cell(rnd, "num"), random_cell(rnd, "text"), random_cell(rnd, "text")]
            for i in range(n)]


def random_value(rnd, op):
    if op in ("contains", "starts", "ends"):
        return random_text(rnd, short=True)
    if rnd.random() < 0.5:
        return rnd.choice([0, 2, 5, 7, 10, -1, 2.5, -0.5, 12])
    return rnd.choice(NUMBERS + ["b", "É", "ß", "zz"])


def random_condition(rnd, depth=0):
    if depth < 2 and rnd.random() < 0.2:
        return {"any": [random_condition(rnd, depth + 1) for _ in range(rnd.randint(1, 3))]}
    op = rnd.choice(["eq", "ne", "contains", "starts", "ends", "in", "regex", "lt", "le", "gt",
                     "ge", "between", "empty", "nonempty"])
    col = rnd.choice(HEADERS[1:] + [2, 3])
    cond = {"col": col, "op": op}
    if op == "regex":
        cond["value"] = rnd.choice(["^a", "b$", "a.", "[xyz]", "ü|ß", "^[0-9]+$", "S{2}"])
    elif op == "in":
        cond["value"] = [random_value(rnd, "eq") for _ in range(rnd.randint(1, 4))]
    elif op == "between":
        low, high = random_value(rnd, "eq"), random_value(rnd, "eq")
        if isinstance(low, str) != isinstance(high, str):
            high = str(high) if isinstance(low, str) else low
        cond["value"] = [low, high]
    elif op not in ("empty", "nonempty"):
        cond["value"] = random_value(rnd, op)
    if op not in ("regex", "empty", "nonempty") and rnd.random() < 0.4:
        cond["case"] = rnd.choice(["fold", "exact"])
    return cond


def random_query(rnd):
    where = [random_condition(rnd) for _ in range(rnd.randint(0, 2))]
    search = None
    if rnd.random() < 0.3:
        search = {"text": random_text(rnd, short=True)}
        if rnd.random() < 0.5:
            search["cols"] = rnd.sample(HEADERS[1:], 2)
        if rnd.random() < 0.5:
            search["case"] = rnd.choice(["fold", "exact"])
    sort = [{"col": rnd.choice(HEADERS[1:]), "desc": rnd.random() < 0.5,
             "as": rnd.choice(["auto", "number", "text"])} for _ in range(rnd.randint(0, 2))]
    return where, search, sort


def as_dicts(rows, idx):
    return [dict(zip(HEADERS, rows[i])) for i in idx]


@pytest.mark.parametrize("seed", range(12))
def test_views_match_the_model(write, seed):
    rnd = random.Random(seed)
    rows = random_rows(rnd, rnd.randint(0, 60))
    with velmora_csv.open(write(csv_text(HEADERS, rows))) as table:
        for _ in range(25):
            where, search, sort = random_query(rnd)
            want = model(rows, HEADERS, where, search, sort)
            with table.view(where or None, search, sort or None) as view:
                context = (where, search, sort)
                assert view.source_rows() == want, context
                assert view.rows() == as_dicts(rows, want), context
                assert len(view) == len(want)


def test_one_sort_key_lists_rows_as_the_column_sort_does(write):
    rnd = random.Random(7)
    rows = random_rows(rnd, 80)
    with velmora_csv.open(write(csv_text(HEADERS, rows))) as table:
        for col in HEADERS:
            for desc in (False, True):
                with table.view(sort=[("-" if desc else "") + col]) as view:
                    assert view.rows() == table.sort(col, desc), (col, desc)


def test_sort_keys_and_search_in_their_short_forms(write):
    text = csv_text(["-x", "n", "t"], [["1", "2", "Müller"], ["2", "10", "MÜLLER"],
                                       ["3", "2", "Mueller"], ["4", "", "müller"]])
    with velmora_csv.open(write(text)) as table:
        short = [r["-x"] for r in table.view(sort=["-n", "t"]).rows()]
        long = [r["-x"] for r in table.view(sort=[{"col": "n", "desc": True},
                                                  {"col": "t"}]).rows()]
        assert short == long == ["2", "3", "1", "4"]
        # A name that starts with "-" is given as a dict; a position as an int.
        assert [r["-x"] for r in table.view(sort=[{"col": "-x", "desc": True}])] == \
            ["4", "3", "2", "1"]
        assert [r["-x"] for r in table.view(sort=3)] == ["3", "2", "1", "4"]
        # A plain search text folds case, over every column.
        assert table.view(search="müller").source_rows() == [0, 1, 3]
        assert table.view(search={"text": "Müller", "case": "exact"}).source_rows() == [0]


def test_integers_past_2_53_compare_and_sort_exactly(write):
    big = ["9007199254740993", "9007199254740992", "9007199254740994", "-9223372036854775808"]
    with velmora_csv.open(write(csv_text(["n"], [[v] for v in big]))) as table:
        view = table.view(sort=[{"col": "n", "as": "number"}])
        assert [r["n"] for r in view] == sorted(big, key=int)
        eq = table.view(where=[{"col": "n", "op": "eq", "value": 9007199254740993}])
        assert eq.source_rows() == [0]
        gt = table.view(where=[{"col": "n", "op": "gt", "value": 9007199254740992}])
        assert gt.source_rows() == [0, 2]


def test_numbers_and_texts_compare_differently(write):
    with velmora_csv.open(write(csv_text(["v"], [["10"], ["9"], ["010"], ["abc"], [""]]))) as table:
        def kept(value, op="eq"):
            return table.view(where=[{"col": "v", "op": op, "value": value}]).source_rows()

        assert kept(10) == [0, 2]       # the number: 10 and 010
        assert kept("10") == [0]        # the bytes
        assert kept(9, "gt") == [0, 2]  # numerically; text and empty never match
        assert kept("9", "gt") == [3]   # bytewise: only "abc" is above "9"
        assert kept(10, "ne") == [1]    # a number test skips what is not a number
        assert kept([10.0, "abc"], "in") == [0, 2, 3]


@pytest.mark.parametrize("value", [True, False, [1, True]], ids=["true", "false", "in-list"])
def test_bool_is_not_a_number(write, value):
    with velmora_csv.open(write("v\n1\n")) as table:
        before = free_slots()
        with pytest.raises(TypeError, match="bool"):
            table.view(where=[{"col": "v", "op": "eq" if not isinstance(value, list) else "in",
                               "value": value}])
        with pytest.raises(TypeError, match="bool"):
            table.view(sort=[True])
        assert free_slots() == before


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
def test_values_that_are_not_finite_are_refused(write, value):
    with velmora_csv.open(write("v\n1\n")) as table:
        with pytest.raises(ValueError, match="finite"):
            table.view(where=[{"col": "v", "op": "lt", "value": value}])


def test_floats_keep_their_exact_value(write):
    # 0.1 + 0.2 is not 0.3: the query must carry the float's every digit.
    with velmora_csv.open(write(f"v\n0.3\n{0.1 + 0.2!r}\n")) as table:
        view = table.view(where=[{"col": "v", "op": "eq", "value": 0.1 + 0.2}])
        assert view.source_rows() == [1]


# ---- a view as a table -------------------------------------------------------------------


@pytest.fixture
def people(write):
    rnd = random.Random(42)
    rows = random_rows(rnd, 2500)
    return write(csv_text(HEADERS, rows)), rows


def test_pages_slices_and_iteration(people):
    path, rows = people
    where = [{"col": "name", "op": "nonempty"}]
    sort = ["word", "-id"]
    want = as_dicts(rows, model(rows, HEADERS, where, None, [{"col": "word"},
                                                             {"col": "id", "desc": True}]))
    rnd = random.Random(1)
    with velmora_csv.open(path) as table, table.view(where, sort=sort) as view:
        assert len(view) == len(want) > 1000
        for _ in range(20):
            offset, limit = rnd.randint(0, len(want) + 5), rnd.randint(0, 1500)
            assert view.rows(offset, limit) == want[offset:offset + limit]
        assert view[0] == want[0] and view[-1] == want[-1]
        assert view[5:1300:7] == want[5:1300:7]
        assert view[::-1] == want[::-1]
        assert list(view) == want
        assert list(view.iter_rows(page_size=97)) == want
        with pytest.raises(IndexError):
            view[len(want)]


def test_queries_run_over_the_kept_rows(write):
    text = "k,v\nb,2\na,1\nc,\na,3\n"
    with velmora_csv.open(write(text)) as table:
        view = table.view(where=[{"col": "k", "op": "ne", "value": "c"}], sort=["-v"])
        assert view.headers() == ["k", "v"] and view.col_count == 2
        assert view.select(["v"]) == [{"v": "3"}, {"v": "2"}, {"v": "1"}]
        assert view.search("k", "a") == [{"k": "a", "v": "3"}, {"k": "a", "v": "1"}]
        assert view.sort("v") == [{"k": "a", "v": "1"}, {"k": "b", "v": "2"},
                                  {"k": "a", "v": "3"}]
        stats = view.stats()
        assert stats["row_count"] == 3
        assert stats["columns"][1]["nulls"] == 0 and stats["columns"][1]["max"] == 3
        info = view.info()
        assert (info["rows"], info["view"], info["source_rows"]) == (3, True, 4)
        assert "view" not in table.info()
        assert view.warnings() == table.warnings() and view.warning_count == 0


def test_view_of_a_view_keeps_rows_numbered_in_the_table(people):
    path, rows = people
    first = [{"col": "num", "op": "nonempty"}]
    second = [{"any": [{"col": "name", "op": "starts", "value": "a", "case": "fold"},
                       {"col": "word", "op": "regex", "value": "[xyz]$"}]}]
    idx1 = model(rows, HEADERS, first, None, [{"col": "num", "as": "number", "desc": True}])
    idx2 = model(rows, HEADERS, second, {"text": "b"}, [{"col": "name", "as": "text"}], idx1)
    with velmora_csv.open(path) as table:
        with table.view(first, sort=[{"col": "num", "as": "number", "desc": True}]) as v1:
            with v1.view(second, "b", [{"col": "name", "as": "text"}]) as v2:
                assert v2.base is v1 and v1.base is table
                assert v2.source_rows() == idx2
                assert v2.source_rows(3, 4) == idx2[3:7]
                assert v2.rows() == as_dicts(rows, idx2)
                assert "a view of" in repr(v2)


def test_a_table_numbers_its_own_rows(write):
    with velmora_csv.open(write("a\n1\n2\n3\n")) as table:
        assert table.source_rows() == [0, 1, 2]
        assert table.source_rows(1) == [1, 2]
        assert table.source_rows(1, 1) == [1]
        assert table.source_rows(5) == []


def test_to_pandas_of_a_view_is_the_frame_of_its_rows(people, write):
    pd = pytest.importorskip("pandas")
    path, rows = people
    where = [{"col": "num", "op": "ge", "value": 2}]
    idx = model(rows, HEADERS, where, None, [{"col": "num", "desc": True}])
    alone = write(csv_text(HEADERS, [rows[i] for i in idx]))  # the kept rows as a file
    with velmora_csv.open(path) as table, table.view(where, sort=["-num"]) as view:
        for types in ("typed", "text"):
            got = view.to_pandas(types=types)
            pd.testing.assert_frame_equal(got, velmora_csv.read_pandas(alone, types=types))
        # The kept rows are all numbers: the view's column is typed by them.
        assert str(view.to_pandas()["num"].dtype) == "float64"
        assert str(table.to_pandas()["num"].dtype) == "string"


def test_arrow_stream_of_a_view(write):
    from test_arrow_export import consume, take_stream

    with velmora_csv.open(write("id,v\n1,x\n2,\n3,y\n")) as table:
        view = table.view(where=[{"col": "v", "op": "nonempty"}], sort=["-id"])
        capsule = view.__arrow_c_stream__()
        view.close()
        table.close()  # the stream keeps what it needs
        names, formats, columns = consume(take_stream(capsule))
    assert names == ["id", "v"] and formats == ["l", "u"]
    assert columns == [[3, 1], ["y", "x"]]


def test_empty_query_keeps_every_row(write):
    with velmora_csv.open(write(AB)) as table, table.view() as view:
        assert view.rows() == table.rows() and view.source_rows() == [0, 1]


# ---- lifetime --------------------------------------------------------------------------------


@pytest.mark.parametrize("table_first", [True, False], ids=["table-first", "view-first"])
def test_close_in_either_order(write, table_first):
    before = free_slots()
    table = velmora_csv.open(write(AB))
    view = table.view(sort=["-a"])
    assert free_slots() == before - 2
    if table_first:
        table.close()
        assert view.rows() == [{"a": "3", "b": "4"}, {"a": "1", "b": "2"}]
        assert view.view(where=[{"col": "a", "op": "lt", "value": 2}]).rows() == \
            [{"a": "1", "b": "2"}]
        gc.collect()
        assert view.base.closed and "open" in repr(view)
    else:
        view.close()
        assert table.rows(0, 1) == [{"a": "1", "b": "2"}]
        with pytest.raises(velmora_csv.Error, match="^table is closed$"):
            view.rows()
        assert "closed" in repr(view)
    table.close()
    view.close()
    assert free_slots() == before


def test_a_view_of_a_temporary_table_frees_the_table_slot(write):
    path = write(AB)
    before = free_slots()
    view = velmora_csv.open(path).view(sort=["-a"])
    if velmora_csv._TEMPORARY_REFS is not None:
        assert view.base.closed
        assert free_slots() == before - 1
    assert view.rows(0, 1) == [{"a": "3", "b": "4"}]
    del view
    gc.collect()
    assert free_slots() == before


def test_views_cannot_be_copied_or_pickled(write):
    with velmora_csv.open(write(AB)) as table, table.view() as view:
        for attempt in (copy.copy, copy.deepcopy, pickle.dumps):
            with pytest.raises(TypeError, match="View"):
                attempt(view)
        assert repr(view).startswith("<velmora_csv.View of '")


def test_a_closed_table_makes_no_view(write):
    table = velmora_csv.open(write(AB))
    table.close()
    with pytest.raises(velmora_csv.Error, match="^table is closed$"):
        table.view()
    with pytest.raises(velmora_csv.Error, match="^table is closed$"):
        table.summary("a")


# ---- errors --------------------------------------------------------------------------------


BAD_QUERIES = [
    (dict(where=[{"col": "a", "op": "like", "value": "x"}]), velmora_csv.QueryError, "unknown op: like"),
    (dict(where=[{"col": "a", "op": "eq", "value": "x", "typo": 1}]), velmora_csv.QueryError,
     "unknown key in condition: typo"),
    (dict(where=[{"col": "a", "op": "eq", "value": None}]), velmora_csv.QueryError, "op eq"),
    (dict(where=[{"col": "a", "op": "between", "value": [1]}]), velmora_csv.QueryError, "between"),
    (dict(where=[{"col": "a", "op": "regex", "value": "a("}]), velmora_csv.QueryError, "offset"),
    (dict(where=[{"col": "a", "op": "eq", "value": 1, "case": "upper"}]), velmora_csv.QueryError,
     "case"),
    (dict(sort=[{"col": "a", "as": "date"}]), velmora_csv.QueryError, "as must be"),
    (dict(search={"text": 5}), velmora_csv.QueryError, "text must be a string"),
    (dict(where=[{"col": "zz", "op": "empty"}]), velmora_csv.UnknownColumnError,
     "^unknown column: zz$"),
    (dict(where=[{"any": [{"col": 9, "op": "empty"}]}]), velmora_csv.UnknownColumnError,
     "^unknown column: 9$"),
    (dict(sort=["-zz"]), velmora_csv.UnknownColumnError, "^unknown column: zz$"),
    (dict(search={"text": "x", "cols": ["a", "zz"]}), velmora_csv.UnknownColumnError,
     "^unknown column: zz$"),
    (dict(where="a"), TypeError, "list of conditions"),
    (dict(where=[["a", "eq", 1]]), TypeError, "a condition is a dict"),
    (dict(where=[{"col": b"\xff", "op": "empty"}]), ValueError, "not UTF-8"),
    (dict(search=3), TypeError, "search"),
    (dict(progress=3), TypeError, "progress"),
]


@pytest.mark.parametrize("kwargs, error, message", BAD_QUERIES,
                         ids=[f"{e.__name__}-{i}" for i, (_, e, _m) in enumerate(BAD_QUERIES)])
def test_bad_queries_raise_and_leave_no_handle(write, kwargs, error, message):
    with velmora_csv.open(write(AB)) as table:
        before = free_slots()
        with pytest.raises(error, match=message) as info:
            table.view(**kwargs)
        assert free_slots() == before
        assert not table.closed
    if issubclass(error, velmora_csv.Error):
        # The library's errors are also the matching built-in kinds.
        builtin = KeyError if error is velmora_csv.UnknownColumnError else ValueError
        assert isinstance(info.value, builtin) and str(info.value) == info.value.message


def test_unknown_columns_of_the_other_queries_are_key_errors(write):
    with velmora_csv.open(write(AB)) as table:
        for call in (lambda: table.sort("zz"), lambda: table.select([7]),
                     lambda: table.summary("zz")):
            with pytest.raises(KeyError, match="unknown column"):
                call()


def test_new_exceptions_pickle_and_name_the_package(write):
    for cls in (velmora_csv.QueryError, velmora_csv.UnknownColumnError):
        assert cls.__module__ == "velmora_csv"
        again = pickle.loads(pickle.dumps(cls("unknown column: x")))
        assert type(again) is cls and str(again) == "unknown column: x"


# ---- progress --------------------------------------------------------------------------------


class Stop(Exception):
    pass


def stop(*args):
    raise Stop("from the callback")


def test_view_progress_reports_and_may_cancel(write):
    path = write(csv_text(["n"], [[str(i)] for i in range(50)]))
    with velmora_csv.open(path) as table:
        calls = []
        view = table.view(where=[{"col": "n", "op": "lt", "value": 10}],
                          progress=lambda *a: calls.append(a))
        assert len(view) == 10
        assert calls and calls[-1] == (50, 50, 10)
        before = free_slots()
        with pytest.raises(velmora_csv.Cancelled, match="^cancelled by progress callback$"):
            table.view(sort=["-n"], progress=lambda *a: False)
        with pytest.raises(Stop, match="from the callback"):
            table.view(progress=stop)
        assert free_slots() == before


def test_summary_progress_may_cancel(write):
    with velmora_csv.open(write(csv_text(["n"], [[str(i)] for i in range(50)]))) as table:
        calls = []
        answer = table.summary("n", progress=lambda *a: calls.append(a))
        assert answer == table.summary("n") and calls
        with pytest.raises(velmora_csv.Cancelled, match="^cancelled by progress callback$"):
            table.summary("n", progress=lambda *a: False)
        with pytest.raises(Stop):
            table.summary("n", progress=stop)


# ---- summaries --------------------------------------------------------------------------------


def top_of(cells, n):
    counts = collections.Counter(c for c in cells if c)
    ranked = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0].encode()))
    return [{"value": v, "count": k} for v, k in ranked[:n]]


@pytest.mark.parametrize("seed", range(6))
def test_numeric_summary_matches_numpy(write, seed):
    np = pytest.importorskip("numpy")
    rnd = random.Random(seed)
    n = rnd.randint(20, 300)
    cells = [rnd.choice(["", repr(rnd.uniform(-50, 50)), str(rnd.randint(-20, 20))])
             for _ in range(n)] + ["1.5", "-7"]
    top, bins, qs = rnd.randint(1, 12), rnd.randint(1, 25), sorted(rnd.random() for _ in range(4))
    other = [str(i % 3) for i in range(len(cells))]
    with velmora_csv.open(write(csv_text(["x", "k"], zip(cells, other)))) as table:
        for source, picked in ((table, cells),
                               (table.view(where=[{"col": "k", "op": "ne", "value": 1}]),
                                [c for c, k in zip(cells, other) if k != "1"])):
            got = source.summary("x", top=top, bins=bins, quantiles=qs)
            values = np.array([float(c) for c in picked if c])
            counts, edges = np.histogram(values, bins=bins)
            assert got["name"] == "x" and got["numeric"] is True
            assert (got["count"], got["empty"]) == (len(values), picked.count(""))
            assert got["distinct"] == len({c for c in picked if c})
            assert got["top"] == top_of(picked, top)
            assert got["min"] == values.min() and got["max"] == values.max()
            assert got["mean"] == pytest.approx(values.mean(), rel=1e-12, abs=1e-12)
            assert got["stddev"] == pytest.approx(np.std(values, ddof=1), rel=1e-9)
            assert got["quantiles"] == pytest.approx(list(np.quantile(values, qs)),
                                                     rel=1e-12, abs=1e-12)
            assert got["histogram"]["counts"] == list(counts)
            assert got["histogram"]["edges"] == pytest.approx(list(edges), rel=1e-12, abs=1e-12)


def test_text_summary_and_defaults(write):
    cells = ["b", "ä", "b", "", "ccc", "ä", "a"]
    with velmora_csv.open(write(csv_text(["t"], [[c] for c in cells]))) as table:
        got = table.summary("t")
        assert got["numeric"] is False
        assert (got["count"], got["empty"], got["distinct"]) == (6, 1, 4)
        # Ties by the texts' bytes; lengths in characters ("ä" is one).
        assert got["top"] == [{"value": "b", "count": 2}, {"value": "ä", "count": 2},
                              {"value": "a", "count": 1}, {"value": "ccc", "count": 1}]
        assert got["length"] == {"min": 1, "max": 3, "mean": pytest.approx(8 / 6)}
        assert "quantiles" not in got
        assert table.summary(1) == got
        assert isinstance(table.summary("t", raw=True), str)


def test_summary_of_few_or_unfinite_values_gives_none(write):
    with velmora_csv.open(write("x,y\n5,inf\n,1\n")) as table:
        one = table.summary("x")
        assert one["stddev"] is None and one["min"] == one["max"] == 5
        assert table.summary("y")["mean"] is None


@pytest.mark.parametrize("kwargs, error", [
    (dict(top=True), TypeError),
    (dict(bins="3"), TypeError),
    (dict(quantiles=0.5), TypeError),
    (dict(quantiles=[False]), TypeError),
    (dict(quantiles=[math.nan]), ValueError),
    (dict(quantiles=[1.5]), velmora_csv.QueryError),
    (dict(bins=0), velmora_csv.QueryError),
], ids=["top-bool", "bins-str", "quantiles-number", "quantile-bool", "quantile-nan",
        "quantile-above-1", "no-bins"])
def test_bad_summary_options(write, kwargs, error):
    with velmora_csv.open(write(AB)) as table:
        with pytest.raises(error):
            table.summary("a", **kwargs)


def test_a_view_made_after_a_summary_answers_for_its_own_rows(write):
    # The table's kept summaries must not pass to the view made after them.
    with velmora_csv.open(write("x\n1\n2\n3\n")) as table:
        whole = table.summary("x")
        view = table.view(where=[{"col": "x", "op": "gt", "value": 1}])
        assert view.summary("x")["count"] == 2
        view.close()
        assert table.summary("x") == whole


def test_iterating_a_view_goes_on_after_its_table_closes(people):
    path, rows = people
    table = velmora_csv.open(path)
    with table.view(sort=["-id"]) as view:
        rest = iter(view)
        first = next(rest)
        table.close()
        assert [first] + list(rest) == as_dicts(rows, range(len(rows) - 1, -1, -1))
