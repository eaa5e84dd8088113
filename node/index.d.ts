// Type declarations of the velmora-csv package (both entries export these).

declare global {
  // Declared the way runtimes that have it declare it, so that `using` type-
  // checks where the compiler's own library lacks it too.
  interface SymbolConstructor {
    readonly dispose: unique symbol;
  }
}

/** A row: header name to cell text. */
export type Row = Record<string, string>;
/** A row as [name, value] pairs in column order (repeated names, or `pairs: true`). */
export type PairRow = Array<[string, string]>;

/** A column: its header name, or its 1-based position. */
export type Column = string | number;

export interface RawOption {
  /** Return the library's JSON text unchanged instead of parsed objects. */
  raw?: boolean;
}

export interface RowsOptions extends RawOption {
  /**
   * Every row as [name, value] pairs. Rows are pairs anyway when the names of
   * the answer's columns repeat, since an object would drop values.
   */
  pairs?: boolean;
}

/** Called with bytes of decoded input consumed, their total (-1 while unknown), rows so far. */
export type ProgressCallback = (done: number, total: number, rows: number) => unknown;

export interface OpenOptions {
  /** The first record names the columns (default true); else they are "1", "2", ... */
  header?: boolean;
  /**
   * 'auto' (default) detects comma, tab, semicolon or pipe; else one ASCII
   * character, 'tab' | 'comma' | 'semicolon' | 'pipe', or a byte value 1..255.
   */
  delimiter?: 'auto' | ',' | '\t' | ';' | '|' | 'tab' | 'comma' | 'semicolon' | 'pipe' | (string & {}) | number;
  /**
   * 'auto' (default) detects UTF-8 or UTF-16; 'utf-8' uses the bytes as they are;
   * 'utf-16le', 'utf-16be'; any other name the library's converter knows
   * ('windows-1252', 'shift_jis', ...).
   */
  encoding?: 'auto' | 'utf-8' | 'utf-16le' | 'utf-16be' | (string & {});
  /** Progress of the load; returning false cancels it (CancelledError). */
  onProgress?: ProgressCallback;
  /**
   * The most bytes of text (after inflating gzip and decoding to UTF-8) the
   * load may hold; more fails with VelmoraError "text exceeds max_text of N
   * bytes: PATH". 0 or absent: no cap.
   */
  maxText?: number;
}

export interface OpenAsyncOptions extends OpenOptions {
  /**
   * Cancels the load: the promise rejects at once with an AbortError whose
   * cause is the signal's reason.
   */
  signal?: AbortSignal;
}

interface ColumnStatsBase {
  name: string;
  /** Non-empty cells. */
  count: number;
  /** Empty cells. */
  nulls: number;
  unique: number;
}

/**
 * A column whose non-empty cells are all numbers. min, max and mean are null
 * when JSON has no number for them: cells such as 'inf' or 'nan', or a sum
 * past the largest double.
 */
export interface NumericColumnStats extends ColumnStatsBase {
  numeric: true;
  min: number | null;
  max: number | null;
  mean: number | null;
}

/** A column with some text that is not a number: no min, max or mean. */
export interface TextColumnStats extends ColumnStatsBase {
  numeric: false;
  min?: undefined;
  max?: undefined;
  mean?: undefined;
}

export type ColumnStats = NumericColumnStats | TextColumnStats;

export interface Stats {
  row_count: number;
  col_count: number;
  columns: ColumnStats[];
}

export interface WarningSample {
  kind: 'ragged' | 'blank' | 'unterminated_quote' | 'truncated_utf16';
  row: number;
  expected: number;
  actual: number;
}

export interface Warnings {
  count: number;
  ragged: number;
  blank: number;
  unterminated_quote: boolean;
  truncated_utf16: boolean;
  expected_cols: number;
  unterminated_row?: number;
  first: WarningSample | null;
  samples: WarningSample[];
}

export interface LoadInfo {
  encoding: string;
  bom: boolean;
  delimiter: string;
  encoding_detected: boolean;
  delimiter_detected: boolean;
  compression: 'none' | 'gzip';
  file_size: number;
  rows: number;
  columns: number;
  warnings: number;
  replaced_bytes: number;
  /**
   * Bytes of text read as UTF-8 (detected, or {encoding: 'utf-8'}) that are
   * not valid UTF-8, each read as its Latin-1 character; 0 for decoded text.
   * Non-zero makes openTable emit one process warning (code
   * 'VELMORA_CSV_INVALID_UTF8'): the file is likely in another encoding.
   */
  invalid_utf8_bytes: number;
  /** Set on a view's info: true, and the rows of the table it was made from. */
  view?: true;
  source_rows?: number;
}

