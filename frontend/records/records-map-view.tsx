// The map view of the Data Explorer (the canvas module loaded on demand, the status message and the
// "Updating..." pill) and its companion rail: map controls, summary and legends.
import { RadioTowerIcon, TargetIcon } from "lucide-react";
import type { ReactNode } from "react";
import { useEffect, useId, useState } from "react";
import { lazyModule, useLazyModule } from "../shared/lazy-module";
import { ToggleGroup, ToggleGroupItem } from "../shared/ui/toggle-group";
import { CollapsibleSection, CompanionRailTabs } from "./chart-companion-rail";
import { UNIT_RATE_LEGEND, formatRatePerHour } from "./colour-scales";
import type { RecordsMapMode } from "./records-map-model";
import { mapStatusMessage, mapSummaryRows } from "./records-map-model";
import { useRecordsMapControlsViewModelContext, useRecordsMapDataViewModelContext } from "./records-map-provider";
import { RATE_CIRCLE_LEGEND_STOPS, rateCircleRadius } from "./inspect-pieces";

export const recordsMapModule = lazyModule(() => import("./records-map-maplibre"));

/** Loads the map module and starts its workers; called on the first intent to see the map. */
export function prewarmRecordsMap(): void {
  recordsMapModule.load().then(
    (module) => module.prewarmRecordsMapLibre(),
    () => {},
  );
}

export function RecordsMapView({ mode }: { mode: RecordsMapMode }) {
  const { deferredModel, pending, retainedWhileUpdating, error } = useRecordsMapDataViewModelContext();
  const loaded = useLazyModule(recordsMapModule);
  const [loadFailed, setLoadFailed] = useState(false);
  useEffect(() => {
    recordsMapModule.load().then(
      (module) => module.prewarmRecordsMapLibre(),
      () => setLoadFailed(true),
    );
  }, []);
  const message = mapStatusMessage({
    failed: error !== null,
    pending,
    retained: retainedWhileUpdating,
    model: deferredModel,
    mode,
  });
  const Canvas = loaded?.RecordsMapLibreCanvas;
  return (
    <section data-testid="records-map-view" aria-label="Map view" className="relative min-h-0 w-full flex-1 overflow-hidden">
      {Canvas ? (
        <Canvas mode={mode} model={deferredModel} />
      ) : (
        <div className="flex h-full items-center justify-center text-xs text-muted-foreground">
          {loadFailed ? "Map failed to load" : "Loading map..."}
        </div>
      )}
      {Canvas && message !== null && (
        <div
          data-testid="records-map-status"
          className="pointer-events-none absolute inset-0 flex items-center justify-center"
        >
          <span
            className={
              error !== null
                ? "rounded-md bg-background/95 px-2 py-1 text-xs font-medium text-destructive shadow-xs"
                : "rounded-md bg-background/85 px-2 py-1 text-xs text-muted-foreground shadow-xs"
            }
          >
            {message}
          </span>
        </div>
      )}
      {retainedWhileUpdating && (
        <span className="pointer-events-none absolute top-2 right-12 z-10 rounded-full border bg-background/90 px-2 py-0.5 text-[11px] text-muted-foreground shadow-xs">
          Updating...
        </span>
      )}
    </section>
  );
}

function MapControls({ mode, onModeChange }: { mode: RecordsMapMode; onModeChange: (mode: RecordsMapMode) => void }) {
  const { neighborDistanceInput, onNeighborDistanceInputChange, onNeighborDistanceInputCommit } =
    useRecordsMapControlsViewModelContext();
  const radiusId = useId();
  return (
    <div className="flex flex-col gap-2.5">
      <div className="flex flex-col gap-1">
        <span className="text-[11px] text-muted-foreground">Map view</span>
        <ToggleGroup
          variant="outline"
          size="sm"
          spacing={0}
          aria-label="Map view"
          value={[mode]}
          onValueChange={(values: unknown[]) => {
            const next = values[0] as RecordsMapMode | undefined;
            if (next) onModeChange(next);
          }}
          className="self-start"
        >
          <ToggleGroupItem value="synctag_performance" aria-label="Show synctag performance map">
            <RadioTowerIcon aria-hidden />
            Synctag
          </ToggleGroupItem>
          <ToggleGroupItem value="animal_detections" aria-label="Show animal detection map">
            <TargetIcon aria-hidden />
            Animals
          </ToggleGroupItem>
        </ToggleGroup>
      </div>
      {mode === "synctag_performance" && (
        <div className="flex items-center gap-2 text-xs">
          {/* The label holds its own text only: the unit follows the input outside it. */}
          <label htmlFor={radiusId} className="w-28 shrink-0 text-muted-foreground">
            Neighbour radius
          </label>
          <input
            id={radiusId}
            type="number"
            inputMode="numeric"
            min={0}
            max={100000}
            step={50}
            value={neighborDistanceInput}
            data-testid="records-map-neighbor-radius"
            onChange={(event) => onNeighborDistanceInputChange(event.target.value)}
            onBlur={onNeighborDistanceInputCommit}
            onKeyDown={(event) => {
              if (event.key === "Enter") event.currentTarget.blur();
            }}
            className="h-7 w-24 rounded-md border bg-background px-2 text-xs tabular-nums outline-none focus-visible:ring-2 focus-visible:ring-ring/50"
          />
          <span className="text-muted-foreground">m</span>
        </div>
      )}
    </div>
  );
}

