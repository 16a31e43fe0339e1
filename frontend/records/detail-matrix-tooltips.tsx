// The detail matrix's inspect tooltips: the hovered bin's figures from `bin_detail` (asked while the
// inspect modifier is held) and the hovered detection's fields.
import type { CSSProperties } from "react";
import { useEffect, useMemo } from "react";
import { formatRatePerHour } from "./colour-scales";
import { BIN_DETAIL_DEBOUNCE_MS } from "./detail-matrix-data";
import type { HoveredBin } from "./detail-matrix-geometry";
import type { DetectionMarker } from "./detail-matrix-view-model";
import { binTooltipIndicatorPayload, MATRIX_SURFACE, recordViewportEvent } from "./records-instrumentation";
import { useBinDetailQuery } from "./records-query-hooks";
import type { BinDetailArgs, TransmitterScope } from "./records-query-schemas";
import type { Perspective } from "./records-view-store";
import { isReceiverPerspective } from "./records-view-store";
import { useDebouncedQueryArgs } from "./use-debounced-query-args";
import { InspectBucketLabel, InspectTimestamp, InspectTooltipCard, InspectTooltipRow } from "./use-inspect-modifier";

export const PERSPECTIVE_NAMES: Readonly<Record<Perspective, string>> = {
  receiver_serial: "Receiver",
  receiver_station: "Receiver station",
  transmitter_id: "Transmitter",
  transmitter_serial: "Transmitter serial",
  transmitter_station: "Transmitter station",
  transmitter_animal: "Animal",
};

/**
 * Mounted for the matrix's whole life, so that its `updating_indicator` events also report the
 * modifier's release and the pointer's departure; the card shows, and `bin_detail` is asked, only in
 * heat-map mode while the inspect modifier is held over a bin.
 */
export function BinTooltip({
  bin,
  inspecting,
  points,
  cursorPresent,
  transmitterScope,
  style,
}: {
  bin: HoveredBin | null;
  inspecting: boolean;
  points: boolean;
  cursorPresent: boolean;
  transmitterScope: TransmitterScope;
  style: CSSProperties | null;
}) {
  const shown = inspecting && !points && bin !== null;
  const args = useMemo<BinDetailArgs | null>(
    () =>
      shown && bin
        ? {
            perspective: bin.perspective,
            row_id: bin.rowId,
            start_micros: bin.startMicros,
            end_micros: bin.endMicros,
            transmitter_scope: transmitterScope,
          }
        : null,
    [shown, bin, transmitterScope],
  );
  const { args: debounced } = useDebouncedQueryArgs(args, BIN_DETAIL_DEBOUNCE_MS);
  const query = useBinDetailQuery(debounced, { enabled: debounced != null });
  const data = query.data;
  const matches =
    bin !== null &&
    data !== undefined &&
    !query.isStale &&
    data.perspective === bin.perspective &&
    data.row_id === bin.rowId &&
    data.start_micros === bin.startMicros &&
    data.end_micros === bin.endMicros;

  const indicator = binTooltipIndicatorPayload(MATRIX_SURFACE, {
    inspecting,
    points,
    cursorPresent,
    bin,
    fetching: query.isFetching,
    stale: query.isStale,
    failed: query.isError,
    data,
    detailPresent: matches,
  });
  const indicatorKey = JSON.stringify(indicator);
  useEffect(() => {
    recordViewportEvent("updating_indicator", indicator);
    // Sent when any of the tooltip's inputs change, once per change.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [indicatorKey]);

  if (!shown || !bin || !style) return null;
  const waiting = query.isError ? "Dataset query failed" : "Updating...";
  const value = (text: () => string) => (matches ? text() : waiting);
  return (
    <InspectTooltipCard style={style} className="max-w-[28rem]">
      <InspectTooltipRow label="Bin" value={<InspectBucketLabel startMicros={bin.startMicros} widthMicros={bin.endMicros - bin.startMicros} />} />
      <InspectTooltipRow
        label={PERSPECTIVE_NAMES[bin.perspective]}
        value={
          <span className="block max-w-[16rem] truncate" title={bin.rowId}>
            {bin.rowId}
          </span>
        }
      />
      <InspectTooltipRow label="Detections" value={value(() => data!.detection_count.toLocaleString())} />
      <InspectTooltipRow label="Detection rate" value={value(() => formatRatePerHour(data!.detection_rate_per_hour))} />
      <InspectTooltipRow
        label={`Distinct ${isReceiverPerspective(bin.perspective) ? "Transmitters" : "Receivers"}`}
        value={value(() => data!.distinct_opposite_count.toLocaleString())}
      />
    </InspectTooltipCard>
  );
}

export function DetectionTooltip({ marker, style }: { marker: DetectionMarker; style: CSSProperties }) {
  const orDash = (text: string) => (text === "" ? "—" : text);
  return (
    <InspectTooltipCard style={style}>
      <InspectTooltipRow label="Time" value={<InspectTimestamp micros={marker.timeMicros} />} />
      <InspectTooltipRow label="Receiver" value={orDash(marker.receiverSerial)} />
      <InspectTooltipRow label="Transmitter" value={orDash(marker.transmitterId)} />
      <InspectTooltipRow label="Detection" value={orDash(marker.detectionType)} />
      <InspectTooltipRow label="Receiver built-in ID" value={marker.receiverBuiltin ? "Yes" : "No"} />
      <InspectTooltipRow label="Self transmission" value={marker.selfTransmission ? "Yes" : "No"} />
    </InspectTooltipCard>
  );
}
