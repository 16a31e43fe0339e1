// The media-campaign runner in Chromium against browser mode, with the desktop bridge's test double
// answering the campaign commands: tab, metadata and Data Explorer cues played to `passed` with the
// drawn pointer (the map's radius field found by its label), and a request with an unknown action
// refused before anything runs.
import { join } from "node:path";
import { openDesktopLikePage } from "./bridge-double.mjs";
import { campaignRequest, cuesFrom, makeCampaignProject, metadataCues } from "./campaign-project.mjs";
import { artifacts, assert, openPage, runFlows, startServer, tempDir, waitFor } from "./harness.mjs";

async function played(browser) {
  const data = tempDir("campaign-data");
  const project = makeCampaignProject(data);
  const server = await startServer(data);
  try {
    const cues = cuesFrom([
      [{ action: "open-tab", name: "File Manager" }, 1500],
      [{ action: "wait-for-text", text: "TB-example", timeoutMs: 5000 }, 500],
      [{ action: "pause" }, 400],
      ...metadataCues(),
      [{ action: "wait-for-stable-ui", ms: 200 }, 400],
      [{ action: "open-tab", name: "Data Explorer" }, 1200],
      [{ action: "set-detection-grouping", name: "Receiver station", expectPattern: "by receiver station" }, 2500],
      [{ action: "set-chart-control", label: "Palette", value: "Magma" }, 2500],
      [{ action: "pin-ranked-row", text: "A69" }, 2000],
      [{ action: "show-map" }, 1500],
      [{ action: "set-map-mode", mode: "synctag" }, 800],
      [{ action: "set-map-neighbour-radius", value: 750 }, 1500],
    ], 300);
    const request = campaignRequest(project, {
      setup: [{ stepIndex: 0, action: "wait-for-text", step: { action: "wait-for-text", text: "Data Explorer" } }],
      cues,
      visibleDurationMs: cues.at(-1).scheduledOffsetMs + cues.at(-1).plannedDurationMs,
    });
    const { page, record, context } = await openDesktopLikePage(openPage, browser, server.url, { campaignRequest: request });
    const [result] = await waitFor(
      () => page.evaluate(() => (window.__bridgeDouble.campaignResults.length > 0 ? window.__bridgeDouble.campaignResults : null)),
      "the campaign result",
      60000,
    );
    await page.screenshot({ path: join(artifacts, "campaign-played.png") });
    assert(result.status === "passed", `status ${result.status}: ${JSON.stringify(result.rejection)}`);
    assert(result.runId === request.runId && result.recipeId === "stations-overview", "run and recipe echoed");
    assert(result.cues.length === cues.length && result.cues.every((cue) => cue.status === "passed"), "one passed record per cue");
    assert(result.setup.length === 1 && result.setup[0].status === "passed", "the setup record");
    assert(result.window.innerSize.width === 1440 && result.window.innerSize.height === 870, "window geometry from the bridge");
    assert(result.visibleStartedAtUtc !== null && result.actualVisibleDurationMs >= request.cuePlan.visibleDurationMs, "the cue clock ran");
    assert((await page.locator("[data-media-campaign-cursor]").count()) === 1, "the drawn pointer");
    assert((await page.getByRole("tab", { name: "Data Explorer" }).getAttribute("aria-selected")) === "true", "the last tab cue took");
    // The radius cue found the field by its label and committed its value.
    const radius = page.getByTestId("records-map-neighbor-radius");
    assert((await radius.inputValue()) === "750", `the neighbour radius set by its cue: ${await radius.inputValue()}`);
    assert((await page.locator("label", { hasText: "Neighbour radius" }).innerText()).trim() === "Neighbour radius", "the label holds its text only");
    // The starting state: light theme whatever the request asked.
    assert(!(await page.evaluate(() => document.documentElement.classList.contains("dark"))), "starts in the light theme");
    assert(record.errors.length === 0, `console errors: ${record.errors.join(" | ")}`);
    await context.close();
  } finally {
    await server.stop();
  }
}

async function refused(browser) {
  const data = tempDir("campaign-data");
  const server = await startServer(data);
  try {
    const request = campaignRequest("/nowhere/TB-example", {
      setup: [],
      cues: cuesFrom([[{ action: "fly-to-the-moon" }, 100]]),
      visibleDurationMs: 100,
    });
    const { page, record, context } = await openDesktopLikePage(openPage, browser, server.url, { campaignRequest: request });
    await waitFor(() => record.errors.some((text) => text.startsWith("Media campaign failed")), "the console error", 20000);
    await new Promise((resolve) => setTimeout(resolve, 500));
    const results = await page.evaluate(() => window.__bridgeDouble.campaignResults.length);
    assert(results === 0, "no result is sent");
    assert((await page.locator("[data-media-campaign-cursor]").count()) === 0, "nothing was played");
    await context.close();
  } finally {
    await server.stop();
  }
}

await runFlows({ "campaign plays its cues": played, "campaign with an unknown action": refused });
