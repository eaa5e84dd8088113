// Views and summaries: table.view()/viewSync() against a plain JavaScript
// model of the query over random small files, pages and source rows, views
// of views, summaries against numpy's quantile and histogram rules, and
// cancelling, errors and closing in any order without leaking a handle.
import test from 'node:test';
import assert from 'node:assert/strict';
import { isMainThread } from 'node:worker_threads';
import { openTable, View, VelmoraError, CancelledError, AbortError } from '../index.mjs';
import { MAX_TABLES, freeSlots, manyRows, write } from './helpers.mjs';

// ---- a deterministic random source -----------------------------------------

function rng(seed) {
  let s = seed >>> 0;
  const next = () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
  const int = (n) => Math.floor(next() * n);
  const pick = (list) => list[int(list.length)];
  return { next, int, pick };
}

// ---- the model --------------------------------------------------------------

// Cells are drawn from these: the letters fold the same way under Unicode
// case folding and under toUpperCase().toLowerCase() (ß to "ss", Ü to ü).
const LETTERS = ['a', 'A', 'b', 'B', 's', 'S', 'ü', 'Ü', 'ß', 'x'];
const NUMBER = /^-?[0-9]+(\.[0-9]+)?$/;

const num = (s) => (NUMBER.test(s) ? Number(s) : null);
const fold = (s) => s.toUpperCase().toLowerCase();
const bytes = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

function randomCell(r) {
  switch (r.int(5)) {
    case 0: return '';
    case 1: return String(r.int(21) - 10);
    case 2: return `${r.int(10)}.${r.int(10)}`;
    default: return Array.from({ length: 1 + r.int(3) }, () => r.pick(LETTERS)).join('');
  }
}

const HEADERS = ['a', 'b', 'c'];

function randomTable(r) {
  const rows = Array.from({ length: r.int(30) }, () => HEADERS.map(() => randomCell(r)));
  return { rows, text: HEADERS.join(',') + '\n' + rows.map((row) => row.join(',') + '\n').join('') };
}

function textTest(op, cell, v) {
  switch (op) {
    case 'eq': return cell === v;
    case 'ne': return cell !== v;
    case 'contains': return cell.includes(v);
    case 'starts': return cell.startsWith(v);
    case 'ends': return cell.endsWith(v);
    case 'lt': return bytes(cell, v) < 0;
    case 'le': return bytes(cell, v) <= 0;
    case 'gt': return bytes(cell, v) > 0;
    case 'ge': return bytes(cell, v) >= 0;
    case 'between': return bytes(cell, v[0]) >= 0 && bytes(cell, v[1]) <= 0;
  }
  throw new Error(op);
}

function numTest(op, x, v) {
  switch (op) {
    case 'eq': return x === v;
    case 'ne': return x !== v;
    case 'lt': return x < v;
    case 'le': return x <= v;
    case 'gt': return x > v;
    case 'ge': return x >= v;
    case 'between': return x >= v[0] && x <= v[1];
  }
  throw new Error(op);
}

function colIndex(col) {
  return typeof col === 'number' ? col - 1 : HEADERS.indexOf(col);
}

function holds(cond, row) {
  if (cond.any) return cond.any.some((c) => holds(c, row));
  const cell = row[colIndex(cond.col)];
  const f = cond.case === 'fold' ? fold : (s) => s;
  switch (cond.op) {
    case 'empty': return cell === '';
    case 'nonempty': return cell !== '';
    case 'regex': return new RegExp(cond.value, 'u').test(cell);
    case 'in':
      return cond.value.some((v) => (typeof v === 'number' ? num(cell) === v : f(cell) === f(v)));
  }
  const numeric = typeof cond.value === 'number' || typeof cond.value?.[0] === 'number';
  if (numeric) return num(cell) !== null && numTest(cond.op, num(cell), cond.value);
  return textTest(cond.op, f(cell), Array.isArray(cond.value) ? cond.value.map(f) : f(cond.value));
}

