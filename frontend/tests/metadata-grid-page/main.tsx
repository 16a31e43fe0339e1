// Test page: the metadata grid on a fixture sheet, every callback recorded in `window.__gridLog`.
// Query parameters: theme=dark, records=N (generated stations), readOnly=1, empty=1 (no rows at all).
import "./page.css";
import { StrictMode, useCallback, useMemo, useRef, useState } from "react";
import { createRoot } from "react-dom/client";
import { MetadataGrid } from "../../metadata/metadata-grid";
import { buildColumnsModel, buildGridModel } from "../../metadata/grid-model";
import { buildSheetRecords } from "../../metadata/grid-sheet";
import type { MetadataFocusRequest } from "../../metadata/grid-types";
import type { FixtureStation, Update } from "../../metadata/grid-page-fixture";
import type { ExpandedMetadataFile } from "../../metadata/metadata-document";
import { planStationsTablePaste } from "../../metadata/metadata-table-paste";
import { BLANK_STATION, fixtureColumns, fixtureDocument, fixtureFromDocument, fixtureRails, fixtureStations, fixtureVisualRows, generatedStations } from "../../metadata/grid-page-fixture";

declare global {
  interface Window {
    __gridLog: unknown[];
    __gridStations: () => FixtureStation[];
    /** Milliseconds to read the current sheet and build its address plan (for the benchmark). */
    __gridPlanBuildMs: () => number;
  }
}

const params = new URLSearchParams(location.search);
document.documentElement.classList.toggle("dark", params.get("theme") === "dark");
window.__gridLog = [];
const log = (entry: Record<string, unknown>) => window.__gridLog.push(entry);

function initialSheets(): Record<string, FixtureStation[]> {
  const count = Number(params.get("records") ?? "0");
  return { A: count > 0 ? generatedStations(count) : fixtureStations(), B: [{ name: "Dogwood", notes: "", periods: [] }, { name: "Elm", notes: "", periods: [] }] };
}

function Page() {
  const [sheets, setSheets] = useState(initialSheets);
  const [sheet, setSheet] = useState("A");
  const [expanded, setExpanded] = useState<Record<string, boolean>>({});
  // The sheet keeps no longitudes or entered coordinates: the document a table paste made is reused
  // while the sheet is unchanged since.
  const pasted = useRef<{ stations: FixtureStation[]; document: ExpandedMetadataFile } | null>(null);
  const [focusRequest, setFocusRequest] = useState<MetadataFocusRequest | null>(null);
  const stations = sheets[sheet];
  window.__gridStations = () => stations;
  const rows = useMemo(() => (params.get("empty") === "1" ? [] : [...stations, BLANK_STATION]), [stations]);
  const apply: Update = useCallback((change) => setSheets((old) => ({ ...old, [sheet]: change(old[sheet]) })), [sheet]);
  const columns = useMemo(() => {
    const base = fixtureColumns(apply, expanded, rows.length - 1);
    return base.map((column) => ({
      ...column,
      update: (context: Parameters<typeof column.update>[0], text: string) => {
        log({ kind: "update", column: column.id, rowIndex: context.rowIndex, subRowIndex: context.subRowIndex, text });
        column.update(context, text);
      },
    }));
  }, [apply, expanded, rows.length]);
  const isPinned = useCallback((row: FixtureStation) => row === BLANK_STATION, []);
  window.__gridPlanBuildMs = () => {
    const started = performance.now();
    const records = buildSheetRecords({ rows, getVisualRows: fixtureVisualRows, getRecordRails: fixtureRails, isPinnedBottomRow: isPinned });
    buildGridModel(records, buildColumnsModel(columns, "core", {}), "", null, false);
    return performance.now() - started;
  };

  return (
    <div className="flex h-screen flex-col gap-3 bg-background p-4 text-foreground">
      <div className="flex items-center gap-2 text-sm">
        <span className="font-medium">Metadata grid test page</span>
        {["A", "B"].map((key) => (
          <button key={key} type="button" data-testid={`sheet-${key}`} className="rounded border px-2 py-0.5" onClick={() => setSheet(key)}>
            Sheet {key}
          </button>
        ))}
        <button type="button" data-testid="focus-request" className="rounded border px-2 py-0.5" onClick={() => setFocusRequest({ id: Date.now(), target: { rowIndex: 99, columnId: "name" } })}>
          Focus vanished record
        </button>
      </div>
      <MetadataGrid
        rows={rows}
        columns={columns}
        getVisualRows={fixtureVisualRows}
        getRecordRails={fixtureRails}
        tableLabel="stations"
        testId="metadata-grid"
        selectionScopeKey={`sheet-${sheet}`}
        readOnly={params.get("readOnly") === "1"}
        emptyText="No stations yet."
        isPinnedBottomRow={isPinned}
        onGroupSelect={(groupId) => log({ kind: "groupSelect", groupId })}
        onGroupToggle={(id) => {
          log({ kind: "groupToggle", id });
          setExpanded((old) => ({ ...old, [id]: old[id] === false }));
        }}
        onCreateRecord={(context) => {
          log({ kind: "create", group: context.requestedGroupId, rowIndex: context.rowIndex });
          if (context.requestedGroupId === "deployment") {
            apply((list) => list.map((entry, index) => (index === context.rowIndex ? { ...entry, periods: [...entry.periods, { start: "", end: "", positions: [], attachments: [] }] } : entry)));
            return { rowIndex: context.rowIndex, subRowIndex: context.visualRows.length, columnId: "start" };
          }
          return undefined;
        }}
        onDeleteRecord={(context) => {
          log({ kind: "delete", rowIndex: context.rowIndex, confirmed: context.confirmed });
          const name = context.row.name;
          if (context.confirmed) apply((list) => list.filter((_, index) => index !== context.rowIndex));
          return { targetId: `station:${name}`, label: `station ${name}`, focus: { rowIndex: Math.max(0, context.rowIndex - 1), columnId: "name" } };
        }}
        onDeleteRows={(request) => {
          log({ kind: "deleteRows", rows: request.rows.map((row) => row.rowIndex), confirmed: request.confirmed });
          const doomed = new Set(request.rows.map((row) => row.rowIndex));
          if (request.confirmed) apply((list) => list.filter((_, index) => !doomed.has(index)));
          return { targetId: [...doomed].join(","), label: `${doomed.size} stations` };
        }}
        selectedRowsActions={(selected) => [{ id: "mark", label: "Mark", onSelect: () => log({ kind: "rowsAction", rows: selected.map((row) => row.rowIndex) }) }]}
        onCommandPaste={(text, context) => {
          log({ kind: "commandPaste", text: text.slice(0, 200), column: context.column.id, rowIndex: context.rowIndex, multi: context.selectionIsMulti });
          if (text.startsWith("TABLE\t")) return true;
          // A Stations table (a header line with name, latitude, longitude and ident) is taken whole.
          const plan = planStationsTablePaste(pasted.current?.stations === stations ? pasted.current.document : fixtureDocument(stations), text);
          if (!plan) return false;
          log({ kind: "tablePaste", rowCount: plan.rowCount, changed: plan.changed });
          if (plan.changed) {
            const next = fixtureFromDocument(plan.metadata, stations);
            pasted.current = { stations: next, document: plan.metadata };
            apply(() => next);
          }
          return true;
        }}
        focusRequest={focusRequest}
        onFocusRequestHandled={(id) => log({ kind: "focusHandled", id })}
      />
    </div>
  );
}

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Page />
    </StrictMode>,
  );
}
