import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFilesViewStore } from "../files/files-view-store";
import { useRecordsViewStore } from "../records/records-view-store";
import {
  applyPersistedRecordsRange, applyUiPreferences, buildUiPreferencesDocument, createAutosaveRound,
  createCoalescedSaver, isSettingsSaveAbort, saveUiPreferences,
} from "./ui-preferences";
import type { UiPreferences } from "./ui-preferences-schema";
import { DEFAULT_UI_PREFERENCES, SettingsGetAnswerSchema, UiPreferencesSchema } from "./ui-preferences-schema";
import { useThemeStore } from "../shared/theme";
import { useProjectStore } from "../shared/workspace";

const withRecords = (records: Record<string, unknown>, files: Record<string, unknown> = {}) => ({
  ...DEFAULT_UI_PREFERENCES,
  files: { ...DEFAULT_UI_PREFERENCES.files, ...files },
  records: { ...DEFAULT_UI_PREFERENCES.records, ...records },
});

describe("applying stored preferences", () => {
  it.each([
    ["filename", "file_name"],
    ["receiver_serial", "offload_serial_number"],
    ["status", "status"],
    [null, null],
  ])("sort column %s is applied as %s", (stored, applied) => {
    applyUiPreferences(withRecords({}, { sort_column: stored }));
    expect(useFilesViewStore.getState().sortColumn).toBe(applied);
  });

  it.each([
    ["widths are clamped", { workspace_layout: { left_width: 100, right_width: 1000, left_collapsed: 1, right_collapsed: false } }, { workspaceLayout: { leftWidth: 220, rightWidth: 560, leftCollapsed: true, rightCollapsed: false } }],
    ["widths on the other side", { workspace_layout: { left_width: 1000, right_width: 200 } }, { workspaceLayout: { leftWidth: 380, rightWidth: 300, leftCollapsed: false, rightCollapsed: false } }],
    ["a point-mode boundary off the list", { point_mode_boundary_micros: 450_000_000 }, { pointModeBoundaryMicros: 600_000_000 }],
    ["scale tops snapped to their lists", { density_map_top_rate: 300, density_map_top_distinct_transmitter_ids: 75, density_map_top_distinct_receiver_serials: 75 }, { heatmapScaleTopByMetric: { detection_rate_per_hour: 200, distinct_transmitter_id_count: 75, distinct_receiver_serial_count: 25 } }],
    ["detection_count is not a stored metric", { metric: "detection_count" }, { metric: "detection_rate_per_hour" }],
    ["a distinct metric that misfits the perspective", { perspective: "receiver_station", metric: "distinct_receiver_serial_count" }, { perspective: "receiver_station", metric: "distinct_transmitter_id_count" }],
    ["an unknown perspective", { perspective: "receiver_moon", metric: "distinct_receiver_serial_count" }, { perspective: "receiver_serial", metric: "distinct_transmitter_id_count" }],
    ["an unknown event layer mode", { event_layer_mode: "maybe" }, { eventLayerMode: "on" }],
    ["criteria ids cleaned", { transmitter_id_scope: { mode: "criteria", criteria: { specific_ids: [" A1 ", "A1", "", "B2"] } } }, { transmitterIdScopeMode: "criteria", transmitterIdScopeCriteria: { specificIds: ["A1", "B2"] } }],
    ["criteria of blanks only", { transmitter_id_scope: { mode: "criteria", criteria: { specific_ids: [" ", ""] } } }, { transmitterIdScopeMode: "all_detected", transmitterIdScopeCriteria: { specificIds: [] } }],
  ])("%s", (_name, records, expected) => {
    applyUiPreferences(withRecords(records));
    expect(useRecordsViewStore.getState()).toMatchObject(expected);
  });

  it("survives a document that is not even an object's shape", () => {
    expect(() => applyUiPreferences({ theme: 3, records: null })).not.toThrow();
    expect(useThemeStore.getState().theme).toBe("system");
  });
});

describe("the saved records range", () => {
  const range = (project_root: string | null, end = 5_000_000_000) =>
    withRecords({ selected_range_micros: { start: 1_000_000_000, end, project_root } });

  beforeEach(() => {
    useRecordsViewStore.getState().clearTimeline();
    useProjectStore.setState({ root: "/lake" });
  });

  it("is restored for the open project with its default window and the cursor in the middle", () => {
    applyPersistedRecordsRange(range("/lake"));
    const s = useRecordsViewStore.getState();
    expect([s.rangeStartMicros, s.rangeEndMicros]).toEqual([1_000_000_000, 5_000_000_000]);
    expect(s.windowEndMicros! - s.windowStartMicros!).toBe(2 * 60_000_000);
    expect(s.cursorMicros).toBe(Math.floor((s.windowStartMicros! + s.windowEndMicros!) / 2));
  });

  it.each([
    ["another project's range", range("/other")],
    ["a range shorter than a second", range("/lake", 1_000_999_999)],
  ])("ignores %s", (_name, document) => {
    applyPersistedRecordsRange(document);
    expect(useRecordsViewStore.getState().rangeStartMicros).toBeNull();
  });

  it.each([
    [1_000_000, true],
    [999_999, false],
  ])("a stored span of %i µs makes the settings_get answer valid: %s", (span, valid) => {
    const settings = withRecords({ selected_range_micros: { start: 0, end: span, project_root: "/lake" } });
    expect(SettingsGetAnswerSchema.safeParse({ settings, recovery: null }).success).toBe(valid);
  });

  it.each([
    ["version 2", { ...DEFAULT_UI_PREFERENCES, version: 2 }],
    ["an unknown palette", withRecords({ density_palette: "rainbow" })],
  ])("%s is not a valid document", (_name, settings) => {
    expect(UiPreferencesSchema.safeParse(settings).success).toBe(false);
  });
});

