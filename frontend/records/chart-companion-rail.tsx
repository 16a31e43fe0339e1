// The right sidebar of the charts view: the Dataset's timeline and the selection ("Overview"), the
// chart controls, legends and ranked detections ("Detections"), and the diagnostics controls.
import type { ReactNode } from "react";
import { memo, useEffect, useMemo, useState } from "react";
import { ChevronDownIcon } from "lucide-react";
import { cn } from "../shared/ui/cn";
import { SimpleSelect } from "../shared/ui/select";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "../shared/ui/tabs";
import type { ChartControlsProps } from "./chart-controls";
import { ChartControls } from "./chart-controls";
import type { DiagnosticsControlsProps } from "./diagnostics-controls";
import { DiagnosticsControls } from "./diagnostics-controls";
import { ControlRow } from "./form-fields";
import { assignHighlightColors } from "./highlight-colours";
import type { RankMode } from "./ranked-paging";
import { rankModeFor, rankedFooter, rankedStatusLine } from "./ranked-paging";
import type { HoveredRankedEntity } from "./ranked-detections-table";
import { RankedDetectionsTable } from "./ranked-detections-table";
import type { OverviewScale } from "./records-view-store";
import { useRecordsViewStore } from "./records-view-store";
import { formatDuration, formatUtcDateTime } from "./time-bins";
import type { Range } from "./timeline";
import { useRankedDetections } from "./use-ranked-detections";
import type { TransmitterScopeArgument } from "./use-records-workspace";

/** A bordered section with a title; collapsible ones have a title button and start expanded. */
export function CollapsibleSection({ title, collapsible = false, className, bodyClassName, actions, children }: {
  title: string;
  collapsible?: boolean;
  className?: string;
  bodyClassName?: string;
  actions?: ReactNode;
  children: ReactNode;
}) {
  const [open, setOpen] = useState(true);
  const bodyId = `records-section-${title.toLowerCase().replace(/\s+/g, "-")}`;
  return (
    <section className={cn("flex shrink-0 flex-col rounded-md border bg-card", className)}>
      <div className="flex h-8 shrink-0 items-center justify-between gap-2 border-b px-2.5">
        {collapsible ? (
          <button
            type="button"
            className="flex min-w-0 items-center gap-1.5 text-xs font-semibold outline-none focus-visible:ring-2 focus-visible:ring-ring/50"
            aria-expanded={open}
            aria-controls={bodyId}
            onClick={() => setOpen(!open)}
          >
            <ChevronDownIcon aria-hidden className={cn("size-3.5 transition-transform", !open && "-rotate-90")} />
            {title}
          </button>
        ) : (
          <h3 className="truncate text-xs font-semibold">{title}</h3>
        )}
        {actions}
      </div>
      {open && (
        <div id={bodyId} className={cn("min-h-0 p-2.5", bodyClassName)}>
          {children}
        </div>
      )}
    </section>
  );
}

function TimeRow({ label, micros }: { label: string; micros: number | null }) {
  return (
    <div className="grid grid-cols-[7rem_minmax(0,1fr)] gap-2 text-xs">
      <span className="text-muted-foreground">{label}</span>
      <span className="truncate font-table-mono">{micros === null ? "—" : formatUtcDateTime(micros, { alignParts: true, includeUtc: false })}</span>
    </div>
  );
}

/** `selection` is the range the "Selection Range" rows describe: the visible range in the charts view, the committed one in the map view. */
export function OverviewTabBody({ selection, domain, firstMicros, lastMicros }: { selection: Range; domain: Range; firstMicros: number; lastMicros: number }) {
  const overviewScale = useRecordsViewStore((s) => s.overviewScale);
  const setOverviewScale = useRecordsViewStore((s) => s.setOverviewScale);
  return (
    <div className="grid gap-2.5">
      <CollapsibleSection title="Dataset Timeline" bodyClassName="grid gap-1">
        <TimeRow label="Timeline start" micros={domain.startMicros} />
        <TimeRow label="Min timestamp" micros={firstMicros} />
        <TimeRow label="Max timestamp" micros={lastMicros} />
        <TimeRow label="Timeline end" micros={domain.endMicros} />
      </CollapsibleSection>
      <CollapsibleSection title="Selection Range" bodyClassName="grid gap-1">
        <TimeRow label="Start time" micros={selection.startMicros} />
        <TimeRow label="End time" micros={selection.endMicros} />
        <div className="grid grid-cols-[7rem_minmax(0,1fr)] gap-2 text-xs">
          <span className="text-muted-foreground">Duration</span>
          <span className="font-table-mono">{formatDuration(selection.endMicros - selection.startMicros)}</span>
        </div>
      </CollapsibleSection>
      <CollapsibleSection title="Controls" collapsible>
        <ControlRow id="overview-chart-scale" label="Count scale" description="Controls how detection counts are scaled in the overview histogram.">
          <SimpleSelect
            id="overview-chart-scale"
            value={overviewScale}
            options={[
              { value: "linear", label: "Linear" },
              { value: "log", label: "Log" },
            ]}
            onValueChange={(value) => setOverviewScale(value as OverviewScale)}
          />
        </ControlRow>
      </CollapsibleSection>
    </div>
  );
}