function searchHolds(search, row) {
  const s = typeof search === 'string' ? { text: search } : search;
  const f = (s.case ?? 'fold') === 'fold' ? fold : (x) => x;
  const cols = s.cols == null ? HEADERS.map((_, i) => i) : s.cols.map(colIndex);
  return cols.some((i) => f(row[i]).includes(f(s.text)));
}

// Sort keys as {col, desc, as} with as 'number' or 'text'.
function compareBy(keys) {
  return (x, y) => {
    for (const k of keys) {
      const a = x.cells[colIndex(k.col)];
      const b = y.cells[colIndex(k.col)];
      let c;
      if (k.as === 'number') {
        const na = num(a);
        const nb = num(b);
        if ((na === null) !== (nb === null)) return na === null ? 1 : -1; // non-numbers last either way
        c = na === null ? 0 : Math.sign(na - nb);
      } else {
        c = bytes(a, b);
      }
      if (c !== 0) return k.desc ? -c : c;
    }
    return 0;
  };
}

// The positions (in `rows`) the query keeps, in its order.
function modelView(rows, q) {
  let kept = rows.map((cells, at) => ({ cells, at }))
    .filter(({ cells }) => (q.where ?? []).every((c) => holds(c, cells)))
    .filter(({ cells }) => q.search === undefined || searchHolds(q.search, cells));
  if (q.sort) kept = kept.sort(compareBy(q.sort)); // Array.prototype.sort is stable
  return kept.map((k) => k.at);
}

function randomCondition(r, depth) {
  if (depth < 2 && r.int(6) === 0) {
    return { any: Array.from({ length: 1 + r.int(3) }, () => randomCondition(r, depth + 1)) };
  }
  const col = r.pick([...HEADERS, 1, 2, 3]);
  const n = () => r.int(21) - 10 + (r.int(3) === 0 ? 0.5 : 0);
  const word = () => Array.from({ length: r.int(3) }, () => r.pick(LETTERS)).join('');
  const c = { col, op: r.pick(['eq', 'ne', 'contains', 'starts', 'ends', 'lt', 'le', 'gt', 'ge', 'between', 'in', 'regex', 'empty', 'nonempty']) };
  switch (c.op) {
    case 'empty': case 'nonempty': break;
    case 'regex': c.value = r.pick(['^a', 'b$', '[0-9]+', 'ü|ß', '^-', 'a.b', '^$', '\\.5']); break;
    case 'in': c.value = Array.from({ length: r.int(4) }, () => (r.int(2) ? n() : word())); break;
    case 'between': c.value = r.int(2) ? [n(), n()].sort((x, y) => x - y) : [word(), word()]; break;
    case 'contains': case 'starts': case 'ends': c.value = word(); break;
    default: c.value = r.int(2) ? n() : word();
  }
  const texty = c.value !== undefined && c.op !== 'regex' && !['lt', 'le', 'gt', 'ge', 'between'].includes(c.op);
  if (texty && r.int(2)) c.case = 'fold';
  return c;
}

function randomQuery(r) {
  const q = {};
  if (r.int(4)) q.where = Array.from({ length: r.int(3) }, () => randomCondition(r, 0));
  if (r.int(4) === 0) {
    q.search = r.int(2) ? r.pick(LETTERS) : { text: r.pick(LETTERS), cols: [r.pick(HEADERS)], case: r.pick(['exact', 'fold']) };
  }
  if (r.int(2)) {
    q.sort = Array.from({ length: 1 + r.int(3) }, () => ({ col: r.pick(HEADERS), desc: r.int(2) === 1, as: r.pick(['number', 'text']) }));
  }
  return q;
}

const asObject = (header, cells) => Object.fromEntries(header.map((h, i) => [h, cells[i]]));

// ---- views against the model -------------------------------------------------

