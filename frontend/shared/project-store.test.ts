import { describe, expect, it, vi } from "vitest";
import { createLoadStatusStore } from "./load-status-store";
import type { LoadStatusAnswer, ProjectOpenOutcome, ProjectStatus } from "./project-api";
import { parentFolderPath, projectFolderName, stripExtendedPathPrefix } from "./project-paths";
import type { ProjectStoreDependencies } from "./project-store";
import { createProjectStore } from "./project-store";

const statusOf = (path: string | null): ProjectStatus => ({
  project_path: path,
  data_dir: path && `${path}/Corvantiline.project`,
  records_db_path: null,
  accepted_project_revision: null,
  records_db_state: path ? "ready" : "closed",
  records_db_recovery_reason: null,
  dataset_queries_enabled: path !== null,
  repair_mode: false,
});
const opened = (path: string): ProjectOpenOutcome => ({ kind: "opened", status: statusOf(path) });
const recoveryOf = (path: string) =>
  ({
    kind: "records_recovery_required",
    project_path: path,
    data_dir: `${path}/Corvantiline.project`,
    records_db_path: `${path}/Corvantiline.project/records.duckdb`,
    reason: { code: "records_db_missing", message: "The records database is missing." },
  }) as const;

/** A fake back end with one open project; every call is logged by name. */
function harness(overrides: Partial<ProjectStoreDependencies> = {}) {
  const log: string[] = [];
  let current: string | null = null;
  const deps: ProjectStoreDependencies = {
    getProjectStatus: vi.fn(async () => (log.push("project_status"), statusOf(current))),
    getProjectHistory: vi.fn(async () => (log.push("project_history_get"), { version: 1, current_project: current, recent_projects: current ? [current] : [] })),
    openProject: vi.fn(async (path: string, mode: string) => {
      log.push(`project_open ${path} ${mode}`);
      current = path;
      return opened(path);
    }),
    closeProject: vi.fn(async () => (log.push("project_close"), (current = null), statusOf(null))),
    pickProjectDirectory: vi.fn(async () => null),
    canPickProjectDirectory: false,
    refreshAfterProjectOpen: vi.fn(async () => void log.push("refresh open")),
    refreshAfterProjectClose: vi.fn(async () => void log.push("refresh close")),
    warnHistoryLoadError: vi.fn(),
    ...overrides,
  };
  const store = createProjectStore(deps);
  return { store, deps, log, setCurrent: (path: string | null) => (current = path) };
}

