import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createMetadataDraftStore, saveStatusText, tagSheetImportButtonState } from "./metadata-draft-store";
import type { MetadataDraftServices, SaveRequestOptions } from "./metadata-draft-store";

import { devicePreview } from "./metadata-test-fixtures";
import { emptyMetadataDocument } from "./metadata-document";
import type { ExpandedMetadataFile } from "./metadata-document";
import type { MetadataFindDevicesFromLogsResult, MetadataImportTagSheetResult, MetadataResponse } from "./metadata-schemas";
import { deferred } from "../shared/deferred";

const ROOT = "/projects/a";
const named = (...names: string[]): ExpandedMetadataFile => ({ ...emptyMetadataDocument(), stations: names.map((name) => ({ name, deployments: [] })) });
const answer = (metadata: ExpandedMetadataFile, revision?: string): MetadataResponse => ({
  metadata: { ...metadata, updated_at: "2024-01-01T00:00:00Z" },
  source_issues: [],
  ...(revision === undefined ? {} : { revision }),
});

/** A fake metadata_set whose answers the test releases one by one. */
function harness(overrides: Partial<MetadataDraftServices> = {}) {
  const calls: { document: ExpandedMetadataFile; options: SaveRequestOptions; answer: ReturnType<typeof deferred<MetadataResponse>> }[] = [];
  const services: MetadataDraftServices = {
    saveMetadata: vi.fn((document: ExpandedMetadataFile, _root: string | null, options: SaveRequestOptions) => {
      const pending = deferred<MetadataResponse>();
      calls.push({ document, options, answer: pending });
      return pending.promise;
    }),
    fetchMetadata: vi.fn(async () => answer(named("stored elsewhere"), "r-stored")),
    refreshStatus: vi.fn(async () => {}),
    writeMetadataCache: vi.fn(),
    seedMetadataCache: vi.fn(),
    importTagSheetFromPicker: vi.fn(async () => null),
    applyDevicesFromLogs: vi.fn(async () => Promise.reject(new Error("not used"))),
    refetchPreview: vi.fn(async () => undefined),
    confirm: vi.fn(() => true),
    ...overrides,
  };
  const store = createMetadataDraftStore(services);
  store.getState().setProjectRoot(ROOT);
  store.getState().receiveDocument(answer(named(), "r0"), ROOT);
  const status = () => saveStatusText(store.getState());
  const rename = (name: string) =>
    store.getState().editDraft((document) => {
      document.stations = [{ name, deployments: [] }];
    });
  return { store, services, calls, status, rename };
}

