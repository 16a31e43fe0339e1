// The records map's view model as React state: the radius input, the debounced `records_map` query,
// the last display kept while a new answer is awaited, and the 450 ms hold-back of emptier answers.
import type { ReactNode } from "react";
import { createContext, useContext, useDeferredValue, useEffect, useMemo, useState } from "react";
import { useRecordsMapQuery } from "./records-query-hooks";
import type { MapDisplay, RecordsMapMode, RecordsMapModel } from "./records-map-model";
import type { TransmitterScope } from "./records-query-schemas";
import {
  DEFAULT_NEIGHBOR_RADIUS, EMPTIER_ANSWER_HOLD_MS, EMPTY_RECORDS_MAP_MODEL, MAP_ARGS_DEBOUNCE_MS, answerMatchesArgs,
  candidateModel, commitNeighborRadius, holdsBackCandidate, recordsMapArgs, sameMapArgs,
} from "./records-map-model";
import { useDebouncedQueryArgs } from "./use-debounced-query-args";

export interface RecordsMapData {
  deferredModel: RecordsMapModel;
  pending: boolean;
  retainedWhileUpdating: boolean;
  error: Error | null;
}

export interface RecordsMapControls {
  neighborDistanceInput: string;
  onNeighborDistanceInputChange: (text: string) => void;
  onNeighborDistanceInputCommit: () => void;
}

interface ViewModelInput {
  mode: RecordsMapMode;
  rangeStartMicros: number;
  rangeEndMicros: number;
  transmitterScope: TransmitterScope;
  enabled: boolean;
}

export function useRecordsMapViewModel(input: ViewModelInput): { data: RecordsMapData; controls: RecordsMapControls } {
  const { mode, rangeStartMicros, rangeEndMicros, transmitterScope, enabled } = input;
  const [radiusText, setRadiusText] = useState(String(DEFAULT_NEIGHBOR_RADIUS));
  const [radius, setRadius] = useState(DEFAULT_NEIGHBOR_RADIUS);
  const immediate = useMemo(
    () => recordsMapArgs(enabled, rangeStartMicros, rangeEndMicros, mode, transmitterScope, radius),
    [enabled, rangeStartMicros, rangeEndMicros, mode, transmitterScope, radius],
  );
  const settledArgs = useDebouncedQueryArgs(immediate, MAP_ARGS_DEBOUNCE_MS);
  const debounced = settledArgs.args ?? null;
  const query = useRecordsMapQuery(debounced, { enabled: debounced !== null });

  const settled = !settledArgs.pending && sameMapArgs(immediate, debounced);
  const pending = enabled && (query.isFetching || (immediate !== null && !settled));
  const answer = query.data as RecordsMapModel | undefined;
  const fresh =
    answer !== undefined && !query.isStale && settled && immediate !== null && answerMatchesArgs(answer, immediate)
      ? answer
      : null;
  const error = enabled ? query.error : null;

  // The last display is what was last shown; a fresh answer becomes it once it is shown.
  const [lastDisplay, setLastDisplay] = useState<MapDisplay | null>(null);
  const candidate = candidateModel({ enabled, pending, fresh, immediate, lastDisplay });
  const holding = holdsBackCandidate({ error: error !== null, candidate, immediate, lastDisplay });
  const [released, setReleased] = useState<RecordsMapModel | null>(null);
  useEffect(() => {
    if (!holding) return;
    const timer = window.setTimeout(() => setReleased(candidate), EMPTIER_ANSWER_HOLD_MS);
    return () => window.clearTimeout(timer);
  }, [holding, candidate]);
  const heldBack = holding && released !== candidate;
  // A failed query leaves the last shown model drawn under its message.
  const shown = (heldBack || error !== null) && lastDisplay ? lastDisplay.model : candidate;
  if (fresh && !heldBack && immediate && lastDisplay?.model !== fresh) setLastDisplay({ args: immediate, model: fresh });

  const retainedWhileUpdating =
    (pending && fresh === null && shown !== EMPTY_RECORDS_MAP_MODEL && shown === lastDisplay?.model) || heldBack;
  const deferred = useDeferredValue(shown);
  const deferredModel = shown === EMPTY_RECORDS_MAP_MODEL ? shown : deferred;

  const controls = useMemo<RecordsMapControls>(
    () => ({
      neighborDistanceInput: radiusText,
      onNeighborDistanceInputChange: setRadiusText,
      onNeighborDistanceInputCommit: () => {
        const next = commitNeighborRadius(radiusText, radius);
        setRadius(next);
        setRadiusText(String(next));
      },
    }),
    [radiusText, radius],
  );
  const data = useMemo(
    () => ({ deferredModel, pending, retainedWhileUpdating, error }),
    [deferredModel, pending, retainedWhileUpdating, error],
  );
  return { data, controls };
}

const DataContext = createContext<RecordsMapData | null>(null);
const ControlsContext = createContext<RecordsMapControls | null>(null);

export function RecordsMapViewModelProvider({ children, ...input }: ViewModelInput & { children: ReactNode }) {
  const { data, controls } = useRecordsMapViewModel(input);
  return (
    <DataContext.Provider value={data}>
      <ControlsContext.Provider value={controls}>{children}</ControlsContext.Provider>
    </DataContext.Provider>
  );
}

export function useRecordsMapDataViewModelContext(): RecordsMapData {
  const value = useContext(DataContext);
  if (!value) throw new Error("useRecordsMapDataViewModelContext must be used inside RecordsMapViewModelProvider");
  return value;
}

export function useRecordsMapControlsViewModelContext(): RecordsMapControls {
  const value = useContext(ControlsContext);
  if (!value) throw new Error("useRecordsMapControlsViewModelContext must be used inside RecordsMapViewModelProvider");
  return value;
}
