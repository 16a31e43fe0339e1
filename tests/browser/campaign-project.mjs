// The campaign's base project: a folder named TB-example of generated receiver logs whose Dataset has
// been applied, with a few stations and devices in its deployment metadata.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { buildDir, root, tempDir, updateDataset } from "./harness.mjs";

export function metadataDocument() {
  const stations = ["North Reef", "Channel Mouth", "East Shoal", "Harbour Gate"].map((name, index) => ({
    name,
    deployments: [
      {
        start_time: "2024-05-01T00:00:00Z",
        end_time: null,
        device_attachments: [{ device_serial: `10000${index + 1}`, start_time: "2024-05-01T00:00:00Z", end_time: null }],
        positions: [{ start_time: "2024-05-01T00:00:00Z", end_time: null, latitude: 44.6 + index / 100, longitude: -63.5 - index / 100 }],
      },
    ],
  }));
  const devices = [1, 2, 3, 4].map((n) => ({ serial_number: `10000${n}`, model: "VR2W", transmitter_ids: [] }));
  return { schema_version: 1, animals: [], stations, devices, updated_at: null };
}

/** Builds TB-example under a fresh parent folder with the data directory's back end; answers its path. */
export function makeCampaignProject(dataDir, { files = 3, detRows = 300 } = {}) {
  const project = join(tempDir("campaign-parent"), "TB-example");
  mkdirSync(project, { recursive: true });
  const synth = spawnSync(join(buildDir, "bin", "corvantiline-synth-logs"), [
    "--out", project, "--files", String(files), "--det-rows", String(detRows), "--seed", "11",
  ]);
  if (synth.status !== 0) throw new Error(`synth-logs failed: ${synth.stderr}`);
  updateDataset(dataDir, project);
  const lines = [
    { command: "project_open", args: { path: project, mode: "normal" } },
    { command: "metadata_set", args: { metadata: metadataDocument(), expected_project_root: project } },
  ];
  const run = spawnSync(join(buildDir, "bin", "corvantiline-core"), ["--data-dir", dataDir, "--session"], {
    input: lines.map((line) => JSON.stringify(line)).join("\n") + "\n",
    encoding: "utf8",
  });
  const answers = run.stdout.split("\n").filter(Boolean).map((line) => JSON.parse(line));
  if (!answers[1]?.ok) throw new Error(`metadata_set failed: ${run.stdout.slice(0, 400)}`);
  return project;
}

/** A request as the shell accepts it, for the recipe `stations-overview`. */
export function campaignRequest(project, cuePlan, overrides = {}) {
  return {
    schemaVersion: 1,
    runId: `run-${process.pid}-${Date.now()}`,
    expectedApp: { version: "0.8.7", bundleIdentifier: "com.corvantiline", platform: "macos" },
    projectPath: project,
    recipe: { id: "stations-overview", sha256: "5".repeat(64) },
    cuePlan,
    cueLatenessToleranceMs: 5000,
    initialState: { appSettings: { theme: "dark" } },
    ...overrides,
  };
}

/** Cues back to back from `startMs`: each entry is [step, plannedDurationMs]. */
export function cuesFrom(entries, startMs = 0) {
  let at = startMs;
  return entries.map(([step, plannedDurationMs], cueIndex) => {
    const cue = { cueIndex, stepIndex: cueIndex + 100, action: step.action, step, scheduledOffsetMs: at, plannedDurationMs };
    at += plannedDurationMs;
    return cue;
  });
}

// The Metadata Composer's grid and its tab drive the metadata cues; until both are part of the page
// only the tab itself is visited.
export const metadataGridBuilt = ["metadata-grid.tsx", "metadata-work-view.tsx"].every((file) =>
  existsSync(join(root, "frontend", "metadata", file)),
);

/** The metadata part of a plan: [step, plannedDurationMs] entries. */
export function metadataCues() {
  if (!metadataGridBuilt) {
    return [
      [{ action: "open-tab", name: "Metadata Composer" }, 2500],
      [{ action: "wait-for-text", text: "Metadata Composer", timeoutMs: 5000 }, 1000],
    ];
  }
  return [
    [{ action: "open-metadata-workbench", name: "Stations" }, 2500],
    [{ action: "search", value: "North" }, 1200],
    [{ action: "sort-column", column: "Name", direction: "descending" }, 1500],
    [{ action: "show-all-columns" }, 1200],
    [{ action: "collapse-group", name: "Deployment Periods" }, 1200],
    [{ action: "open-cell-context-menu", table: "stations", row: 0 }, 1500],
  ];
}

function stationsOverviewCues() {
  return cuesFrom(
    [
      [{ action: "wait-for-stable-ui", ms: 400 }, 800],
      [{ action: "pause" }, 1200],
      ...metadataCues(),
      [{ action: "pause" }, 1500],
      [{ action: "open-tab", name: "File Manager" }, 2000],
      [{ action: "wait-for-text", text: "TB-example", timeoutMs: 5000 }, 800],
      [{ action: "open-tab", name: "Data Explorer" }, 2000],
      [{ action: "pause" }, 1500],
    ],
    500,
  );
}

export function stationsOverviewRequest(project) {
  const cues = stationsOverviewCues();
  const last = cues.at(-1);
  return campaignRequest(project, {
    setup: [{ stepIndex: 0, action: "wait-for-text", step: { action: "wait-for-text", text: "TB-example", timeoutMs: 60000 } }],
    cues,
    visibleDurationMs: last.scheduledOffsetMs + last.plannedDurationMs,
  });
}
