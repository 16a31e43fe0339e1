// The media-campaign mode in the window under Xvfb: the page opens the request's project and
// finishes with its result; the window is 1440 x 870 and the back end's files live in "app-data".

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { app, generatedProject, removeAll, tempDir } from "./support.mjs";

test("a valid request yields app-data, the 1440 x 870 window and result.json", async () => {
  const project = generatedProject(2, 100);
  const folder = tempDir("campaign");
  const request = {
    schemaVersion: 1,
    runId: "shell-run-1",
    expectedApp: { version: "0.8.7", bundleIdentifier: "com.corvantiline", platform: "macos" },
    projectPath: project,
    recipe: { id: "hero-overview", sha256: "a".repeat(64) },
    cuePlan: { setup: [], cues: [], visibleDurationMs: 0 },
    cueLatenessToleranceMs: 250,
    initialState: {},
  };
  writeFileSync(join(folder, "request.json"), JSON.stringify(request));
  const child = spawn(app, ["--media-campaign", join(folder, "request.json")], { stdio: "ignore" });
  try {
    const resultPath = join(folder, "result.json");
    for (let i = 0; i < 300 && !existsSync(resultPath); i += 1) await new Promise((r) => setTimeout(r, 100));
    const result = JSON.parse(readFileSync(resultPath, "utf8"));
    assert.equal(result.runId, "shell-run-1");
    assert.equal(result.recipeId, "hero-overview");
    assert.equal(result.recipeSha256, "a".repeat(64));
    assert.equal(result.status, "passed");
    assert.equal(result.projectStatus.project_path, project);
    assert.deepEqual(result.window, { innerWidth: 1440, innerHeight: 870 });
    assert.ok(existsSync(join(folder, "app-data", "project-history.json")) || existsSync(join(folder, "app-data", "logs")));
    assert.ok(readFileSync(resultPath, "utf8").endsWith("}\n"));
  } finally {
    child.kill("SIGTERM");
    removeAll(project, folder);
  }
});