function RankedSection({ visibleRange, rankMode, transmitterScope, onHoverEntity }: {
  visibleRange: Range;
  rankMode: RankMode;
  transmitterScope: TransmitterScopeArgument;
  onHoverEntity: (entity: HoveredRankedEntity | null) => void;
}) {
  const ranked = useRankedDetections(visibleRange, rankMode, transmitterScope);
  const transmitterIds = useRecordsViewStore((s) => s.highlightedTransmitterIds);
  const receiverSerials = useRecordsViewStore((s) => s.highlightedReceiverSerials);
  const toggleHighlightedEntity = useRecordsViewStore((s) => s.toggleHighlightedEntity);
  const clearHighlightedEntities = useRecordsViewStore((s) => s.clearHighlightedEntities);
  const highlighted = useMemo(() => new Set(rankMode === "transmitter_id" ? transmitterIds : receiverSerials), [rankMode, transmitterIds, receiverSerials]);
  const colors = useMemo(() => assignHighlightColors(transmitterIds), [transmitterIds]);
  useEffect(() => onHoverEntity(null), [rankMode, onHoverEntity]);
  useEffect(() => () => onHoverEntity(null), [onHoverEntity]);
  const anyHighlighted = transmitterIds.length > 0 || receiverSerials.length > 0;
  const status = rankedStatusLine(ranked, ranked.rows.length);
  return (
    <CollapsibleSection
      title={rankMode === "transmitter_id" ? "Transmitter Legend" : "Receiver Legend"}
      className="records-ranked-section min-h-[20rem] flex-1 shrink"
      bodyClassName="flex flex-1 flex-col p-0"
      actions={
        anyHighlighted && (
          <button type="button" className="text-[11px] text-primary hover:underline" onClick={() => clearHighlightedEntities()}>
            Clear highlights
          </button>
        )
      }
    >
      {status && (
        <p className={cn("px-2.5 py-1.5 text-xs", ranked.isError ? "text-destructive" : "text-muted-foreground")} data-testid="records-ranked-status">
          {status}
        </p>
      )}
      {!ranked.isError && (
        <RankedDetectionsTable
          rows={ranked.rows}
          rowCount={ranked.rowCount}
          rankMode={rankMode}
          highlightedIds={highlighted}
          highlightColors={colors}
          highlightKind={rankMode}
          onToggleHighlight={toggleHighlightedEntity}
          onClearHighlights={clearHighlightedEntities}
          onHover={onHoverEntity}
          hasMore={ranked.hasMore}
          loadingMore={ranked.isFetching}
          onLoadMore={ranked.loadMore}
        />
      )}
      <div className="mt-auto border-t px-2.5 py-1 text-right font-table-mono text-[11px] text-muted-foreground" data-testid="records-ranked-footer">
        {rankedFooter(ranked, ranked.rows.length, ranked.rowCount)}
      </div>
    </CollapsibleSection>
  );
}

export interface ChartCompanionRailProps {
  visibleRange: Range;
  /** The normalised extent. */
  domain: Range;
  firstMicros: number;
  lastMicros: number;
  transmitterScope: TransmitterScopeArgument;
  chartControls: ChartControlsProps;
  diagnosticsControls: DiagnosticsControlsProps;
  onHoverEntity: (entity: HoveredRankedEntity | null) => void;
  /** The heat-map legend (heatmap render mode only) and the events legend (null when not shown). */
  detectionLegend: ReactNode;
  eventsLegend: ReactNode | null;
}

/** The right column's three tabs, "Detections" open at first; shared by the charts and map views. */
export function CompanionRailTabs({ testId, overview, detections, diagnostics }: {
  testId: string;
  overview: ReactNode;
  detections: ReactNode;
  diagnostics: ReactNode;
}) {
  return (
    <Tabs defaultValue="detections" className="flex h-full min-h-0 flex-col" data-testid={testId}>
      <div className="shrink-0 p-2.5 pb-0">
        <TabsList>
          <TabsTrigger value="overview">Overview</TabsTrigger>
          <TabsTrigger value="detections">Detections</TabsTrigger>
          <TabsTrigger value="diagnostics">Diagnostics</TabsTrigger>
        </TabsList>
      </div>
      <TabsContent value="overview" className="flex-1 overflow-y-auto p-2.5">
        {overview}
      </TabsContent>
      <TabsContent value="detections" className="flex flex-1 flex-col gap-2.5 overflow-y-auto p-2.5">
        {detections}
      </TabsContent>
      <TabsContent value="diagnostics" className="flex-1 overflow-y-auto p-2.5">
        {diagnostics}
      </TabsContent>
    </Tabs>
  );
}

// Memoised: the tab re-renders for every diagnostics answer, which the rail does not show.
export const ChartCompanionRail = memo(function ChartCompanionRail(props: ChartCompanionRailProps) {
  const rankMode = rankModeFor(props.chartControls.perspective);
  return (
    <CompanionRailTabs
      testId="records-chart-companion-rail"
      overview={<OverviewTabBody selection={props.visibleRange} domain={props.domain} firstMicros={props.firstMicros} lastMicros={props.lastMicros} />}
      detections={
        <>
        <CollapsibleSection title="Controls" collapsible>
          <ChartControls {...props.chartControls} />
        </CollapsibleSection>
        {props.chartControls.renderMode === "heatmap" && (
          <CollapsibleSection title="Heatmap Legend" className="h-[18rem] shrink-0" bodyClassName="flex-1 overflow-y-auto">
            <div data-testid="records-detection-legend" className="h-full">
              {props.detectionLegend}
            </div>
          </CollapsibleSection>
        )}
        {props.eventsLegend !== null && (
          <CollapsibleSection title="Events Legend" className="h-[9rem] shrink-0" bodyClassName="flex-1 overflow-y-auto">
            <div data-testid="records-events-legend" className="h-full">
              {props.eventsLegend}
            </div>
          </CollapsibleSection>
        )}
        <RankedSection visibleRange={props.visibleRange} rankMode={rankMode} transmitterScope={props.transmitterScope} onHoverEntity={props.onHoverEntity} />
        </>
      }
      diagnostics={
        <>
        <CollapsibleSection title="Controls" collapsible>
          <DiagnosticsControls {...props.diagnosticsControls} />
        </CollapsibleSection>
        </>
      }
    />
  );
});