test('views keep and order the rows the model does, over random files', () => {
  for (let seed = 1; seed <= 150; seed++) {
    const r = rng(seed);
    const { rows, text } = randomTable(r);
    const t = openTable(write(text));
    try {
      for (let i = 0; i < 6; i++) {
        const q = randomQuery(r);
        const want = modelView(rows, q);
        const what = `seed ${seed}: ${JSON.stringify(q)}`;
        const v = t.viewSync(q);
        try {
          assert.ok(v instanceof View, what);
          assert.equal(v.rowCount, want.length, what);
          assert.deepEqual(v.sourceRows(), want, what);
          assert.deepEqual(v.rows(), want.map((at) => asObject(HEADERS, rows[at])), what);
          // A page at a random offset, and its source rows.
          const offset = r.int(want.length + 2);
          const limit = r.int(5);
          assert.deepEqual(v.rows({ offset, limit }), want.slice(offset, offset + limit).map((at) => asObject(HEADERS, rows[at])), what);
          assert.deepEqual(v.sourceRows(offset, limit), want.slice(offset, offset + limit), what);
          // A view of the view: its query works on the view's rows in their order.
          const q2 = randomQuery(r);
          const want2 = modelView(want.map((at) => rows[at]), q2).map((j) => want[j]);
          const v2 = v.viewSync(q2);
          assert.deepEqual(v2.sourceRows(), want2, `${what} then ${JSON.stringify(q2)}`);
          v2.close();
        } finally {
          v.close();
        }
      }
      // One key "auto" lists rows as sort() does, ascending and descending.
      for (const col of HEADERS) {
        for (const key of [col, `-${col}`]) {
          const v = t.viewSync({ sort: key });
          assert.deepEqual(v.rows(), t.sort(col, { descending: key.startsWith('-') }), `seed ${seed}: ${key}`);
          v.close();
        }
      }
    } finally {
      t.close();
    }
  }
  assert.equal(freeSlots(), MAX_TABLES);
});

test('view() runs off the calling thread and answers as viewSync() does', async () => {
  const r = rng(7);
  const { rows, text } = randomTable(r);
  const t = openTable(write(text));
  for (let i = 0; i < 10; i++) {
    const q = randomQuery(r);
    const pending = t.view(q);
    assert.ok(pending instanceof Promise);
    const v = await pending;
    assert.deepEqual(v.sourceRows(), modelView(rows, q), JSON.stringify(q));
    const again = await v.view({ sort: '-a' });
    assert.deepEqual(again.rows(), v.sort('a', { descending: true }));
    again.close();
    v.close();
  }
  t.close();
  assert.equal(freeSlots(), MAX_TABLES);
});

test('integers past 2^53 compare exactly when given as BigInt', () => {
  const t = openTable(write('n\n9007199254740993\n9007199254740992\n9007199254740994\nx\n'));
  const kept = (q) => {
    const v = t.viewSync(q);
    try {
      return v.rows().map((row) => row.n);
    } finally {
      v.close();
    }
  };
  const cases = [
    [{ where: [{ col: 'n', op: 'eq', value: 9007199254740993n }] }, ['9007199254740993']],
    [{ where: [{ col: 'n', op: 'gt', value: 9007199254740992n }] }, ['9007199254740993', '9007199254740994']],
    [{ where: [{ col: 'n', op: 'in', value: [9007199254740994n, 'x'] }] }, ['9007199254740994', 'x']],
    [{ where: [{ col: 1, op: 'between', value: [9007199254740992n, 9007199254740993n] }] }, ['9007199254740993', '9007199254740992']],
    [{ sort: { col: 'n', as: 'number' } }, ['9007199254740992', '9007199254740993', '9007199254740994', 'x']],
    [{ sort: [{ col: 'n', as: 'number', desc: true }] }, ['9007199254740994', '9007199254740993', '9007199254740992', 'x']],
  ];
  for (const [q, want] of cases) assert.deepEqual(kept(q), want, JSON.stringify(q, (k, v) => (typeof v === 'bigint' ? `${v}n` : v)));
  t.close();
});