const names = (document: ExpandedMetadataFile | null) => document?.stations.map((s) => s.name);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("autosave and the save loop", () => {
  it("sends one save 700 ms after the last of three edits", async () => {
    const { calls, rename, status } = harness();
    rename("a");
    await vi.advanceTimersByTimeAsync(200);
    rename("b");
    await vi.advanceTimersByTimeAsync(200);
    rename("c");
    expect(status()).toBe("Unsaved");
    await vi.advanceTimersByTimeAsync(699);
    expect(calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.map((c) => names(c.document))).toEqual([["c"]]);
    expect(status()).toBe("Saving");
    calls[0].answer.resolve(answer(calls[0].document));
    await vi.advanceTimersByTimeAsync(0);
    expect(status()).toBe("Saved");
  });

  it("an edit during a save keeps Saving and sends the newest draft as soon as the answer arrives", async () => {
    const { store, calls, rename, status, services } = harness();
    rename("a");
    await vi.advanceTimersByTimeAsync(700);
    rename("b");
    expect(status()).toBe("Saving");
    calls[0].answer.resolve(answer(calls[0].document));
    await vi.advanceTimersByTimeAsync(0);
    expect(names(store.getState().draft)).toEqual(["b"]);
    expect(store.getState().savedVersion).toBe(0);
    expect(calls.map((c) => names(c.document))).toEqual([["a"], ["b"]]);
    expect(status()).toBe("Saving");
    calls[1].answer.resolve(answer(calls[1].document));
    await vi.advanceTimersByTimeAsync(0);
    expect(status()).toBe("Saved");
    expect(store.getState().draft?.updated_at).toBe("2024-01-01T00:00:00Z");
    expect(services.writeMetadataCache).toHaveBeenCalledTimes(1);
  });

  it("a failure overtaken by edits is not shown; a failure without edits is shown and retried 700 ms later", async () => {
    const { calls, rename, status } = harness();
    rename("a");
    await vi.advanceTimersByTimeAsync(700);
    rename("b");
    calls[0].answer.reject(new Error("disk full"));
    await vi.advanceTimersByTimeAsync(0);
    expect(status()).toBe("Saving");
    expect(calls.map((c) => names(c.document))).toEqual([["a"], ["b"]]);
    calls[1].answer.reject(new Error("disk full"));
    await vi.advanceTimersByTimeAsync(0);
    expect(status()).toBe("Save failed: disk full");
    await vi.advanceTimersByTimeAsync(699);
    expect(calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.map((c) => names(c.document))).toEqual([["a"], ["b"], ["b"]]);
    calls[2].answer.resolve(answer(calls[2].document));
    await vi.advanceTimersByTimeAsync(0);
    expect(status()).toBe("Saved");
  });

  it("Ctrl+S without edits still saves; closing the project mid-save drops the answer", async () => {
    const { store, calls, services } = harness();
    store.getState().saveMetadataNow();
    expect(calls).toHaveLength(1);
    store.getState().setProjectRoot(null);
    calls[0].answer.resolve(answer(named("late")));
    await vi.advanceTimersByTimeAsync(2_000);
    expect(store.getState().draft).toBeNull();
    expect(services.refreshStatus).not.toHaveBeenCalled();
    expect(calls).toHaveLength(1);
  });

  it("a save's answer keeps the draft's records that it equals, in the draft and in the cached answer alike", async () => {
    const { store, calls, services } = harness();
    store.getState().editDraft((document) => {
      document.stations = [{ name: "kept", deployments: [] }, { name: " trimmed ", deployments: [] }];
    });
    const [kept] = store.getState().draft!.stations;
    await vi.advanceTimersByTimeAsync(700);
    const normalised = named("kept", "trimmed");
    calls[0].answer.resolve(answer(normalised, "r1"));
    await vi.advanceTimersByTimeAsync(0);
    const stations = store.getState().draft!.stations;
    expect(stations[0]).toBe(kept);
    expect(stations[1].name).toBe("trimmed");
    for (const write of [services.seedMetadataCache, services.writeMetadataCache]) {
      expect(vi.mocked(write).mock.calls.at(-1)?.[0].metadata.stations[0]).toBe(kept);
    }
  });

  it("a refetched document never overwrites unsaved edits", async () => {
    const { store, rename } = harness();
    rename("mine");
    store.getState().receiveDocument(answer(named("theirs")), ROOT);
    expect(names(store.getState().draft)).toEqual(["mine"]);
    store.getState().receiveDocument(answer(named("other project")), "/projects/b");
    expect(names(store.getState().draft)).toEqual(["mine"]);
  });

  it("reset writes an empty document as a saved version, only after confirmation", async () => {
    const confirm = vi.fn(() => false);
    const { store, calls, status } = harness({ confirm });
    store.setState({ draft: null });
    await store.getState().resetMetadataFile();
    expect(calls).toHaveLength(0);
    confirm.mockReturnValue(true);
    const done = store.getState().resetMetadataFile();
    expect(status()).toBe("Saving");
    calls[0].answer.resolve(answer(emptyMetadataDocument()));
    expect(await done).toBeNull();
    expect(store.getState()).toMatchObject({ editVersion: 1, savedVersion: 1, resetting: false });
    expect(store.getState().draft?.stations).toEqual([]);
    expect(status()).toBe("Saved");
  });

  it("a failed reset answers its message and leaves no draft, so the failure view stays", async () => {
    const { store, calls, status } = harness({ confirm: () => true });
    store.setState({ draft: null });
    const done = store.getState().resetMetadataFile();
    calls[0].answer.reject(new Error("disk full"));
    expect(await done).toBe("disk full");
    expect(store.getState()).toMatchObject({ draft: null, resetting: false, saveState: "error" });
    expect(status()).toBe("Save failed: disk full");
  });
});

