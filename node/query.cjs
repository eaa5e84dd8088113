// The JSON texts of views and summaries, written from JavaScript values.
//
// A view query is passed on to the library almost as given: the library
// checks it and names what is wrong. Only the host's shorthands are
// expanded here ("-price" as a sort key, a plain string as the search), and
// numbers are written so that a BigInt reaches the library as an exact
// integer, which JSON.stringify cannot do.
'use strict';

function queryError(message) {
  const e = new TypeError(message);
  e.code = 'ERR_INVALID_ARG_VALUE';
  return e;
}

// JSON text of a value made of objects, arrays, strings, finite numbers,
// BigInts, booleans and null. Keys whose value is undefined are left out,
// as JSON.stringify does.
function toJson(v, where) {
  switch (typeof v) {
    case 'string':
    case 'boolean':
      return JSON.stringify(v);
    case 'bigint':
      return v.toString();
    case 'number':
      if (!Number.isFinite(v)) throw queryError(`${where}: ${v} has no JSON form; use a finite number`);
      return JSON.stringify(v);
    case 'object':
      if (v === null) return 'null';
      if (Array.isArray(v)) return `[${v.map((e, i) => toJson(e ?? null, `${where}[${i}]`)).join(',')}]`;
      return `{${Object.entries(v).filter(([, e]) => e !== undefined)
        .map(([k, e]) => `${JSON.stringify(k)}:${toJson(e, `${where}.${k}`)}`).join(',')}}`;
    default:
      throw queryError(`${where} is a ${typeof v}, which has no JSON form`);
  }
}

// "price" ascending, "-price" descending ("+price" ascending too); a number
// is a 1-based column position. Objects are sort keys as they are.
function sortKey(key) {
  if (typeof key === 'string') {
    if (key.startsWith('-')) return { col: key.slice(1), desc: true };
    if (key.startsWith('+')) return { col: key.slice(1) };
    return { col: key };
  }
  if (typeof key === 'number' || typeof key === 'bigint') return { col: key };
  return key;
}

/** The library's JSON text of a view query given as a JavaScript object. */
function viewQueryJson(query) {
  if (query === undefined || query === null) return '{}';
  if (typeof query !== 'object' || Array.isArray(query)) {
    throw queryError('a view query is an object with where, search and sort');
  }
  const q = { ...query };
  if (typeof q.search === 'string') q.search = { text: q.search };
  if (q.sort !== undefined && q.sort !== null) {
    q.sort = Array.isArray(q.sort) ? q.sort.map(sortKey) : [sortKey(q.sort)];
  }
  return toJson(q, 'query');
}

/** The options JSON of a summary: top, bins and quantiles when given. */
function summaryOptionsJson(o) {
  const chosen = {};
  for (const k of ['top', 'bins', 'quantiles']) {
    if (o[k] !== undefined && o[k] !== null) chosen[k] = o[k];
  }
  return Object.keys(chosen).length === 0 ? null : toJson(chosen, 'options');
}

module.exports = { viewQueryJson, summaryOptionsJson, toJson };
