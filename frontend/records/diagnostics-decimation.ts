// The diagnostics series as columns, and their decimation to pixel columns for drawing. An answer's rows
// become one array of times and one array of values per quantity once; a draw then keeps, per pixel
// column and per run of finite values, only the first, the smallest, the largest and the last value of
// that run in that column. A line through those samples covers the same pixels as a line through every
// value (it rises and falls to the same extremes in each column and joins the columns where the raw line
// does), so thousands of rows cost a few samples per column.

/** Times and values of one quantity (NaN where a row has no finite value), in row order. */
export interface SeriesColumns {
  times: Float64Array;
  values: Float64Array;
  /** How many values are finite. */
  finite: number;
}

/** One quantity's column out of rows sorted by time; `pick` reads the row's value for it. */
export function seriesColumns<T>(rows: readonly T[], time: (row: T) => number, pick: (row: T) => number | undefined): SeriesColumns {
  const times = new Float64Array(rows.length);
  const values = new Float64Array(rows.length);
  let finite = 0;
  for (let i = 0; i < rows.length; i += 1) {
    times[i] = time(rows[i]);
    const value = pick(rows[i]);
    if (value !== undefined && Number.isFinite(value)) {
      values[i] = value;
      finite += 1;
    } else {
      values[i] = NaN;
    }
  }
  return { times, values, finite };
}

/** Maps a time to a device-pixel x: x = (time - originMicros) * pxPerMicro. */
export interface ColumnScale {
  originMicros: number;
  pxPerMicro: number;
}

/**
 * The rows from `from` up to before `to` that can mark the device pixels from `fromPx` to `toPx`: those
 * with a time in that stretch and the one next to it at each side (a line from it crosses in). The
 * times ascend.
 */
export function rowsReaching(times: Float64Array, scale: ColumnScale, fromPx: number, toPx: number): [number, number] {
  const lowest = (px: number) => {
    // The first row whose x is at least px.
    let lo = 0;
    let hi = times.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if ((times[mid] - scale.originMicros) * scale.pxPerMicro < px) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  return [Math.max(0, lowest(fromPx) - 1), Math.min(times.length, lowest(toPx) + 1)];
}

/**
 * The indices of the samples to draw, in row order, with -1 where the line breaks (before a missing
 * value). Per pixel column (floor of the device-pixel x) and run of finite values: first, minimum,
 * maximum and last, each once (an index that is two of them is kept once). Only the rows from `from`
 * up to before `to` when given (see rowsReaching).
 */
export function decimateSeries(series: SeriesColumns, scale: ColumnScale, [from, to]: [number, number] = [0, series.times.length]): Int32Array {
  const { times, values } = series;
  const n = to - from;
  const out = new Int32Array(n + Math.ceil(n / 2) + 1);
  let length = 0;
  let column = NaN;
  let first = -1;
  let min = -1;
  let max = -1;
  let last = -1;
  let open = false;
  const flush = () => {
    if (first < 0) return;
    // In row order; each index once.
    const lo = Math.min(min, max);
    const hi = Math.max(min, max);
    out[length++] = first;
    if (lo !== first) out[length++] = lo;
    if (hi !== lo && hi !== first) out[length++] = hi;
    if (last !== hi && last !== lo && last !== first) out[length++] = last;
    first = -1;
  };
  for (let i = from; i < to; i += 1) {
    const value = values[i];
    if (value !== value) {
      // NaN: the run ends here.
      flush();
      if (open) out[length++] = -1;
      open = false;
      column = NaN;
      continue;
    }
    const c = Math.floor((times[i] - scale.originMicros) * scale.pxPerMicro);
    if (c !== column || first < 0) {
      flush();
      column = c;
      first = min = max = last = i;
      open = true;
      continue;
    }
    if (value < values[min]) min = i;
    if (value > values[max]) max = i;
    last = i;
  }
  flush();
  return out.subarray(0, length);
}