function MapSummary({ mode }: { mode: RecordsMapMode }) {
  const { deferredModel, pending } = useRecordsMapDataViewModelContext();
  return (
    <dl data-testid="records-map-summary" className="grid grid-cols-[7rem_1fr] gap-x-2 gap-y-1 text-xs">
      {mapSummaryRows(deferredModel, mode, pending).map((row) => (
        <div key={row.id} className="contents" data-testid={`records-map-stat-${row.id}`}>
          <dt className="text-muted-foreground">{row.label}</dt>
          <dd className="font-mono tabular-nums">{row.value}</dd>
        </div>
      ))}
    </dl>
  );
}

function SynctagLegend() {
  return (
    <div className="flex min-h-0 flex-col gap-1.5">
      <span className="text-[11px] text-muted-foreground">Average detections/hour</span>
      <ul aria-label="Synctag detection rate colour legend" className="flex max-h-44 flex-col gap-1 overflow-y-auto text-xs">
        {UNIT_RATE_LEGEND.map((step) => (
          <li key={step.id} className="flex items-center gap-2">
            <span aria-hidden className="h-2.5 w-5 rounded-sm" style={{ backgroundColor: step.color }} />
            <span className="tabular-nums">{step.label}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

function AnimalLegend() {
  const largest = Math.max(...RATE_CIRCLE_LEGEND_STOPS.map(rateCircleRadius));
  const box = Math.max(24, Math.ceil(largest * 2) + 2);
  return (
    <ul aria-label="Animal detection rate circle size legend" className="flex flex-col gap-1 text-xs">
      <li className="text-muted-foreground">0/hour: no circle</li>
      {RATE_CIRCLE_LEGEND_STOPS.map((rate, index) => {
        const radius = rateCircleRadius(rate);
        const text = formatRatePerHour(rate);
        return (
          <li key={rate} className="flex items-center gap-2">
            <span className="flex shrink-0 items-center justify-center" style={{ width: box, height: box }}>
              <span
                aria-hidden
                className="rounded-full border-2 border-[#60a5fa] bg-[#3b82f6]/25"
                style={{ width: radius * 2, height: radius * 2 }}
              />
            </span>
            <span className="tabular-nums">
              {index === RATE_CIRCLE_LEGEND_STOPS.length - 1 ? text.replace("/hour", "+/hour") : text}
            </span>
          </li>
        );
      })}
    </ul>
  );
}

export interface RecordsMapCompanionRailProps {
  mode: RecordsMapMode;
  onModeChange: (mode: RecordsMapMode) => void;
  overview?: ReactNode;
  diagnostics?: ReactNode;
}

export function RecordsMapCompanionRail({ mode, onModeChange, overview, diagnostics }: RecordsMapCompanionRailProps) {
  return (
    <CompanionRailTabs
      testId="records-map-companion-rail"
      overview={overview}
      diagnostics={diagnostics}
      detections={
        <>
        <CollapsibleSection title="Map Controls" collapsible>
          <MapControls mode={mode} onModeChange={onModeChange} />
        </CollapsibleSection>
        <CollapsibleSection title="Map Summary">
          <MapSummary mode={mode} />
        </CollapsibleSection>
        {mode === "synctag_performance" ? (
          <CollapsibleSection title="Synctag Legend" className="shrink-0">
            <div data-testid="records-map-synctag-legend">
              <SynctagLegend />
            </div>
          </CollapsibleSection>
        ) : (
          <CollapsibleSection title="Animal Detection Rate Legend">
            <div data-testid="records-map-animal-detection-legend">
              <AnimalLegend />
            </div>
          </CollapsibleSection>
        )}
        </>
      }
    />
  );
}
