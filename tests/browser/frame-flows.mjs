// The page's frame as a new user first sees it: the monospaced face of readouts and table cells, the
// theme button right after load, and sorted column headers. Screenshots go to build/test-artifacts.
import { spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { artifacts, assert, buildDir, openPage, runFlows, startServer, tempDir, updateDataset, waitFor } from "./harness.mjs";

/** A data directory whose current project has a Dataset of synthetic logs, so the page reopens it. */
function preparedDataDir() {
  const data = tempDir("frame-data");
  const project = join(tempDir("frame-parent"), "frame-project");
  mkdirSync(project, { recursive: true });
  const synth = spawnSync(join(buildDir, "bin", "corvantiline-synth-logs"), [
    "--out", project, "--files", "3", "--det-rows", "60", "--seed", "11",
  ]);
  if (synth.status !== 0) throw new Error(`synth-logs failed: ${synth.stderr}`);
  updateDataset(data, project);
  return data;
}

async function withFilesTable(browser, options, fn) {
  const data = preparedDataDir();
  const server = await startServer(data);
  const { context, page, record } = await openPage(browser, server.url, options);
  try {
    await page.getByText(/Current project: /).waitFor();
    await page.getByRole("tab", { name: "File Manager" }).click();
    await page.getByTestId("files-table").waitFor();
    await page.getByTestId("file-row").first().waitFor();
    await fn(page, record);
    const uncaught = record.errors.filter((text) => text.startsWith("pageerror"));
    assert(uncaught.length === 0, `uncaught page errors: ${uncaught.join(" | ")}`);
  } finally {
    await context.close();
    await server.stop();
  }
}

const themeIconClass = (page) =>
  page.getByRole("button", { name: "Change theme" }).locator("svg").first().getAttribute("class");

await runFlows({
  "monospace face is the bundled IBM Plex Mono": (browser) =>
    withFilesTable(browser, {}, async (page) => {
      const token = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--font-mono").trim());
      assert(token.startsWith('"IBM Plex Mono"'), `--font-mono starts with the bundled face: ${token}`);
      const family = await page.getByTestId("files-table").evaluate((el) => getComputedStyle(el).fontFamily);
      assert(family.startsWith('"IBM Plex Mono"'), `the Files table asks for IBM Plex Mono: ${family}`);
      await waitFor(
        () => page.evaluate(() => [...document.fonts].some((face) => face.family.replace(/"/g, "") === "IBM Plex Mono" && face.status === "loaded")),
        "IBM Plex Mono loaded from the page's own assets",
      );
      await page.getByTestId("files-table").screenshot({ path: join(artifacts, "frame-files-table-mono.png") });
    }),

  "theme button shows the theme's icon from the start": async (browser) => {
    for (const colorScheme of ["light", "dark"]) {
      await withFilesTable(browser, { colorScheme }, async (page) => {
        const expected = colorScheme === "dark" ? "lucide-moon" : "lucide-sun";
        const before = await themeIconClass(page);
        assert(before?.includes(expected), `${colorScheme}: the untouched theme button shows ${expected}, not ${before}`);
        await page.locator("header").first().screenshot({ path: join(artifacts, `frame-header-${colorScheme}.png`) });
        await page.getByRole("button", { name: "Change theme" }).hover();
        await waitFor(async () => (await themeIconClass(page))?.includes(expected), "same icon once the menu module is loaded");
      });
    }
  },

  "sorted column headers stay on one line": (browser) =>
    withFilesTable(browser, { viewport: { width: 1100, height: 720 } }, async (page) => {
      const header = page.locator('[role="columnheader"][data-column-id="offload_serial_number"]');
      const button = header.getByRole("button");
      const oneLine = await button.evaluate((el) => el.getBoundingClientRect().height);
      await header.click();
      await waitFor(async () => (await header.getAttribute("aria-sort")) === "ascending", "sorted ascending");
      const sortedHeight = await button.evaluate((el) => el.getBoundingClientRect().height);
      await page.getByTestId("files-table-header").screenshot({ path: join(artifacts, "frame-files-header-sorted.png") });
      assert(sortedHeight <= oneLine + 0.5, `the sorted label keeps one line: ${oneLine} px before, ${sortedHeight} px sorted`);
      await header.click();
      await waitFor(async () => (await header.getAttribute("aria-sort")) === "descending", "sorted descending");
      const descending = await button.evaluate((el) => el.getBoundingClientRect().height);
      assert(descending <= oneLine + 0.5, `descending keeps one line too: ${descending} px`);
    }),
});
