// The tooltip cards of the overview's bins and the diagnostics rows, from the shared inspect pieces.
import type { CSSProperties } from "react";
import { InspectBucketLabel, InspectTimestamp, InspectTooltipCard, InspectTooltipRow } from "./use-inspect-modifier";

export function BinTooltip({ style, startMicros, widthMicros, rows }: { style: CSSProperties; startMicros: number; widthMicros: number; rows: [string, string][] }) {
  return (
    <InspectTooltipCard style={style}>
      <InspectTooltipRow label="Bin" value={<InspectBucketLabel startMicros={startMicros} widthMicros={widthMicros} />} />
      {rows.map(([label, value]) => (
        <InspectTooltipRow key={label} label={label} value={value} />
      ))}
    </InspectTooltipCard>
  );
}

export interface QuantityTooltipRow {
  label: string;
  value: string;
  title: string;
  color: string;
}

export function DiagnosticsTooltip({ style, micros, rows }: { style: CSSProperties; micros: number; rows: readonly QuantityTooltipRow[] }) {
  return (
    <InspectTooltipCard style={style}>
      <InspectTooltipRow label="Time" value={<InspectTimestamp micros={micros} />} />
      {rows.map((row) => (
        <InspectTooltipRow key={row.title} label={row.label} title={row.title} value={<span style={{ color: row.color }}>{row.value}</span>} />
      ))}
    </InspectTooltipCard>
  );
}