/** A value a condition compares with: a number (BigInt for exact integers past 2^53) or text. */
export type QueryValue = string | number | bigint;

export type QueryOp =
  | 'eq' | 'ne' | 'contains' | 'starts' | 'ends' | 'regex'
  | 'lt' | 'le' | 'gt' | 'ge' | 'in' | 'between' | 'empty' | 'nonempty';

/**
 * One condition on a cell. A number as value compares numerically (a cell
 * that is not a number never matches), a string compares bytes. `in` takes
 * a list, `between` [low, high] (both included), `empty`/`nonempty` no value.
 */
export interface Condition {
  col: Column;
  op: QueryOp;
  value?: QueryValue | QueryValue[];
  /** 'exact' (default) or 'fold': Unicode case folding of both sides. */
  case?: 'exact' | 'fold';
}

/** Holds when one of its conditions does. */
export interface AnyCondition {
  any: Array<Condition | AnyCondition>;
}

export interface SortKey {
  col: Column;
  desc?: boolean;
  /** 'auto' (default, the rule of sort()), 'number' (non-numbers last; integers exactly), 'text' (bytes). */
  as?: 'auto' | 'number' | 'text';
}

export interface ViewQuery {
  /** Every condition must hold. */
  where?: Array<Condition | AnyCondition>;
  /** Rows where one of `cols` (every column when null) contains the text; a string: every column, case folded. */
  search?: string | { text: string; cols?: Column[] | null; case?: 'exact' | 'fold' };
  /** Keys in order; a string key "price" sorts ascending, "-price" descending. Stable. */
  sort?: Array<SortKey | string | number> | SortKey | string | number;
}

export interface ViewSyncOptions {
  /**
   * Progress (rows tested, the rows of the table, rows kept); returning false
   * cancels (CancelledError). It may query tables: the library holds no lock
   * while it reports.
   */
  onProgress?: ProgressCallback;
}

export interface ViewOptions {
  /** Runs on the calling thread; returning false cancels at the next report (CancelledError). */
  onProgress?: ProgressCallback;
  /** Rejects at once with an AbortError; the work stops at its next progress report. */
  signal?: AbortSignal;
}

export interface SummaryChoices {
  /** The most frequent values listed (default 10). */
  top?: number;
  /** Histogram bins of a numeric column (default 20). */
  bins?: number;
  /** Quantiles of a numeric column, in this order (default [0.25, 0.5, 0.75]). */
  quantiles?: number[];
}

export interface Summary {
  name: string;
  /** Non-empty cells. */
  count: number;
  /** Empty cells. */
  empty: number;
  /** Distinct non-empty texts. */
  distinct: number;
  numeric: boolean;
  /** The most frequent texts, ties by text bytes ascending. */
  top: Array<{ value: string; count: number }>;
  /** Numeric columns; null where a value cannot be computed. */
  min?: number | null;
  max?: number | null;
  mean?: number | null;
  /** Sample standard deviation, null below two values. */
  stddev?: number | null;
  /** Linear interpolation between the closest ranks, in the order asked. */
  quantiles?: Array<number | null>;
  /** Equal-width bins from min to max, the last closed. */
  histogram?: { edges: number[]; counts: number[] } | null;
  /** Text columns: lengths in characters. */
  length?: { min: number | null; max: number | null; mean: number | null };
}

type Answer<T, O> = O extends { raw: true } ? string : T;
// Rows are PairRow too when the answer's column names repeat; pass
// {pairs: true} for such files to have that in the type.
type RowsAnswer<O> = O extends { raw: true } ? string : O extends { pairs: true } ? PairRow[] : Row[];

