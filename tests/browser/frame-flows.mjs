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

  "header labels are sized for two lines in the table's font, and sorting keeps them whole": (browser) =>
    withFilesTable(browser, { viewport: { width: 1100, height: 720 } }, async (page) => {
      // The width a label on one line would need, measured as auto-size measures (the table's font,
      // at least medium weight), with the header's room for padding, border and sort arrow.
      const sizes = await page.evaluate(() => {
        const table = document.querySelector("[data-testid=files-table]");
        const style = getComputedStyle(table);
        const context = document.createElement("canvas").getContext("2d");
        context.font = `${style.fontStyle} 500 ${style.fontSize} ${style.fontFamily}`;
        const measure = (text) => Math.ceil(context.measureText(text).width) + 24;
        return Object.fromEntries(["firmware_version", "memory_remaining"].map((id) => {
          const header = document.querySelector(`[role="columnheader"][data-column-id="${id}"]`);
          const label = header.querySelector("button").textContent;
          const words = label.split(" ");
          return [id, { label, width: header.getBoundingClientRect().width, oneLine: measure(label) + 16 + 6 + 14, widestWord: Math.max(...words.map(measure)) }];
        }));
      });
      for (const [id, size] of Object.entries(sizes)) {
        assert(size.width < size.oneLine && size.width >= size.widestWord, `${id} "${size.label}" sized for two lines: ${JSON.stringify(size)}`);
      }
      // Its cells are narrower than its label: the wider word sets the width (at least the minimum, 120).
      const firmware = sizes.firmware_version;
      assert(Math.round(firmware.width) === Math.max(120, firmware.widestWord + 16 + 6 + 14), `"Firmware Version" is as wide as "Firmware": ${JSON.stringify(firmware)}`);
      const header = page.locator('[role="columnheader"][data-column-id="memory_remaining"]');
      const button = header.getByRole("button");
      const whole = () => button.evaluate((el) => el.scrollHeight <= el.clientHeight + 1 && el.getBoundingClientRect().height <= 2 * parseFloat(getComputedStyle(el).lineHeight) + 1);
      assert(await whole(), "the label shows whole on at most two lines");
      await header.click();
      await waitFor(async () => (await header.getAttribute("aria-sort")) === "ascending", "sorted ascending");
      await page.getByTestId("files-table-header").screenshot({ path: join(artifacts, "frame-files-header-sorted.png") });
      assert(await whole(), "the semibold sorted label still shows whole");
      await header.click();
      await waitFor(async () => (await header.getAttribute("aria-sort")) === "descending", "sorted descending");
      assert(await whole(), "descending too");
      // The toolbar's Display toggle: a 32-pixel row holding an outlined small group whose items touch.
      const display = await page.getByTestId("files-toolbar").evaluate((toolbar) => {
        const group = toolbar.querySelector('[data-slot="toggle-group"]');
        const items = [...group.querySelectorAll('[data-slot="toggle-group-item"]')].map((item) => item.getBoundingClientRect());
        return {
          row: group.parentElement.getBoundingClientRect().height, variant: group.dataset.variant, size: group.dataset.size,
          heights: items.map((r) => r.height), gaps: items.slice(1).map((r, i) => r.left - items[i].right),
        };
      });
      assert(display.row === 32 && display.variant === "outline" && display.size === "sm", `Display toggle: ${JSON.stringify(display)}`);
      assert(display.heights.every((h) => h <= 32) && display.gaps.every((g) => Math.abs(g) < 0.5), `its items touch: ${JSON.stringify(display)}`);
    }),

  "the page shell preloads the shared modules": async (browser) => {
    const server = await startServer(tempDir("frame-shell"));
    const { context, page } = await openPage(browser, server.url);
    try {
      await page.getByText("No current project").waitFor();
      const shell = await page.evaluate(async () => (await fetch("/")).text());
      const tags = [...shell.matchAll(/<(script|link)\b[^>]*>/g)].map((m) => m[0]);
      const preloads = tags.filter((tag) => tag.includes('rel="modulepreload"'));
      const names = preloads.map((tag) => /href="\/assets\/([a-z-]+)-[A-Za-z0-9_-]{8}\.js"/.exec(tag)?.[1]);
      assert(JSON.stringify(names) === JSON.stringify(["jsx-runtime", "react", "react-dom", "lucide", "base-ui"]), `preloads: ${names}`);
      assert(preloads.every((tag) => / crossorigin[ >]/.test(tag)), `every preload is crossorigin: ${preloads}`);
      const entry = tags.findIndex((tag) => tag.startsWith("<script") && tag.includes('type="module"'));
      const stylesheet = tags.findIndex((tag) => tag.includes('rel="stylesheet"'));
      const first = tags.indexOf(preloads[0]);
      assert(entry >= 0 && entry < first && tags.indexOf(preloads.at(-1)) < stylesheet, `order: entry, preloads, stylesheet: ${tags}`);
      const fetched = await page.evaluate(() => performance.getEntriesByType("resource").map((e) => new URL(e.name).pathname));
      for (const tag of preloads) {
        const href = /href="([^"]+)"/.exec(tag)[1];
        assert(fetched.includes(href), `${href} was fetched`);
      }
    } finally {
      await context.close();
      await server.stop();
    }
  },
});
