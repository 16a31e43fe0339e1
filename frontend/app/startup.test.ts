import { beforeEach, describe, expect, it, vi } from "vitest";
import type { StartupDependencies } from "./startup";
import { resetStartupRunState, runStartupSequence } from "./startup";
import { DEFAULT_UI_PREFERENCES } from "./ui-preferences-schema";

function deps(overrides: Partial<StartupDependencies> = {}) {
  const log: string[] = [];
  const record = (entry: string) => async () => void log.push(entry);
  const d: StartupDependencies = {
    loadUiPreferences: async () => (log.push("settings"), { settings: DEFAULT_UI_PREFERENCES, recovery: null }),
    applyUiPreferences: () => void log.push("apply settings"),
    applyPersistedRecordsRange: () => void log.push("apply range"),
    loadProjectHistory: async () => (log.push("history"), { version: 1, current_project: null, recent_projects: [] }),
    openProject: vi.fn(record("open")),
    closeProject: vi.fn(record("close")),
    reportProjectOpenFailure: vi.fn(),
    refreshProject: record("refresh project"),
    refreshRegistry: record("refresh files"),
    refreshLoadStatus: record("refresh load status"),
    getPreferredTab: () => null,
    getRegisteredFileCount: () => 0,
    setActiveTab: vi.fn(),
    warn: vi.fn(),
    ...overrides,
  };
  return { d, log };
}

describe("start-up sequence", () => {
  beforeEach(resetStartupRunState);

  it("without history or settings refreshes everything and derives the tab", async () => {
    const { d, log } = deps({
      loadUiPreferences: async () => Promise.reject(new Error("settings_get failed")),
      loadProjectHistory: async () => Promise.reject(new Error("no history")),
    });
    await runStartupSequence(d);
    expect(log).toEqual(["refresh project", "refresh files", "refresh load status"]);
    expect(d.warn).toHaveBeenCalledWith("Failed to load application settings", expect.any(Error));
    expect(d.warn).toHaveBeenCalledWith("Failed to load project history", expect.any(Error));
    expect(d.setActiveTab).toHaveBeenCalledWith("files", { userInitiated: false });
  });

  it("applies settings before reopening and the saved range after it; a saved tab becomes preferred", async () => {
    const recovery = { kind: "io_error", reason: "denied" } as const;
    const { d, log } = deps({
      loadUiPreferences: async () => ({ settings: { ...DEFAULT_UI_PREFERENCES, active_tab: "metadata" }, recovery }),
      loadProjectHistory: async () => ({ version: 1, current_project: "/lake", recent_projects: ["/lake"] }),
    });
    await runStartupSequence(d);
    expect(log).toEqual(["apply settings", "open", "apply range"]);
    expect(d.openProject).toHaveBeenCalledWith("/lake");
    expect(d.warn).toHaveBeenCalledWith("Application settings were recovered", recovery);
    expect(d.setActiveTab).toHaveBeenCalledWith("metadata", { userInitiated: true });
  });

  it("a reopened project with files selects the Data Explorer without preferring it", async () => {
    const { d } = deps({ getRegisteredFileCount: () => 4 });
    await runStartupSequence(d);
    expect(d.setActiveTab).toHaveBeenCalledWith("records", { userInitiated: false });
  });

  it("a tab chosen by the user during start-up is left alone", async () => {
    const { d } = deps({ getPreferredTab: () => "metadata" });
    await runStartupSequence(d);
    expect(d.setActiveTab).not.toHaveBeenCalled();
  });

  it.each([
    ["the close succeeds", async () => {}, ["open", "close"]],
    ["the close fails too", async () => Promise.reject(new Error("close failed")), ["open", "close", "refresh project", "refresh files", "refresh load status"]],
  ])("a failed reopen is reported in the banner when %s", async (_name, closeProject, expected) => {
    const openError = new Error("project_open: gone");
    const { d, log } = deps({
      loadProjectHistory: async () => ({ version: 1, current_project: "/gone", recent_projects: [] }),
      openProject: async () => (log.push("open"), Promise.reject(openError)),
      closeProject: async () => (log.push("close"), closeProject()),
    });
    await runStartupSequence(d);
    expect(log.filter((e) => e !== "settings" && !e.startsWith("apply"))).toEqual(expected);
    expect(d.warn).toHaveBeenCalledWith("Failed to reopen current project", openError);
    expect(d.reportProjectOpenFailure).toHaveBeenCalledWith(openError, "/gone");
  });

  it("runs once: a second caller joins the run in flight, a later one does nothing", async () => {
    const first = deps();
    const second = deps();
    const a = runStartupSequence(first.d);
    expect(runStartupSequence(second.d)).toBe(a);
    await a;
    await runStartupSequence(second.d);
    expect(second.log).toEqual([]);
  });

  it("a failed run may be started again", async () => {
    const { d } = deps({ getPreferredTab: () => { throw new Error("store gone"); } });
    await expect(runStartupSequence(d)).rejects.toThrow("store gone");
    const retry = deps();
    await runStartupSequence(retry.d);
    expect(retry.d.setActiveTab).toHaveBeenCalled();
  });
});