describe("building the document", () => {
  const snapshot = () => ({
    preferredTab: null,
    theme: "system" as const,
    files: { fileColumnWidths: { file_name: 180 }, autoSizeFilesColumns: false, filter: "lake", sortColumn: "file_name" as const, sortDirection: "desc" as const },
    records: {
      ...useRecordsViewStore.getState(),
      rangeStartMicros: 0,
      rangeEndMicros: 2_000_000,
    },
    projectRoot: "/lake",
  });

  it("is a valid document with the range of the open project", () => {
    const document = buildUiPreferencesDocument(snapshot());
    expect(UiPreferencesSchema.safeParse(document).success).toBe(true);
    expect(document.records.selected_range_micros).toEqual({ start: 0, end: 2_000_000, project_root: "/lake" });
    expect(document.files.sort_column).toBe("file_name");
  });

  it("saves no range without a project", () => {
    expect(buildUiPreferencesDocument({ ...snapshot(), projectRoot: null }).records.selected_range_micros).toBeNull();
  });
});

describe("saving", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  /** A back end whose saves stay in flight until released, in order. */
  function slowBackend() {
    const sent: UiPreferences[] = [];
    const releases: (() => void)[] = [];
    const send = (document: UiPreferences) =>
      new Promise<unknown>((resolve) => {
        sent.push(document);
        releases.push(() => resolve(document));
      });
    const save = createCoalescedSaver((document, options) => saveUiPreferences(document, options, send));
    return { sent, releases, save };
  }
  const docWithFilter = (filter: string) => ({ ...DEFAULT_UI_PREFERENCES, files: { ...DEFAULT_UI_PREFERENCES.files, filter } });

  it("five changes within 300 ms send one save 400 ms after the last", async () => {
    const { sent, save } = slowBackend();
    let cancel = () => {};
    for (let i = 0; i < 5; i += 1) {
      cancel();
      cancel = createAutosaveRound(docWithFilter(`f${i}`), save);
      await vi.advanceTimersByTimeAsync(75);
    }
    await vi.advanceTimersByTimeAsync(324);
    expect(sent).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent.map((d) => d.files.filter)).toEqual(["f4"]);
  });

  it("changes made while a save is in flight send exactly one further save, with the newest document", async () => {
    const { sent, releases, save } = slowBackend();
    const first = save(docWithFilter("a"));
    const waiting = [save(docWithFilter("b")), save(docWithFilter("c"))];
    expect(sent).toHaveLength(1);
    releases[0]();
    await first;
    await vi.advanceTimersByTimeAsync(0);
    expect(sent.map((d) => d.files.filter)).toEqual(["a", "c"]);
    releases[1]();
    const saved = await Promise.all(waiting);
    expect(saved.map((d) => d.files.filter)).toEqual(["c", "c"]);
  });

  it("an aborted waiting save is rejected and not sent", async () => {
    const { sent, releases, save } = slowBackend();
    const first = save(docWithFilter("a"));
    const controller = new AbortController();
    const waiting = save(docWithFilter("b"), { signal: controller.signal });
    controller.abort();
    await expect(waiting).rejects.toSatisfy(isSettingsSaveAbort);
    releases[0]();
    await first;
    await vi.advanceTimersByTimeAsync(0);
    expect(sent).toHaveLength(1);
  });

  it("a document that fails its schema is not sent, and the failure is a warning", async () => {
    const send = vi.fn();
    const warn = vi.fn();
    createAutosaveRound({ ...DEFAULT_UI_PREFERENCES, theme: "sepia" } as never, (d, o) => saveUiPreferences(d, o, send), warn);
    await vi.advanceTimersByTimeAsync(400);
    expect(send).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalledWith("Failed to save application settings", expect.anything());
  });

  it("a cancelled round before its timer sends nothing and warns of nothing", async () => {
    const send = vi.fn(async (d: unknown) => d);
    const warn = vi.fn();
    const cancel = createAutosaveRound(DEFAULT_UI_PREFERENCES, (d, o) => saveUiPreferences(d, o, send), warn);
    await vi.advanceTimersByTimeAsync(399);
    cancel();
    await vi.advanceTimersByTimeAsync(1000);
    expect(send).not.toHaveBeenCalled();
    expect(warn).not.toHaveBeenCalled();
  });
});