describe("the stored revision", () => {
  const refusal = "metadata_set was refused because the stored metadata changed since it was read; nothing was written.";
  // As the command layer answers it: its kind before the message.
  const stale = () => new Error(`invalid args: ${refusal}`);

  it("each save is sent with the revision of the file the draft was edited from", async () => {
    const { calls, rename } = harness();
    rename("a");
    await vi.advanceTimersByTimeAsync(700);
    rename("b");
    calls[0].answer.resolve(answer(calls[0].document, "r1"));
    await vi.advanceTimersByTimeAsync(0);
    calls[1].answer.resolve(answer(calls[1].document, "r2"));
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.map((c) => c.options.expectedRevision)).toEqual(["r0", "r1"]);
  });

  it("a refused save keeps the edits on screen, is not retried, and a reload takes the stored document", async () => {
    const { store, calls, rename, status, services } = harness();
    rename("mine");
    await vi.advanceTimersByTimeAsync(700);
    rename("mine, more");
    calls[0].answer.reject(stale());
    await vi.advanceTimersByTimeAsync(5_000);
    expect(calls).toHaveLength(1);
    expect(store.getState().conflict).toBe(true);
    expect(status()).toBe(`Save failed: ${refusal}`);
    expect(names(store.getState().draft)).toEqual(["mine, more"]);
    rename("typed after");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(calls).toHaveLength(1);
    expect(store.getState().hasPendingWork()).toBe(true);

    await store.getState().reloadStoredMetadata();
    expect(services.fetchMetadata).toHaveBeenCalledWith(ROOT);
    expect(store.getState()).toMatchObject({ conflict: false, revision: "r-stored" });
    expect(names(store.getState().draft)).toEqual(["stored elsewhere"]);
    expect(status()).toBe("Saved");
    rename("after reload");
    await vi.advanceTimersByTimeAsync(700);
    expect(calls.map((c) => c.options.expectedRevision)).toEqual(["r0", "r-stored"]);
  });
});

describe("when the page goes away", () => {
  it("the newest draft goes out as a keep-alive save edited from the stored revision; nothing goes when all is saved", async () => {
    const { store, calls, rename } = harness();
    store.getState().sendOnTheWayOut();
    expect(calls).toHaveLength(0);
    rename("a");
    store.getState().sendOnTheWayOut();
    expect(calls.map((c) => [names(c.document), c.options])).toEqual([[["a"], { expectedRevision: "r0", keepalive: true }]]);
  });

  it("saving without delay skips the autosave wait", async () => {
    const { store, calls, rename } = harness();
    rename("a");
    store.getState().saveWithoutDelay();
    expect(calls.map((c) => names(c.document))).toEqual([["a"]]);
    await vi.advanceTimersByTimeAsync(700);
    expect(calls).toHaveLength(1);
  });
});

describe("switching or closing the project", () => {
  it("does not wait for an import or an apply when nothing is unsaved", async () => {
    const picker = deferred<MetadataImportTagSheetResult | null>();
    const { store } = harness({ importTagSheetFromPicker: vi.fn(() => picker.promise) });
    void store.getState().importTagSheet(true, "devices");
    let settled = false;
    void store.getState().flushBeforeProjectChange().then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(true);
    picker.resolve(null);
  });

  it("flushes the pending edit and waits for its save", async () => {
    const { store, calls, rename } = harness();
    rename("a");
    const flushed = store.getState().flushBeforeProjectChange();
    expect(calls.map((c) => names(c.document))).toEqual([["a"]]);
    calls[0].answer.resolve(answer(calls[0].document));
    await expect(flushed).resolves.toEqual({ saved: true });
  });

  it("reports a failed save and gives up after the limit", async () => {
    const { store, calls, rename } = harness();
    rename("a");
    const failed = store.getState().flushBeforeProjectChange();
    calls[0].answer.reject(new Error("refused"));
    await expect(failed).resolves.toEqual({ saved: false, message: "Save failed: refused" });
    const slow = store.getState().flushBeforeProjectChange(5_000);
    await vi.advanceTimersByTimeAsync(5_000);
    await expect(slow).resolves.toEqual({ saved: false, message: "The metadata edits could not be saved in time." });
  });
});

