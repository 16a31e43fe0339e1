// Metadata tab benchmark in Node: a draft of 5,000 stations with two deployment periods of three
// attachments and one position each. Per edit (a station name typed into its cell, as the tab's
// editDraft does it): the scoped copy, validation, the Stations columns, the sheet rows with every
// record's visual rows and rails, and the cells of the first 40 records (what the grid renders around
// the viewport). The whole-document copy that edits made before is timed once for comparison.
// Printed, never judged. Baseline before edits shared unchanged records: p50 566 ms, p95 755 ms per
// edit, of which the whole-document copy 312 ms; validation alone 102 ms.
import { createHostColumns } from "../../frontend/metadata/metadata-columns";
import type { ExpandedMetadataFile } from "../../frontend/metadata/metadata-document";
import { cloneDocument } from "../../frontend/metadata/metadata-draft-store";
import { copyForEdit, rowScope } from "../../frontend/metadata/metadata-edit-scope";
import { updateHostCell } from "../../frontend/metadata/metadata-edits";
import { boundHost, boundSheetRows, buildHostVisualRows, buildSheetRows, defaultMetadataViewState, hostRecordRails } from "../../frontend/metadata/metadata-model";
import { buildDeviceSerialSuggestions } from "../../frontend/metadata/metadata-summaries";
import { validateMetadataDraft } from "../../frontend/metadata/metadata-validation";

const STATIONS = Number(process.env.STATIONS ?? 5000);
const RUNS = Number(process.env.RUNS ?? 30);

function documentOf(stations: number): ExpandedMetadataFile {
  const time = (day: number) => new Date(Date.UTC(2023, 0, 1 + day)).toISOString().replace(".000Z", "Z");
  const document: ExpandedMetadataFile = { schema_version: 1, animals: [], stations: [], devices: [], updated_at: null };
  for (let s = 0; s < stations; s += 1) {
    document.stations.push({
      name: `Station ${s}`,
      deployments: [0, 1].map((d) => ({
        start_time: time(d * 200),
        end_time: time(d * 200 + 150),
        _source: { start_time: time(d * 200) },
        positions: [{ start_time: null, end_time: null, latitude: 45 + s / 1e4, longitude: -63 - s / 1e4, depth: 12, _source: { latitude: `${45 + s / 1e4}` } }],
        device_attachments: [0, 1, 2].map((a) => ({ device_serial: `S${s}-${a}`, start_time: null, end_time: null, height: 1.5 })),
      })),
    });
    for (let a = 0; a < 3; a += 1) {
      document.devices.push({ serial_number: `S${s}-${a}`, model: "VR2W", notes: null, transmitter_ids: [{ transmitter_id: `A69-1601-${s * 3 + a}` }] });
    }
  }
  return document;
}

const percentile = (values: number[], p: number) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
};
const line = (name: string, values: number[]) =>
  console.log(`  ${name.padEnd(44)} p50 ${percentile(values, 50).toFixed(1).padStart(8)} ms   p95 ${percentile(values, 95).toFixed(1).padStart(8)} ms   (n=${values.length})`);

const view = defaultMetadataViewState();
const toggles = view.hostToggles.stations;

function recompute(document: ExpandedMetadataFile) {
  const issues = validateMetadataDraft(document, []);
  const columns = createHostColumns({
    document,
    kind: "station",
    toggles,
    issues,
    serialSuggestions: () => buildDeviceSerialSuggestions(document),
    editDraft: () => {},
    goToDevice: () => {},
    timeDisplay: view.timeDisplay,
  });
  const rows = boundSheetRows(document, "stations");
  let cells = 0;
  rows.forEach((row, rowIndex) => {
    const host = row.isDraft ? null : boundHost(row);
    const visualRows = buildHostVisualRows(host, toggles);
    hostRecordRails("stations", row.index, visualRows);
    if (rowIndex >= 40) return;
    visualRows.forEach((visualRow, subRowIndex) => {
      const context = { row, rowIndex, visualRow, visualRows, subRowIndex };
      for (const column of columns) {
        if (column.isPresent && !column.isPresent(context)) continue;
        column.value(context);
        column.issues?.(context);
        column.rowSpan?.(context);
        cells += 1;
      }
    });
  });
  return cells;
}

let document = documentOf(STATIONS);
const payload = JSON.stringify(document).length;
console.log(`Metadata draft: ${STATIONS.toLocaleString("en")} stations, ${(STATIONS * 2).toLocaleString("en")} deployment periods, ${(STATIONS * 6).toLocaleString("en")} attachments, ${document.devices.length.toLocaleString("en")} devices`);
console.log(`  autosave payload (metadata_set document)    ${(payload / 1024 / 1024).toFixed(2)} MiB (${payload.toLocaleString("en")} bytes)`);
recompute(document);

const edit: number[] = [];
const validation: number[] = [];
const copy: number[] = [];
const wholeCopy: number[] = [];
for (let run = 0; run < RUNS; run += 1) {
  const index = (run * 997) % STATIONS;
  const row = buildSheetRows(document, "stations")[index];
  const visualRows = buildHostVisualRows(document.stations[index], toggles);
  const context = { row, rowIndex: index, visualRow: visualRows[0], visualRows, subRowIndex: 0 };
  const started = performance.now();
  const next = copyForEdit(document, rowScope(row));
  const copied = performance.now();
  updateHostCell(next, context, "host:name", `Renamed ${run}`);
  recompute(next);
  edit.push(performance.now() - started);
  copy.push(copied - started);
  const validated = performance.now();
  validateMetadataDraft(next, []);
  validation.push(performance.now() - validated);
  document = next;
}
for (let run = 0; run < 5; run += 1) {
  const before = performance.now();
  cloneDocument(document);
  wholeCopy.push(performance.now() - before);
}
line("edit to updated grid (copy, checks, columns, rows)", edit);
line("  of which the copy of the changed station", copy);
line("whole-document copy (before, for comparison)", wholeCopy);
line("validation alone", validation);