test('case folding is Unicode\'s, not ASCII\'s', () => {
  const t = openTable(write('name\nMÜLLER\nmüller\nSTRASSE\nStraße\nmuller\n'));
  const cases = [
    [{ where: [{ col: 'name', op: 'eq', value: 'Müller', case: 'fold' }] }, ['MÜLLER', 'müller']],
    [{ where: [{ col: 'name', op: 'eq', value: 'straße', case: 'fold' }] }, ['STRASSE', 'Straße']],
    [{ search: 'müll' }, ['MÜLLER', 'müller']],
    [{ search: { text: 'müll', case: 'exact' } }, ['müller']],
  ];
  for (const [q, want] of cases) {
    const v = t.viewSync(q);
    assert.deepEqual(v.rows().map((row) => row.name), want, JSON.stringify(q));
    v.close();
  }
  t.close();
});

// ---- summaries against numpy's rules -------------------------------------------

// numpy.quantile's default (linear) over sorted values.
function quantile(sorted, q) {
  const pos = q * (sorted.length - 1);
  const lo = Math.floor(pos);
  const hi = Math.min(lo + 1, sorted.length - 1);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - lo);
}

// numpy.histogram: equal-width bins from min to max (a single value v gets
// v-0.5 .. v+0.5), the last closed.
function histogram(values, bins) {
  let lo = Math.min(...values);
  let hi = Math.max(...values);
  if (lo === hi) {
    lo -= 0.5;
    hi += 0.5;
  }
  const step = (hi - lo) / bins;
  const edges = Array.from({ length: bins + 1 }, (_, i) => (i === bins ? hi : lo + i * step));
  const counts = new Array(bins).fill(0);
  for (const v of values) {
    let i = Math.min(Math.floor((v - lo) * (bins / (hi - lo))), bins - 1);
    if (v < edges[i]) i--;
    else if (i !== bins - 1 && v >= edges[i + 1]) i++;
    counts[i]++;
  }
  return { edges, counts };
}

function modelSummary(name, cells, o) {
  const full = cells.filter((c) => c !== '');
  const tally = new Map();
  for (const c of full) tally.set(c, (tally.get(c) ?? 0) + 1);
  const top = [...tally].sort((x, y) => y[1] - x[1] || bytes(x[0], y[0])).slice(0, o.top)
    .map(([value, count]) => ({ value, count }));
  const s = { name, count: full.length, empty: cells.length - full.length, distinct: tally.size, top };
  const numbers = full.map(num);
  s.numeric = full.length > 0 && numbers.every((x) => x !== null);
  if (s.numeric) {
    const sorted = [...numbers].sort((x, y) => x - y);
    const mean = numbers.reduce((a, b) => a + b, 0) / numbers.length;
    Object.assign(s, {
      min: sorted[0],
      max: sorted.at(-1),
      mean,
      stddev: numbers.length < 2 ? null
        : Math.sqrt(numbers.reduce((a, x) => a + (x - mean) ** 2, 0) / (numbers.length - 1)),
      quantiles: o.quantiles.map((q) => quantile(sorted, q)),
      histogram: histogram(numbers, o.bins),
    });
  } else {
    const lengths = full.map((c) => [...c].length);
    s.length = full.length === 0 ? { min: null, max: null, mean: null }
      : { min: Math.min(...lengths), max: Math.max(...lengths), mean: lengths.reduce((a, b) => a + b, 0) / lengths.length };
  }
  return s;
}

// Equal, numbers within a relative 1e-9 (sums are added in another order).
function assertClose(got, want, what) {
  if (typeof want === 'number' && typeof got === 'number') {
    assert.ok(Math.abs(got - want) <= 1e-9 * Math.max(1, Math.abs(want)), `${what}: ${got} != ${want}`);
  } else if (want !== null && typeof want === 'object') {
    assert.equal(typeof got, 'object', what);
    assert.deepEqual(Object.keys(got ?? {}).sort(), Object.keys(want).sort(), what);
    for (const k of Object.keys(want)) assertClose(got[k], want[k], `${what}.${k}`);
  } else {
    assert.equal(got, want, what);
  }
}

// A numeric column of small integers, decimals and empties.
function numericCell(r) {
  return r.int(6) === 0 ? '' : r.int(2) ? String(r.int(41) - 20) : `${r.int(20) - 10}.${r.int(4) * 25}`;
}

