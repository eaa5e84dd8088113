// A work thread of openTableAsync, table.view() and table.summary(). It
// lives on between jobs and runs the jobs it is sent one after the other.
// Each table or view lands in the library's process-wide registry; only its
// handle number (or a summary's text, or the message of the failure, read
// on this thread, where the library keeps it) goes back.
//
// Progress of a load, a view or a summary: each report is posted to the
// main thread, and the worker waits on the job's shared cells for the
// answer of the host's onProgress (go on or cancel). The library holds no
// lock while it reports, so the main thread may query tables meanwhile.
'use strict';

const { parentPort, workerData } = require('node:worker_threads');
const { libraryAt } = require('./native.cjs');
const { loadTable } = require('./load.cjs');
const { makeView, summarize } = require('./view.cjs');

const TASKS = { load: loadTable, view: makeView, summary: summarize };

// Cells of a load's `shared` (an Int32Array over a SharedArrayBuffer).
const REPLY = 0; // set to 1 by the main thread when ANSWER holds a reply
const ANSWER = 1; // 0 go on, 1 cancel
const CANCEL = 2; // set to 1 once the load must stop

function run(fns, { id, args, shared: buffer, report }) {
  const shared = new Int32Array(buffer);
  const task = args.task ?? 'load';
  const progress = (done, total, rows) => {
    if (Atomics.load(shared, CANCEL) !== 0) return 1;
    if (!report) return 0;
    Atomics.store(shared, REPLY, 0);
    parentPort.postMessage({ id, type: 'progress', done, total, rows });
    Atomics.wait(shared, REPLY, 0);
    return Atomics.load(shared, ANSWER) !== 0 || Atomics.load(shared, CANCEL) !== 0 ? 1 : 0;
  };
  let result;
  try {
    result = TASKS[task](fns, args, progress);
  } catch (e) {
    // Only a summary's text can throw (too long for a string).
    result = { handle: -1, text: null, message: String(e.message) };
  }
  parentPort.postMessage({ id, type: 'done', ...result });
}

function main() {
  let fns;
  try {
    fns = libraryAt(workerData.where);
  } catch (e) {
    parentPort.postMessage({ type: 'fatal', message: String(e.message) });
    return;
  }
  parentPort.on('message', (job) => run(fns, job));
}

main();
