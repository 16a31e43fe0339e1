// The labels of a time axis's primary ticks: one or two lines per tick that repeat no more of the
// date than the tick before already shows. Times are microseconds, read as UTC.
import { DAY_MICROS } from "./time-bins";

export interface TimeAxisTickMarker {
  /** "tick-" and the time. */
  key: string;
  micros: number;
  /** The date label, a space and the time: the tick's hover title. */
  fullLabel: string;
  nearLine: string;
  farLine: string;
}

export const MONTH_ABBREVIATIONS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

const pad2 = (n: number) => String(n).padStart(2, "0");
const mod = (a: number, n: number) => ((a % n) + n) % n;

interface TickParts {
  year: number;
  month: number;
  day: number;
  dateLabel: string;
  monthDay: string;
  time: string;
}

function tickParts(micros: number, withSeconds: boolean): TickParts {
  const date = new Date(Math.floor(micros / 1000));
  const month = date.getUTCMonth();
  const day = date.getUTCDate();
  const year = date.getUTCFullYear();
  const monthDay = `${MONTH_ABBREVIATIONS[month]} ${day}`;
  const seconds = withSeconds ? `:${pad2(date.getUTCSeconds())}` : "";
  return {
    year,
    month,
    day,
    monthDay,
    dateLabel: `${monthDay}, ${year}`,
    time: `${pad2(date.getUTCHours())}:${pad2(date.getUTCMinutes())}${seconds}`,
  };
}

/** Marker records of the tick times strictly inside (domain start, domain end), in time order. */
export function buildTimeAxisMarkers(
  domainStart: number,
  domainEnd: number,
  tickTimes: readonly number[],
): TimeAxisTickMarker[] {
  const kept = tickTimes.filter((t) => t > domainStart && t < domainEnd).sort((a, b) => a - b);
  const withSeconds = kept.some((t) => mod(Math.floor(t / 1_000_000), 60) !== 0);
  const timed = kept.some((t) => mod(t, DAY_MICROS) !== 0);
  let previous: TickParts | null = null;
  return kept.map((micros) => {
    const current = tickParts(micros, withSeconds);
    const datePart =
      !previous || previous.year !== current.year
        ? current.dateLabel
        : previous.month !== current.month || previous.day !== current.day
          ? current.monthDay
          : "";
    const nearLine = timed ? (previous && previous.time === current.time ? "" : current.time) : datePart;
    const farLine = timed ? datePart : "";
    previous = current;
    return { key: `tick-${micros}`, micros, fullLabel: `${current.dateLabel} ${current.time}`, nearLine, farLine };
  });
}