test('summaries agree with the model of numpy\'s quantile and histogram, over views too', () => {
  for (let seed = 1; seed <= 80; seed++) {
    const r = rng(1000 + seed);
    const n = r.int(25);
    const rows = Array.from({ length: n }, () => [numericCell(r), randomCell(r), String(r.int(5))]);
    const t = openTable(write('p,w,k\n' + rows.map((row) => row.join(',') + '\n').join('')));
    const o = { top: 1 + r.int(4), bins: 1 + r.int(6), quantiles: [0, 0.1, 0.25, 0.5, 0.9, 1].slice(r.int(3)) };
    const q = { where: [{ col: 'k', op: 'ne', value: r.int(5) }] };
    const v = t.viewSync(q);
    const keptRows = rows.filter((row) => Number(row[2]) !== q.where[0].value);
    for (const [name, at] of [['p', 0], ['w', 1], ['k', 2]]) {
      assertClose(t.summarySync(name, o), modelSummary(name, rows.map((row) => row[at]), o), `seed ${seed} table ${name}`);
      assertClose(v.summarySync(at + 1, o), modelSummary(name, keptRows.map((row) => row[at]), o), `seed ${seed} view ${name}`);
    }
    v.close();
    t.close();
  }
});

test('summary() runs off the calling thread; omitted options are the defaults', async () => {
  const cells = Array.from({ length: 30 }, (_, i) => String(i % 13));
  const t = openTable(write('x\n' + cells.join('\n') + '\n'));
  const got = await t.summary('x');
  assert.deepEqual(got, t.summarySync('x', { top: 10, bins: 20, quantiles: [0.25, 0.5, 0.75] }));
  assertClose(got, modelSummary('x', cells, { top: 10, bins: 20, quantiles: [0.25, 0.5, 0.75] }), 'defaults');
  t.close();
});

test('a column whose values are not finite gives null, not a failure', () => {
  const t = openTable(write('x\n1\ninf\n2\n'));
  const s = t.summarySync('x');
  assert.equal(s.count, 3);
  assert.equal(s.mean, null);
  t.close();
});

// ---- cancelling ------------------------------------------------------------------

const ROWS = 3_000_000; // past the library's report interval of 2^20 rows tested

test('a long view reports progress on the calling thread, and an AbortSignal stops it midway', async (t) => {
  const table = openTable(manyRows(ROWS));
  t.after(() => table.close());
  const q = { where: [{ col: 'n', op: 'eq', value: 1 }] };

  const reports = [];
  const v = await table.view(q, { onProgress: (done, total, rows) => { reports.push([done, total, rows, isMainThread]); } });
  assert.equal(v.rowCount, ROWS);
  v.close();
  assert.ok(reports.some(([done, total]) => done > 0 && done < total), JSON.stringify(reports));
  assert.ok(reports.every((x) => x[3] === true && x[1] === ROWS));

  const ac = new AbortController();
  let midway = null;
  await assert.rejects(table.view(q, {
    signal: ac.signal,
    onProgress: (done, total) => {
      if (done > 0 && done < total && midway === null) {
        midway = done;
        ac.abort();
      }
    },
  }), (e) => e instanceof AbortError && e instanceof CancelledError && e.code === 'ABORT_ERR' && e.cause === ac.signal.reason);
  assert.ok(midway !== null);
  await slotsFreedBut(1);

  // onProgress returning false cancels at the next report.
  let calls = 0;
  await assert.rejects(table.view(q, { onProgress: (done) => { calls++; return done === 0; } }),
    (e) => e instanceof CancelledError && e.message === 'cancelled by progress callback');
  assert.ok(calls >= 1);
  await slotsFreedBut(1);

  // An exception in onProgress rejects with that exception; the view it
  // stopped is not left open.
  const boom = new Error('boom');
  await assert.rejects(table.view(q, { onProgress: () => { throw boom; } }), (e) => e === boom);
  assert.throws(() => table.viewSync(q, { onProgress: () => { throw boom; } }), (e) => e === boom);
  await slotsFreedBut(1);

  // A signal fired before the call: nothing starts.
  const before = AbortSignal.abort();
  await assert.rejects(table.view(q, { signal: before }), (e) => e instanceof AbortError && e.cause === before.reason);
  await assert.rejects(table.summary('n', { signal: before }), AbortError);
  assert.equal(freeSlots(), MAX_TABLES - 1);
});

