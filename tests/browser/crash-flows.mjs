// Shapes that once blanked the whole application: a device attached to hundreds of stations
// without times, and a tab that throws while it renders. The tab shows its error; the frame, the
// other tabs and the project switcher keep working. Screenshots go to build/test-artifacts.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { artifacts, assert, noUncaughtErrors, openPage, runFlows, session, startServer, tempDir } from "./harness.mjs";

/** A data directory whose current project holds `metadata`. */
function dataWithMetadata(metadata) {
  const data = tempDir("crash-data");
  const project = join(tempDir("crash-parent"), "crash-project");
  mkdirSync(project);
  const [saved] = session(data, project, [{ command: "metadata_set", args: { metadata, expected_project_root: project } }]);
  if (!saved?.ok) throw new Error(`metadata_set failed: ${JSON.stringify(saved).slice(0, 300)}`);
  return data;
}

/** 600 stations, each with one deployment attaching the same device, no times anywhere. */
function oneDeviceEverywhere() {
  const stations = Array.from({ length: 600 }, (_, i) => ({
    name: `Station ${i + 1}`,
    deployments: [{ start_time: null, end_time: null, positions: [], device_attachments: [{ device_serial: "S1", start_time: null, end_time: null }] }],
  }));
  return { schema_version: 1, animals: [], stations, devices: [{ serial_number: "S1", model: null, transmitter_ids: [] }], updated_at: null };
}

const EMPTY = { schema_version: 1, animals: [], stations: [], devices: [], updated_at: null };

/** Serves the Metadata tab's module as one whose tab throws on every render. */
async function breakMetadataTab(page) {
  await page.route("**/assets/metadata-tab-*.js", async (route) => {
    const url = new URL(route.request().url());
    if (url.searchParams.has("original")) return route.fallback();
    const original = `./${url.pathname.split("/").pop()}?original`;
    await route.fulfill({
      contentType: "text/javascript; charset=utf-8",
      body: `export * from ${JSON.stringify(original)};\nexport function MetadataTab() { throw new Error("a render failure made on purpose"); }\n`,
    });
  });
}

async function withPage(browser, metadata, options, fn) {
  const server = await startServer(dataWithMetadata(metadata));
  const opened = await openPage(browser, null, options);
  try {
    await fn(opened, server);
  } finally {
    await opened.context.close();
    await server.stop();
  }
}

await runFlows({
  "600 stations naming one device open with their overlap issues shown": (browser) =>
    withPage(browser, oneDeviceEverywhere(), {}, async ({ page, record }, server) => {
      await page.goto(server.url);
      await page.getByText("Current project: ").waitFor({ timeout: 20000 });
      await page.getByRole("tab", { name: "Metadata Composer" }).click();
      // Ten pairs listed and one issue counting the other 179,690.
      await page.getByText("11 validation issues").waitFor({ timeout: 30000 });
      await page.screenshot({ path: join(artifacts, "crash-600-stations.png") });
      noUncaughtErrors(record);
    }),

  "a tab that throws shows its error and leaves the frame working": async (browser) => {
    for (const colorScheme of ["light", "dark"]) {
      await withPage(browser, EMPTY, { colorScheme }, async ({ page, record }, server) => {
        await breakMetadataTab(page);
        await page.goto(server.url);
        await page.getByText("Current project: ").waitFor({ timeout: 20000 });
        await page.getByRole("tab", { name: "Metadata Composer" }).click();
        const shown = page.getByTestId("tab-error");
        await shown.waitFor({ timeout: 20000 });
        const text = await shown.innerText();
        assert(text.includes("The Metadata Composer tab stopped because of an error."), `the panel names the tab: ${text}`);
        assert(text.includes("a render failure made on purpose"), `the panel shows the error: ${text}`);
        await page.screenshot({ path: join(artifacts, `crash-tab-error-${colorScheme}.png`) });

        await page.getByRole("button", { name: "Try again" }).click();
        await shown.waitFor();

        // The other tabs and the project switcher still work.
        await page.getByRole("tab", { name: "File Manager" }).click();
        await page.locator("#files-panel").waitFor({ timeout: 20000 });
        await page.waitForFunction(() => !document.querySelector("#files-panel")?.textContent?.startsWith("Loading"));
        assert((await page.getByTestId("tab-error").count()) === 0, "the File Manager shows its own view");
        await page.getByTestId("project-switcher").getByRole("button").first().click();
        await page.getByRole("menu").waitFor({ timeout: 10000 });
        await page.keyboard.press("Escape");
        await page.getByRole("tab", { name: "Metadata Composer" }).click();
        await shown.waitFor();
        assert(record.errors.some((line) => line.includes("a render failure made on purpose")), "the error reaches the console");
        noUncaughtErrors(record);
      });
    }
  },
});