describe("ProjectStore", () => {
  it("asks the tabs before switching or closing, and stays when one keeps the project", async () => {
    const confirmProjectChange = vi.fn(async () => false);
    const { store, log } = harness({ confirmProjectChange });
    await store.getState().open("/a");
    expect(confirmProjectChange).not.toHaveBeenCalled();
    log.length = 0;
    await store.getState().open("/b");
    await store.getState().close();
    expect(confirmProjectChange).toHaveBeenCalledTimes(2);
    expect(log).toEqual([]);
    expect(store.getState()).toMatchObject({ root: "/a", opening: false });
    confirmProjectChange.mockResolvedValue(true);
    await store.getState().close();
    expect(store.getState().root).toBeNull();
  });

  it("closes the open project before opening another", async () => {
    const { store, log } = harness();
    await store.getState().open("/a");
    log.length = 0;
    await store.getState().open("/b");
    expect(log.filter((entry) => !entry.startsWith("project_history"))).toEqual([
      "project_close",
      "refresh close",
      "project_open /b normal",
      "refresh open",
    ]);
    expect(store.getState()).toMatchObject({ root: "/b", opening: false, error: null, recentProjects: ["/b"] });
  });

  it("opening the open project again sends no close", async () => {
    const { store, log } = harness();
    await store.getState().open("/a");
    log.length = 0;
    await store.getState().open("/a");
    expect(log).not.toContain("project_close");
  });

  it.each([
    ["the same path adopts the fresh status", "/a", null, "/a"],
    ["another path is another session's lock", "/elsewhere", "project_already_open: another Corvantiline session holds the project lock.", "/elsewhere"],
  ])("project_already_open: %s", async (_name, statusPath, error, root) => {
    const { store, setCurrent } = harness({
      openProject: async () => (setCurrent(statusPath), { kind: "project_already_open", project_path: "/a" }),
    });
    await store.getState().open("/a").catch(() => {});
    expect(store.getState()).toMatchObject({ root, error });
  });

  it("a failed close before an open leaves the state unknown", async () => {
    const { store, deps } = harness();
    await store.getState().open("/a");
    deps.closeProject = vi.fn(async () => Promise.reject(new Error("project_close: lock held")));
    const { store: second } = harness({ ...deps });
    second.setState({ root: "/a" });
    await expect(second.getState().open("/b")).rejects.toThrow("project_close: lock held");
    expect(second.getState()).toMatchObject({ error: "project_close: lock held", failedOpenProjectPath: "/b", statusAfterFailure: "unknown" });
  });

  it("a failed open re-reads the status; a failed read too leaves it unknown", async () => {
    const failing = harness({ openProject: async () => Promise.reject(new Error("")) });
    await failing.store.getState().open("/x").catch(() => {});
    expect(failing.store.getState()).toMatchObject({ error: "Failed to open project.", failedOpenProjectPath: "/x", statusAfterFailure: "closed" });

    const blind = harness({
      openProject: async () => Promise.reject(new Error("project_open: not a folder")),
      getProjectStatus: async () => Promise.reject(new Error("no status")),
    });
    await blind.store.getState().open("/x").catch(() => {});
    expect(blind.store.getState()).toMatchObject({ error: "project_open: not a folder", statusAfterFailure: "unknown" });
  });

  it("a control failure reports its reason", async () => {
    const { store } = harness({
      openProject: async () => ({ kind: "project_control_failure", project_path: "/x", data_dir: "/x/d", reason: { code: "locked", message: "The project is locked." } }),
    });
    await expect(store.getState().open("/x")).rejects.toThrow("The project is locked.");
    expect(store.getState()).toMatchObject({ error: "The project is locked.", statusAfterFailure: "closed", opening: false });
  });

  it.each([
    {
      name: "the roll-back close succeeds: the refresh failure is reported",
      close: async () => statusOf(null),
      closedRefresh: async () => {},
      status: async () => statusOf(null),
      message: "files_list failed",
      state: "closed",
    },
    {
      name: "the closed workspace's refresh fails too",
      close: async () => statusOf(null),
      closedRefresh: async () => Promise.reject(new Error("")),
      status: async () => statusOf(null),
      message: "files_list failed The opened project was closed, but refreshing the closed workspace also failed: Closed workspace refresh failed.",
      state: "closed",
    },
    {
      name: "the roll-back close and the status read fail",
      close: async () => Promise.reject(new Error("close refused")),
      closedRefresh: async () => {},
      status: async () => Promise.reject(new Error("status unreadable")),
      message: "files_list failed Cleanup also failed: close refused. Current project status could not be confirmed: status unreadable",
      state: "unknown",
    },
  ])("a workspace refresh failure after an open rolls back: $name", async ({ close, closedRefresh, status, message, state }) => {
    const { store } = harness({
      refreshAfterProjectOpen: async () => Promise.reject(new Error("files_list failed")),
      refreshAfterProjectClose: closedRefresh,
      closeProject: close,
      getProjectStatus: status,
    });
    await expect(store.getState().open("/a")).rejects.toThrow();
    expect(store.getState()).toMatchObject({ error: message, statusAfterFailure: state, failedOpenProjectPath: "/a" });
  });

  it("records recovery: the dialog's outcome is kept; a failed repair keeps it while no project is open", async () => {
    const { store } = harness({
      openProject: async (path, mode) => (mode === "repair" ? Promise.reject(new Error("")) : recoveryOf(path)),
    });
    await store.getState().open("/r");
    expect(store.getState()).toMatchObject({ opening: false, error: null, pendingRecordsRecovery: recoveryOf("/r") });
    await expect(store.getState().openForRepair()).rejects.toThrow();
    expect(store.getState()).toMatchObject({
      error: "Failed to open project for repair.",
      failedOpenProjectPath: "/r",
      pendingRecordsRecovery: recoveryOf("/r"),
    });
  });

  it("a successful repair open clears the recovery", async () => {
    const { store, log } = harness({
      openProject: async (path, mode) => (log.push(`open ${mode}`), mode === "repair" ? opened(path) : recoveryOf(path)),
    });
    await store.getState().open("/r");
    await store.getState().openForRepair();
    expect(log.filter((e) => e.startsWith("open"))).toEqual(["open normal", "open repair"]);
    expect(store.getState()).toMatchObject({ root: "/r", pendingRecordsRecovery: null, opening: false });
  });

  it("close: a failed close is unknown, a failed refresh after it is known", async () => {
    const refused = harness({ closeProject: async () => Promise.reject(new Error("")) });
    refused.store.setState({ root: "/a" });
    await refused.store.getState().close().catch(() => {});
    expect(refused.store.getState()).toMatchObject({ error: "Failed to close project.", statusAfterFailure: "unknown", failedOpenProjectPath: null });

    const stale = harness({ refreshAfterProjectClose: async () => Promise.reject(new Error("load_status failed")) });
    stale.store.setState({ root: "/a" });
    await stale.store.getState().close().catch(() => {});
    expect(stale.store.getState()).toMatchObject({ error: "load_status failed", statusAfterFailure: "closed", root: null });
  });

  it("an unreadable history during an action is a warning only", async () => {
    const { store, deps } = harness({ getProjectHistory: async () => Promise.reject(new Error("history")) });
    await store.getState().open("/a");
    expect(deps.warnHistoryLoadError).toHaveBeenCalled();
    expect(store.getState().error).toBeNull();
  });
});