/** An open table. Every method is synchronous and runs on the calling thread. */
export declare class Table {
  protected constructor();
  /** The path the table was loaded from. */
  readonly path: string;
  readonly closed: boolean;
  /** Rows (header excluded), capped at 2147483647. */
  readonly rowCount: number;
  readonly columnCount: number;
  /** Parse warnings, capped at 2147483647. */
  readonly warningCount: number;
  headers<O extends RawOption = {}>(options?: O): Answer<string[], O>;
  rows<O extends RowsOptions & { offset?: number; limit?: number } = {}>(options?: O): RowsAnswer<O>;
  select<O extends RowsOptions = {}>(columns: Column[] | string, options?: O): RowsAnswer<O>;
  search<O extends RowsOptions & { ignoreCase?: boolean } = {}>(column: Column, text: string, options?: O): RowsAnswer<O>;
  sort<O extends RowsOptions & { descending?: boolean } = {}>(column: Column, options?: O): RowsAnswer<O>;
  stats<O extends RawOption = {}>(options?: O): Answer<Stats, O>;
  warnings<O extends RawOption = {}>(options?: O): Answer<Warnings, O>;
  info<O extends RawOption = {}>(options?: O): Answer<LoadInfo, O>;
  /**
   * One column, read through the library's Arrow export. A numeric column
   * (every non-empty cell a number, as in stats()) is a Float64Array, its
   * empty cells NaN; a column of 64-bit integers with no empty cell is a
   * BigInt64Array (with an empty cell it is a Float64Array with NaN there,
   * integers beyond 2^53 rounded). Any other column is its cells' text, an
   * empty cell being ''. Throws VelmoraError for an unknown column
   * ("unknown column: <name>") or a closed table.
   */
  column(column: Column): Float64Array | BigInt64Array | string[];
  /**
   * The 0-based numbers, in the table loaded from the file, of the rows
   * offset .. offset+limit-1 (to the end when limit is omitted).
   */
  sourceRows(offset?: number, limit?: number): number[];
  /**
   * The rows `query` keeps, in its order, made on a work thread. An empty
   * query keeps every row. Errors as VelmoraError (a bad query, an unknown
   * column); an abort as AbortError.
   */
  view(query?: ViewQuery, options?: ViewOptions): Promise<View>;
  /** view() on the calling thread. */
  viewSync(query?: ViewQuery, options?: ViewSyncOptions): View;
  /** The summary of one column over these rows, made on a work thread. */
  summary(column: Column, options?: SummaryChoices & ViewOptions): Promise<Summary>;
  /** summary() on the calling thread. */
  summarySync(column: Column, options?: SummaryChoices & ViewSyncOptions): Summary;
  /**
   * Frees the table; closing a closed table does nothing. A view made from
   * it keeps its cells alive; a view or summary still running finishes first.
   */
  close(): void;
  [Symbol.dispose](): void;
  /**
   * Every row, fetched a page at a time. Rows are PairRow when the table's
   * header names repeat.
   */
  [Symbol.iterator](): IterableIterator<Row>;
}

/**
 * The rows of a table (or of another view) that a query kept: every query of
 * a Table works on it. It shares the table's cells, holds one open handle,
 * and stays usable after the table is closed. Close it when done.
 */
export declare class View extends Table {}

/** A failure reported by the library; `message` is the library's message. */
export declare class VelmoraError extends Error {
  /** 'ENOENT', 'EACCES', ... when a file could not be opened; 'ABORT_ERR' when cancelled. */
  code?: string;
  /** The path of a load that failed. */
  path?: string;
}

/** The load was cancelled by onProgress returning false, or by the signal. */
export declare class CancelledError extends VelmoraError {
  code: 'ABORT_ERR';
}

/** The signal of openTableAsync, view() or summary() fired; `cause` is the signal's reason. */
export declare class AbortError extends CancelledError {
  name: 'AbortError';
}

/** The shared library could not be found or is not velmora-csv. */
export declare class LibraryNotFoundError extends Error {
  code: 'ERR_VELMORA_LIBRARY';
}

/** Loads the file into memory on the calling thread. */
export declare function openTable(path: string | Uint8Array | URL, options?: OpenOptions): Table;
/** Loads the file on a load thread (kept between loads); onProgress still runs on the calling thread. */
export declare function openTableAsync(path: string | Uint8Array | URL, options?: OpenAsyncOptions): Promise<Table>;
/** Where the library in use was loaded from (loading it if needed). */
export declare function libraryPath(): string;
/** The library's version text, or null for a library without one. */
export declare function libraryVersion(): string | null;
export declare const ENV_VAR: 'VELMORA_CSV_LIBRARY';
/** The code of the process warning for a load whose text is not valid UTF-8. */
export declare const INVALID_UTF8_CODE: 'VELMORA_CSV_INVALID_UTF8';

declare const velmora: {
  openTable: typeof openTable;
  openTableAsync: typeof openTableAsync;
  Table: typeof Table;
  View: typeof View;
  VelmoraError: typeof VelmoraError;
  CancelledError: typeof CancelledError;
  AbortError: typeof AbortError;
  LibraryNotFoundError: typeof LibraryNotFoundError;
  libraryPath: typeof libraryPath;
  libraryVersion: typeof libraryVersion;
  ENV_VAR: typeof ENV_VAR;
  INVALID_UTF8_CODE: typeof INVALID_UTF8_CODE;
};
export default velmora;
