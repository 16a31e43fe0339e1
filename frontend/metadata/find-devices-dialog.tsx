// The preview of devices found in the receiver logs: a minimum, four tiles, the preview table and the
// conflicts. The dialog never writes anything; the tab runs the preview query and the apply.
import { useVirtualizer } from "@tanstack/react-virtual";
import { RadioReceiverIcon } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";
import { Button } from "../shared/ui/button";
import { cn } from "../shared/ui/cn";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../shared/ui/dialog";
import {
  applyButtonDisabled,
  applyButtonLabel,
  conflictResolution,
  conflictTarget,
  dialogBlockedReason,
  dialogStatusText,
  normalizeMinimumDetections,
  previewSections,
} from "./find-devices-texts";
import type { PreviewSection } from "./find-devices-texts";
import type { DeviceLogMiningPreview } from "./metadata-schemas";
import { SummaryTile } from "./summary-tile";

export interface FindDevicesFromLogsDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  preview: DeviceLogMiningPreview | null;
  loading: boolean;
  refreshing: boolean;
  error: string | null;
  applying: boolean;
  canApply: boolean;
  applyBlockedReason: string | null;
  minimumDetections: number;
  onMinimumDetectionsChange: (minimum: number) => void;
  onRefresh: (minimum: number) => void;
  onApply: () => void;
}

export function FindDevicesFromLogsDialog(props: FindDevicesFromLogsDialogProps) {
  const { open, preview, minimumDetections } = props;
  const [field, setField] = useState(String(minimumDetections));
  const [shownFor, setShownFor] = useState({ open, minimumDetections });
  if (shownFor.open !== open || shownFor.minimumDetections !== minimumDetections) {
    setShownFor({ open, minimumDetections });
    if (open) setField(String(minimumDetections));
  }
  const settle = () => {
    const minimum = normalizeMinimumDetections(field);
    setField(String(minimum));
    props.onMinimumDetectionsChange(minimum);
    return minimum;
  };
  const decision = {
    preview,
    applyBlockedReason: props.applyBlockedReason,
    canApply: props.canApply,
    refreshing: props.refreshing,
    applying: props.applying,
    fieldMinimum: normalizeMinimumDetections(field),
  };
  const status = dialogStatusText(decision);
  const reason = dialogBlockedReason(decision);
  const grouped = new Intl.NumberFormat();

  return (
    <Dialog open={open} onOpenChange={(next) => props.onOpenChange(next)}>
      <DialogContent className="flex max-h-[min(760px,calc(100vh-2rem))] flex-col gap-3 sm:max-w-4xl" data-testid="find-devices-dialog">
        <DialogHeader>
          <DialogTitle>Find Devices From Logs</DialogTitle>
          <DialogDescription>Preview receiver devices, anonymous transmitters, represented IDs, and conflicts from the current Dataset.</DialogDescription>
        </DialogHeader>
        <div className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto">
          <label className="flex items-center gap-2 text-sm">
            <span className="text-muted-foreground">Minimum detections</span>
            <input
              type="number"
              min={1}
              step={1}
              value={field}
              data-testid="find-devices-minimum"
              onChange={(event) => setField(event.target.value)}
              onBlur={settle}
              onKeyDown={(event) => {
                if (event.key === "Enter") {
                  event.preventDefault();
                  settle();
                }
              }}
              className="h-8 w-24 rounded-md border bg-background px-2 font-mono text-sm"
            />
          </label>
          {props.loading && <p className="text-sm text-muted-foreground">Reading receiver-log evidence...</p>}
          {props.refreshing && !props.loading && (
            <p className="text-sm text-muted-foreground" aria-live="polite">
              Refreshing receiver-log evidence...
            </p>
          )}
          {props.error && (
            <div role="alert" className="rounded-md border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm text-destructive">
              {props.error}
            </div>
          )}
          {preview && (
            <>
              <div className="grid grid-cols-2 gap-2 sm:grid-cols-4">
                <SummaryTile label="Receivers" value={grouped.format(preview.summary.known_receiver_count)} />
                <SummaryTile label="Anonymous" value={grouped.format(preview.summary.anonymous_device_create_count)} />
                <SummaryTile label="Represented" value={grouped.format(preview.summary.represented_transmitter_count)} />
                <SummaryTile label="Conflicts" value={grouped.format(preview.summary.conflict_count)} />
              </div>
              <PreviewTable sections={previewSections(preview)} busy={props.loading || props.refreshing} />
              {preview.conflicts.length > 0 && <ConflictDetails preview={preview} />}
            </>
          )}
        </div>
        <DialogFooter className="items-center sm:justify-between">
          <p className="min-w-0 text-sm text-muted-foreground" aria-live="polite" id="find-devices-status" data-testid="find-devices-status">
            {status}
          </p>
          <div className="flex gap-2">
            <Button
              variant="outline"
              disabled={props.applying || props.refreshing}
              onClick={() => props.onRefresh(settle())}
            >
              {props.refreshing ? "Refreshing..." : "Refresh"}
            </Button>
            <Button
              disabled={applyButtonDisabled(decision)}
              title={reason ?? undefined}
              aria-describedby="find-devices-status"
              data-testid="find-devices-apply"
              onClick={props.onApply}
            >
              <RadioReceiverIcon aria-hidden />
              {applyButtonLabel(preview, props.applying)}
            </Button>
          </div>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

type TableRow = { kind: "section"; section: PreviewSection } | { kind: "item"; section: PreviewSection; item: PreviewSection["items"][number] };

function PreviewTable({ sections, busy }: { sections: PreviewSection[]; busy: boolean }) {
  const rows = useMemo<TableRow[]>(
    () => sections.flatMap((section) => [{ kind: "section" as const, section }, ...section.items.map((item) => ({ kind: "item" as const, section, item }))]),
    [sections],
  );
  const scroller = useRef<HTMLDivElement | null>(null);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: (index) => (rows[index].kind === "section" ? 34 : 52),
    overscan: 16,
    initialRect: { width: 720, height: 360 },
  });
  if (rows.length === 0) return <p className="text-sm text-muted-foreground">No receiver-log device evidence to show.</p>;
  const columns = "grid grid-cols-[minmax(8rem,0.8fr)_minmax(12rem,1.2fr)_minmax(12rem,1fr)] gap-3";
  return (
    <div
      ref={scroller}
      role="table"
      aria-label="Receiver-log device mining preview"
      aria-busy={busy}
      tabIndex={0}
      data-testid="device-log-mining-preview-table"
      className="relative max-h-80 min-h-24 overflow-auto rounded-md border outline-none focus-visible:ring-3 focus-visible:ring-ring/50"
    >
      <div style={{ height: virtualizer.getTotalSize() }} className="relative w-full" role="rowgroup">
        {virtualizer.getVirtualItems().map((virtual) => {
          const row = rows[virtual.index];
          const style = { transform: `translateY(${virtual.start}px)` };
          if (row.kind === "section") {
            return (
              <div key={row.section.key} role="row" data-index={virtual.index} ref={virtualizer.measureElement} style={style} className="absolute inset-x-0 top-0 bg-muted/60 px-3 py-2 text-xs font-semibold">
                <span role="columnheader" aria-colspan={3}>
                  {row.section.title} <span className="font-normal text-muted-foreground">({row.section.items.length})</span>
                </span>
              </div>
            );
          }
          const { section, item } = row;
          const name = `${section.title}, ${section.labels.first}: ${item.first}`;
          return (
            <div key={item.key} role="row" data-index={virtual.index} ref={virtualizer.measureElement} style={style} className={cn("absolute inset-x-0 top-0 border-t px-3 py-1.5 text-sm", columns)}>
              <span role="rowheader" aria-label={name} title={item.first} className="truncate font-mono">
                {item.first}
              </span>
              <span role="cell" aria-label={`${name}, ${section.labels.second}: ${item.second}`} title={item.second} className="line-clamp-2 text-muted-foreground">
                {item.second}
              </span>
              <span role="cell" aria-label={`${name}, ${section.labels.third}: ${item.third}`} title={item.third} className="line-clamp-2 text-right text-muted-foreground">
                {item.third}
              </span>
            </div>
          );
        })}
      </div>
    </div>
  );
}

