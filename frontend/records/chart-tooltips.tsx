import type { CSSProperties, ReactNode } from "react";
import { formatDuration, formatUtcDateTime } from "./time-bins";

function Card({ style, children }: { style: CSSProperties; children: ReactNode }) {
  return (
    <div role="tooltip" className="pointer-events-none absolute z-20 grid grid-cols-[auto_1fr] items-baseline gap-x-3 gap-y-1 rounded-md border bg-popover px-2.5 py-2 text-xs whitespace-nowrap text-popover-foreground shadow-md" style={style}>
      {children}
    </div>
  );
}

export function BinTooltip({ style, startMicros, widthMicros, rows }: { style: CSSProperties; startMicros: number; widthMicros: number; rows: [string, string][] }) {
  return (
    <Card style={style}>
      <span className="text-muted-foreground">Bin</span>
      <span className="tabular-nums">
        {formatUtcDateTime(startMicros, { includeUtc: false })} <span className="text-muted-foreground">/</span> {formatDuration(widthMicros)}
      </span>
      {rows.map(([label, value]) => (
        <span key={label} className="contents">
          <span className="text-muted-foreground">{label}</span>
          <span className="tabular-nums">{value}</span>
        </span>
      ))}
    </Card>
  );
}

/** Rows of label, value, full label (the label's title) and value colour. */
export function ChartTooltip({ style, rows }: { style: CSSProperties; rows: [string, string, string, string][] }) {
  return (
    <Card style={style}>
      {rows.map(([label, value, title, color]) => (
        <span key={label} className="contents">
          <span className="text-muted-foreground" title={title}>
            {label}
          </span>
          <span className="tabular-nums" style={{ color }}>
            {value}
          </span>
        </span>
      ))}
    </Card>
  );
}
