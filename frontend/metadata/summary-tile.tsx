// A small upper-case label over a large monospace figure, as the metadata dialogs show their counts.
export function SummaryTile({ label, value }: { label: string; value: string }) {
  return (
    <div className="rounded-lg border bg-muted/30 px-3 py-2">
      <div className="text-[0.65rem] font-medium tracking-wide text-muted-foreground uppercase">{label}</div>
      <div className="font-mono text-xl tabular-nums">{value}</div>
    </div>
  );
}