describe("path texts", () => {
  it.each([
    ["/data/lake/", "lake", "/data"],
    ["C:\\Projects\\Lake 2", "Lake 2", "C:\\Projects"],
    ["/lake", "lake", ""],
    ["/", "/", ""],
  ])("%s", (path, name, parent) => {
    expect(projectFolderName(path)).toBe(name);
    expect(parentFolderPath(path)).toBe(parent);
  });

  it("drops the extended-length prefix", () => {
    expect(projectFolderName(stripExtendedPathPrefix("\\\\?\\C:\\Data\\Lake"))).toBe("Lake");
    expect(stripExtendedPathPrefix("\\\\?\\C:\\Data")).toBe("C:\\Data");
  });
});

describe("LoadStatusStore", () => {
  const answer = (revision: number): LoadStatusAnswer => ({
    loaded: true, file_count: revision, record_count: 10, estimated_memory_bytes: 0, data_revision: revision,
    sync_status: "current", sync_needed: false, dataset_sync_needed: false, registry_sync_needed: false,
    accepted_project_revision: null, records_build_id: "b", records_db_state: "ready",
    records_db_recovery_reason: null, dataset_queries_enabled: true, last_scan_at: null, last_sync_at: null,
  });

  function deferredReads() {
    const pending: { resolve: (a: LoadStatusAnswer) => void; reject: (e: Error) => void }[] = [];
    const store = createLoadStatusStore(() => new Promise((resolve, reject) => pending.push({ resolve, reject })));
    return { store, pending };
  }

  it("the newest read wins; a stale answer or failure is dropped", async () => {
    const { store, pending } = deferredReads();
    const first = store.getState().refreshStatus();
    const second = store.getState().refreshStatus();
    pending[1].resolve(answer(2));
    await second;
    pending[0].reject(new Error("stale"));
    await expect(first).resolves.toBeUndefined();
    expect(store.getState()).toMatchObject({ dataRevision: 2, recordsBuildId: "b", datasetQueriesEnabled: true });
  });

  it("an invalidation resets at once and makes pending reads stale", async () => {
    const { store, pending } = deferredReads();
    const read = store.getState().refreshStatus();
    store.setState({ loaded: false, recordsDbState: "ready" });
    store.getState().invalidateStatusRequests();
    expect(store.getState()).toMatchObject({ loaded: true, recordsDbState: "closed", dataRevision: 0 });
    pending[0].resolve(answer(5));
    await read;
    expect(store.getState().dataRevision).toBe(0);
  });

  it("the newest read's failure is reported", async () => {
    const { store, pending } = deferredReads();
    const read = store.getState().refreshStatus();
    pending[0].reject(new Error("load_status: unreadable"));
    await expect(read).rejects.toThrow("load_status: unreadable");
  });
});