test('a long summary is cancelled by its signal', async () => {
  const table = openTable(manyRows(ROWS));
  const ac = new AbortController();
  await assert.rejects(table.summary('n', { signal: ac.signal, onProgress: () => { ac.abort(); } }), AbortError);
  const sync = [];
  assert.throws(() => table.summarySync('n', { onProgress: (...a) => { sync.push(a); return false; } }),
    (e) => e instanceof CancelledError && e.message === 'cancelled by progress callback');
  assert.equal(sync.length, 1);
  table.close();
});

// Waits until all but `open` table slots are free (a cancelled job ends on
// its own thread after its promise settled).
async function slotsFreedBut(open) {
  for (let i = 0; i < 500 && freeSlots() !== MAX_TABLES - open; i++) await new Promise((r) => setImmediate(r));
  assert.equal(freeSlots(), MAX_TABLES - open);
}

// Views and summaries report without the library's lock: a query from
// onProgress, on the calling thread or while a work thread waits, goes on.
test('the onProgress of views and summaries, sync or not, may query tables', async () => {
  const t = openTable(manyRows(70_000)); // a summary reports every 65,536 rows
  const counts = [];
  const count = () => { counts.push(t.rowCount); };
  assert.equal(t.summarySync('n', { onProgress: count }).count, 70_000);
  assert.equal((await t.summary('n', { top: 1, onProgress: count })).count, 70_000);
  t.viewSync({}, { onProgress: count }).close();
  (await t.view({}, { onProgress: count })).close();
  assert.ok(counts.length >= 6 && counts.every((c) => c === 70_000), JSON.stringify(counts));
  t.close();
  assert.equal(freeSlots(), MAX_TABLES);
});

// ---- errors and closing ---------------------------------------------------------------

test('bad queries fail with the library\'s message and leave no handle open', async () => {
  const t = openTable(write('a,b\n1,x\n'));
  const cases = [
    [{ where: [{ col: 'nope', op: 'eq', value: 1 }] }, /^unknown column: nope$/],
    [{ where: [{ col: 'a', op: 'like', value: 1 }] }, /like/],
    [{ where: [{ col: 'a', op: 'regex', value: '(' }] }, /offset/],
    [{ wher: [] }, /wher/],
    [{ sort: 'nope' }, /^unknown column: nope$/],
    [{ sort: [{ col: 'a', as: 'date' }] }, /as must be/],
    [{ where: [{ col: 'a', op: 'in', value: 1 }] }, /in wants a list/],
  ];
  for (const [q, message] of cases) {
    assert.throws(() => t.viewSync(q), (e) => e instanceof VelmoraError && message.test(e.message), JSON.stringify(q));
    await assert.rejects(t.view(q), (e) => e instanceof VelmoraError && message.test(e.message), JSON.stringify(q));
  }
  for (const q of [{ where: [{ col: 'a', op: 'eq', value: NaN }] }, { where: [{ col: 'a', op: 'eq', value: () => 1 }] }, 'a', [1]]) {
    assert.throws(() => t.viewSync(q), TypeError);
    await assert.rejects(t.view(q), TypeError);
  }
  assert.throws(() => t.summarySync('nope'), { message: 'unknown column: nope' });
  await assert.rejects(t.summary('nope'), { message: 'unknown column: nope' });
  await assert.rejects(t.summary('a', { quantiles: [Infinity] }), TypeError);
  assert.equal(freeSlots(), MAX_TABLES - 1);
  t.close();
  assert.throws(() => t.viewSync({}), { message: 'table is closed' });
  await assert.rejects(t.view({}), { message: 'table is closed' });
  await assert.rejects(t.summary('a'), { message: 'table is closed' });
  assert.equal(freeSlots(), MAX_TABLES);
});

