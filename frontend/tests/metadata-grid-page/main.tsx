// Test page: the metadata grid on a fixture sheet, every callback recorded in `window.__gridLog`.
// Query parameters: theme=dark, records=N (generated stations), readOnly=1.
import "./page.css";
import { StrictMode, useCallback, useMemo, useState } from "react";
import { createRoot } from "react-dom/client";
import { MetadataGrid } from "../../metadata/metadata-grid";
import type { MetadataFocusRequest } from "../../metadata/grid-types";
import type { FixtureStation, Update } from "./fixture";
import { BLANK_STATION, fixtureColumns, fixtureRails, fixtureStations, fixtureVisualRows, generatedStations } from "./fixture";

declare global {
  interface Window {
    __gridLog: unknown[];
    __gridStations: () => FixtureStation[];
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
  const [focusRequest, setFocusRequest] = useState<MetadataFocusRequest | null>(null);
  const stations = sheets[sheet];
  window.__gridStations = () => stations;
  const rows = useMemo(() => [...stations, BLANK_STATION], [stations]);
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
          log({ kind: "commandPaste", text, column: context.column.id, rowIndex: context.rowIndex, multi: context.selectionIsMulti });
          return text.startsWith("TABLE\t");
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