function ConflictDetails({ preview }: { preview: DeviceLogMiningPreview }) {
  const scroller = useRef<HTMLDivElement | null>(null);
  const conflicts = preview.conflicts;
  const virtualizer = useVirtualizer({
    count: conflicts.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 96,
    overscan: 8,
    initialRect: { width: 720, height: 160 },
  });
  useEffect(() => virtualizer.measure(), [virtualizer, conflicts]);
  return (
    <section className="grid gap-1.5">
      <h3 id="device-log-mining-conflict-details-heading" data-testid="device-log-mining-conflict-details-heading" className="text-sm font-semibold">
        Conflict Details
      </h3>
      <div
        ref={scroller}
        tabIndex={0}
        role="region"
        aria-labelledby="device-log-mining-conflict-details-heading"
        data-testid="device-log-mining-conflict-details"
        className="max-h-40 overflow-auto rounded-md border outline-none focus-visible:ring-3 focus-visible:ring-ring/50"
      >
        <ul style={{ height: virtualizer.getTotalSize() }} className="relative">
          {virtualizer.getVirtualItems().map((virtual) => {
            const conflict = conflicts[virtual.index];
            const target = conflictTarget(conflict);
            return (
              <li
                key={`${conflict.code}:${virtual.index}`}
                data-index={virtual.index}
                ref={virtualizer.measureElement}
                aria-posinset={virtual.index + 1}
                aria-setsize={conflicts.length}
                data-testid="device-log-mining-conflict-detail"
                data-conflict-code={conflict.code}
                data-conflict-target={target}
                style={{ transform: `translateY(${virtual.start}px)` }}
                className="absolute inset-x-0 top-0 grid gap-0.5 border-b px-3 py-2 text-sm last:border-b-0"
              >
                <span className="font-mono">{target}</span>
                <span>{conflict.message}</span>
                <span className="text-muted-foreground">{conflictResolution(conflict.code)}</span>
                <span className="font-mono text-xs text-muted-foreground">{conflict.code}</span>
              </li>
            );
          })}
        </ul>
      </div>
    </section>
  );
}