test('views count against the open handles, with the hint to close them', () => {
  const t = openTable(write('a\n1\n'));
  const views = [];
  try {
    for (let i = 1; i < MAX_TABLES; i++) views.push(t.viewSync({}));
    assert.throws(() => t.viewSync({}), (e) => e instanceof VelmoraError && e.message.startsWith(`too many open handles (max ${MAX_TABLES}): close each`));
  } finally {
    for (const v of views) v.close();
    t.close();
  }
  assert.equal(freeSlots(), MAX_TABLES);
});

test('table and views close in any order; a view outlives its table', async () => {
  const text = 'k,v\n1,a\n2,b\n3,c\n';
  const orders = [
    ['t', 'v', 'w'], ['v', 't', 'w'], ['w', 'v', 't'], ['t', 'w', 'v'],
  ];
  for (const order of orders) {
    const t = openTable(write(text));
    const v = t.viewSync({ where: [{ col: 'k', op: 'ge', value: 2 }] });
    const w = v.viewSync({ sort: '-k' });
    const all = { t, v, w };
    for (const name of order) {
      all[name].close();
      assert.equal(all[name].closed, true);
      if (!v.closed) assert.deepEqual(v.rows().map((r) => r.v), ['b', 'c'], order.join());
      if (!w.closed) {
        assert.deepEqual(w.rows().map((r) => r.v), ['c', 'b'], order.join());
        assert.deepEqual(w.sourceRows(), [2, 1], order.join());
        assert.deepEqual(w.column('k'), new BigInt64Array([3n, 2n]));
      }
    }
    assert.equal(freeSlots(), MAX_TABLES, order.join());
  }
  // Closed while its view is still to be made: the view is made, then the
  // table goes with the view.
  const t = openTable(write(text));
  const pending = t.view({ sort: '-k' });
  t.close();
  const v = await pending;
  assert.deepEqual(v.rows().map((r) => r.k), ['3', '2', '1']);
  assert.equal(freeSlots(), MAX_TABLES - 1);
  v.close();
  assert.equal(freeSlots(), MAX_TABLES);
});

// Views waiting for a work thread: one aborted leaves the queue, and the
// table closed meanwhile is freed once the views still running are made.
test('an aborted view that never started does not keep its table open', async () => {
  const pool = (await import('../load-pool.cjs')).default;
  const t = openTable(manyRows(ROWS));
  const running = Array.from({ length: pool.MAX_THREADS }, () => t.view({ sort: '-n' }));
  const ac = new AbortController();
  const queued = t.view({}, { signal: ac.signal });
  ac.abort();
  await assert.rejects(queued, AbortError);
  t.close();
  for (const v of await Promise.all(running)) {
    assert.equal(v.rowCount, ROWS);
    v.close();
  }
  assert.equal(freeSlots(), MAX_TABLES);
});

test('a view has every query of a table, and says what it is', () => {
  const t = openTable(write('name,age\nAnn,34\nbob,7\nCara,\n'));
  const v = t.viewSync({ where: [{ col: 'age', op: 'nonempty' }], sort: '-age' });
  assert.deepEqual(v.headers(), ['name', 'age']);
  assert.equal(v.columnCount, 2);
  assert.deepEqual(v.select(['name']), [{ name: 'Ann' }, { name: 'bob' }]);
  assert.deepEqual(v.search('name', 'B', { ignoreCase: true }), [{ name: 'bob', age: '7' }]);
  assert.deepEqual(v.sort('age'), [{ name: 'bob', age: '7' }, { name: 'Ann', age: '34' }]);
  assert.equal(v.stats().row_count, 2);
  assert.deepEqual([...v].map((r) => r.name), ['Ann', 'bob']);
  assert.equal(v.path, t.path);
  assert.match(String(v), /^\[velmora-csv View .* open\]$/);
  assert.equal(v.info().view, true);
  assert.equal(v.info().source_rows, 3);
  assert.equal(t.info().view, undefined);
  assert.deepEqual(t.sourceRows(1), [1, 2]);
  v.close();
  t.close();
});
