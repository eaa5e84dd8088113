// The calls that make a view and a summary, shared by the calling thread
// (viewSync, summarySync) and the work threads (view, summary). As with
// loads, the library keeps the message of a failure per thread, so it is
// read here, right after the call, on the thread that made it.
'use strict';

const answer = require('./answer.cjs');

function callback(progress) {
  return progress === null ? null
    : (done, total, rows) => progress(Number(done), Number(total), Number(rows));
}

// args: {handle, query: JSON text}. Returns {handle, message}: handle -1
// with the library's message on failure.
function makeView(fns, args, progress) {
  const handle = fns.csv_view_progress(args.handle, args.query, callback(progress), null);
  return { handle, message: handle < 0 ? fns.csv_last_error() : '' };
}

// args: {handle, col: text, options: JSON text or null}. Returns {text,
// message}: text null with the library's message on failure. A summary is a
// few numbers per bin and top value, so its text is copied out at once.
function summarize(fns, args, progress) {
  const ptr = fns.csv_summary_progress(args.handle, args.col, args.options, callback(progress), null);
  if (ptr === null) return { text: null, message: fns.csv_last_error() };
  return { text: answer.answerText(answer.answerBytes(fns, ptr), 'summary()', 'ask for fewer top values'), message: '' };
}

module.exports = { makeView, summarize };