describe("tag-sheet import and device-mining apply", () => {
  const importResult = (metadata: ExpandedMetadataFile): MetadataImportTagSheetResult => ({
    ...answer(metadata),
    import: { sheet_name: "Tags", row_count: 40, device_count: 12, created_device_count: 2, transmitter_id_count: 20, added_transmitter_id_count: 3 },
  });

  it("is offered only on Devices with a picker and nothing unsaved", () => {
    const base = { activeView: "devices", canPickTagSheetFile: true, hasDraft: true, hasProjectRoot: true, localVersion: 2, savedVersion: 2, saveState: "idle" as const, tagSheetImporting: false };
    expect(tagSheetImportButtonState(base)).toEqual({ visible: true, disabled: false });
    expect(tagSheetImportButtonState({ ...base, localVersion: 3 })).toEqual({ visible: true, disabled: true });
    expect(tagSheetImportButtonState({ ...base, canPickTagSheetFile: false })).toEqual({ visible: false, disabled: true });
  });

  it("a cancelled picker restores Saved; an answer applies as a new saved version", async () => {
    const picker = deferred<MetadataImportTagSheetResult | null>();
    const { store, status } = harness({ importTagSheetFromPicker: vi.fn(() => picker.promise) });
    const running = store.getState().importTagSheet(true, "devices");
    expect([status(), store.getState().lastMessage]).toEqual(["Importing", "Importing tag sheet"]);
    picker.resolve(null);
    await running;
    expect([status(), store.getState().lastMessage, store.getState().tagSheetImporting]).toEqual(["Saved", null, false]);

    const { store: second, status: secondStatus } = harness({ importTagSheetFromPicker: vi.fn(async () => importResult(named("imported"))) });
    await second.getState().importTagSheet(true, "devices");
    expect([secondStatus(), second.getState().lastMessage, names(second.getState().draft)]).toEqual([
      "Saved",
      "Imported 40 tag sheet rows; 12 devices; 3 new transmitter IDs",
      ["imported"],
    ]);
    expect(second.getState().editVersion).toBe(1);
  });

  it("an import answer that arrives after an edit is refused", async () => {
    const picker = deferred<MetadataImportTagSheetResult | null>();
    const { store, status, rename } = harness({ importTagSheetFromPicker: vi.fn(() => picker.promise) });
    const running = store.getState().importTagSheet(true, "devices");
    rename("typed meanwhile");
    picker.resolve(importResult(named("imported")));
    await running;
    expect(status()).toBe("Import failed: Metadata changed while the tag sheet import was running. Review the current metadata and import again.");
    expect(store.getState().lastMessage).toBe("Tag sheet import canceled");
    expect(names(store.getState().draft)).toEqual(["typed meanwhile"]);
  });

  it("apply refuses unsaved edits, then applies and summarises the preview", async () => {
    const result: MetadataFindDevicesFromLogsResult = {
      ...answer(named("mined")),
      preview: devicePreview({ known_receiver_count: 3, receiver_device_create_count: 3, anonymous_device_create_count: 1 }),
    };
    const applyDevicesFromLogs = vi.fn(async () => result);
    const { store, status, rename, services } = harness({ applyDevicesFromLogs });
    rename("unsaved");
    await store.getState().applyDevicesFromLogs();
    expect(status()).toBe("Import failed: Save metadata before applying receiver-log device changes.");
    expect(applyDevicesFromLogs).not.toHaveBeenCalled();
    store.setState({ savedVersion: store.getState().editVersion, saveState: "idle", findDevicesOpen: true, minimumDetections: 5 });
    await store.getState().applyDevicesFromLogs();
    expect(applyDevicesFromLogs).toHaveBeenCalledWith(ROOT, 5);
    expect(store.getState()).toMatchObject({ lastMessage: "Found 3 receiver serials; 1 anonymous device; 0 conflicts", findDevicesOpen: false, deviceMiningApplying: false });
    expect(status()).toBe("Saved");
    expect(services.refetchPreview).toHaveBeenCalledTimes(1);
  });
});
