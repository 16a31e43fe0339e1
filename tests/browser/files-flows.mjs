// File Manager flows: scanning, membership, Dataset updates, refusals, view settings and tampered
// answers, in Debian's Chromium against `corvantiline --serve`. Screenshots go to build/test-artifacts.
import { spawnSync } from "node:child_process";
import { copyFileSync, mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  artifacts, assert, buildDir, invoke, noUncaughtErrors, openPage, rewriteAnswers, root, runFlows, startServer, tempDir,
  waitFor,
} from "./harness.mjs";

const realLogs = join(root, "..", "shared", "fixtures", "real");
const OLD_FORMAT_EXPORT = "VR2W_109924_20110718_1-vue-export.csv";
// The labels of the back end's update phases in the order it sends them (records are finalized twice).
const UPDATE_PHASES = [
  "Preparing update", "Verifying files", "Preparing Dataset", "Processing records", "Finalizing records",
  "Building summaries", "Finalizing records", "Publishing Dataset", "Opening Dataset", "Refreshing updated Dataset",
];

/** True when every label appears in `order`, in that order (a label may be skipped, none repeated out of turn). */
function followsOrder(labels, order) {
  let at = 0;
  for (const label of labels) {
    while (at < order.length && order[at] !== label) at += 1;
    if (at === order.length) return false;
  }
  return true;
}

/** A project folder: synthetic logs in a subfolder, copies of the real exports and one non-log file. */
function makeProject(name, { files = 4, detRows = 300, real = true } = {}) {
  const project = join(tempDir("parent"), name);
  mkdirSync(join(project, "logs"), { recursive: true });
  const synth = spawnSync(join(buildDir, "bin", "corvantiline-synth-logs"), [
    "--out", join(project, "logs"), "--files", String(files), "--det-rows", String(detRows), "--seed", "7",
  ]);
  if (synth.status !== 0) throw new Error(`synth-logs failed: ${synth.stderr}`);
  if (real) {
    for (const file of readdirSync(realLogs).filter((f) => f.endsWith(".csv"))) copyFileSync(join(realLogs, file), join(project, file));
  }
  writeFileSync(join(project, "notes.txt"), "field notes, not a receiver log\n");
  return project;
}

async function openFolder(page, path) {
  await page.getByTestId("project-switcher").getByRole("button").first().click();
  await page.getByRole("menuitem", { name: "Choose new directory…" }).click();
  const dialog = page.getByTestId("project-folder-dialog");
  await dialog.getByRole("textbox").fill(path);
  await dialog.getByRole("button", { name: "Open" }).click();
}


const toast = (page, title) => page.locator("[data-sonner-toast]").filter({ hasText: title });
const table = (page) => page.getByTestId("files-table");
const rowOf = (page, name) => page.getByTestId("file-row").filter({ has: page.getByTestId("file-name").getByText(name, { exact: true }) });


const kitTooltip = (page) => page.locator('[data-slot="tooltip-content"]');

/**
 * Hovers `target` and answers the text of the kit tooltip that shows; the element carries no native
 * title, and while the tooltip shows it describes the element, unless it only repeats its name.
 */
async function hoverTooltip(page, target) {
  assert(await target.evaluate((el) => el.closest("[title]") === null && el.querySelector("[title]") === null), "no native title");
  await target.hover();
  const tip = kitTooltip(page);
  await tip.waitFor();
  const [id, text] = [await tip.getAttribute("id"), (await tip.innerText()).trim()];
  const described = await target.evaluate((el, popup) => {
    const control = el.matches("input, button, [tabindex]") ? el : el.querySelector("input, button, [tabindex]") ?? el;
    return { by: (control.getAttribute("aria-describedby") ?? "").split(" ").includes(popup), name: control.getAttribute("aria-label") };
  }, id);
  assert(described.by !== (described.name === text), `the tooltip describes its element unless it repeats its name: ${JSON.stringify(described)}`);
  return text;
}

/** Waits until the kit tooltip reads `text`. */
const tooltipReads = (page, text, what) => waitFor(async () => (await kitTooltip(page).count()) === 1 && (await kitTooltip(page).innerText()).trim() === text, what);

/** Records every text an element matching the selector shows, from now on. */
function recordTexts(page, selector) {
  return page.evaluate((sel) => {
    const seen = [];
    window.__recorded ??= {};
    window.__recorded[sel] = seen;
    const note = () => {
      for (const element of document.querySelectorAll(sel)) {
        const text = element.textContent.trim();
        if (text && seen[seen.length - 1] !== text) seen.push(text);
      }
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  }, selector);
}
const recorded = (page, selector) => page.evaluate((sel) => window.__recorded?.[sel] ?? [], selector);

/** A page that starts with files chooses the Data Explorer; the flows work in the File Manager. */
async function showFiles(page) {
  await page.getByText(/Current project: /).waitFor();
  await page.getByRole("tab", { name: "File Manager" }).click();
  await table(page).waitFor();
}

async function scan(page) {
  await page.getByTestId("scan-files-button").first().click();
  await toast(page, "Scan complete").or(toast(page, "Scan completed with a warning")).first().waitFor({ timeout: 60000 });
}

async function updateAndWait(page) {
  await page.getByRole("button", { name: "Update Dataset" }).click();
  await page.getByTestId("sync-progress-dialog").waitFor();
  await page.getByTestId("sync-progress-dialog").waitFor({ state: "detached", timeout: 120000 });
}

async function withServer(fn) {
  const data = tempDir("data");
  const server = await startServer(data);
  try {
    await fn(server, data);
  } finally {
    await server.stop();
  }
}

/** Opens a page on a project and scans it; resolves to the page and its record. */
async function scannedPage(browser, server, project) {
  const opened = await openPage(browser, server.url);
  await openFolder(opened.page, project);
  await opened.page.getByRole("heading", { name: "No files" }).or(table(opened.page)).first().waitFor();
  if ((await table(opened.page).count()) === 0) await scan(opened.page);
  await table(opened.page).waitFor();
  return opened;
}

const flows = {
  async "scan, include, update with progress and missing-file cleanup"(browser) {
    const project = makeProject("Lake Files", { files: 6, detRows: 30000 });
    await withServer(async (server) => {
      const { page, record, context } = await openPage(browser, server.url);
      const streamed = [];
      page.on("request", (request) => {
        if (new URL(request.url()).pathname === "/invoke/stream") streamed.push(request.postDataJSON()?.cmd);
      });
      await page.getByRole("heading", { name: "No project open" }).waitFor();
      await openFolder(page, project);
      await page.getByRole("heading", { name: "No files" }).waitFor();
      await page.screenshot({ path: join(artifacts, "files-never-scanned.png") });

      await recordTexts(page, '[data-testid="scan-files-button"]');
      await recordTexts(page, '[data-testid="header-database-state"]');
      await scan(page);
      const buttonLabels = await recorded(page, '[data-testid="scan-files-button"]');
      const headerLabels = await recorded(page, '[data-testid="header-database-state"]');
      assert(buttonLabels.some((t) => /^(Finding files|Scanning|Saving scan|Finishing scan)/.test(t)), `button progress labels: ${buttonLabels}`);
      assert(headerLabels.some((t) => /^(Finding files|Scanning|Saving scan|Finishing scan)/.test(t)), `header progress labels: ${headerLabels}`);
      const summary = await toast(page, "Scan complete").innerText();
      assert(/\d+ new files?/.test(summary), `scan summary: ${summary}`);

      const listed = await invoke(page, "files_list");
      const rowCount = listed.projection.rows.length;
      assert((await table(page).getAttribute("aria-rowcount")) === String(rowCount), `aria-rowcount ${rowCount}`);
      const synthRow = listed.projection.rows.find((row) => row.path.startsWith("logs/"));
      const serial = synthRow.inspection.receiver_serial;
      assert(serial && (await rowOf(page, synthRow.path.slice(5)).innerText()).includes(serial), `receiver serial ${serial} shown`);
      const oldRow = rowOf(page, OLD_FORMAT_EXPORT);
      const badge = oldRow.getByRole("note");
      const badgeTip = await hoverTooltip(page, badge);
      assert(badgeTip.startsWith("Inspection failed: ") && badgeTip.length > 20, `status detail in the tooltip: ${badgeTip}`);
      assert((await badge.getAttribute("aria-label")) === badgeTip, "the badge is named by its tooltip text");
      await page.screenshot({ path: join(artifacts, "files-status-tooltip.png") });
      assert(await oldRow.getByRole("checkbox").isDisabled(), "the older-format export cannot be included");
      await page.screenshot({ path: join(artifacts, "files-scanned.png") });

      await page.getByRole("checkbox", { name: "Include all shown files in Dataset" }).click();
      const toggleable = listed.projection.rows.filter((row) => row.toggle.can_set_included_true).length;
      await waitFor(async () => (await page.getByTestId("dataset-action-pending_add").count()) === toggleable, "Add badges");
      assert((await table(page).getByText("Included", { exact: true }).count()) === toggleable, "every toggleable row Included");
      assert((await page.getByTestId("files-sync-state").innerText()) === "Pending changes:", "Pending changes:");
      assert((await page.getByTestId("dataset-update-summary-pending_add").innerText()) === `Add ${toggleable}`, "Add count");
      const single = rowOf(page, synthRow.path.slice(5));
      const singleBox = single.getByRole("checkbox");
      assert((await hoverTooltip(page, singleBox)) === "Included in the Dataset.", "the membership tooltip");
      await page.screenshot({ path: join(artifacts, "files-membership-tooltip.png") });
      // A click hides the tooltip; back on the control, it tells the new state.
      await singleBox.click();
      await waitFor(async () => (await singleBox.getAttribute("aria-label")).startsWith("Include "), "excluded");
      assert((await kitTooltip(page).count()) === 0, "the pressed control's tooltip hides");
      await page.getByTestId("files-footer").hover();
      assert((await hoverTooltip(page, singleBox)) === "Excluded from the Dataset.", "the tooltip follows the exclusion");
      // From the keyboard the tooltip stays with the focused control and follows each change.
      await singleBox.focus();
      await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Tab");
      await tooltipReads(page, "Excluded from the Dataset.", "the focused control's tooltip");
      await page.keyboard.press("Space");
      await waitFor(async () => (await singleBox.getAttribute("aria-label")).startsWith("Exclude "), "included again");
      await waitFor(async () => (await kitTooltip(page).count()) === 0 || (await kitTooltip(page).innerText()).trim() === "Included in the Dataset.", "the tooltip follows the inclusion or hides");
      // The box is disabled while its change is pending; once done the focus is back on it.
      await waitFor(async () => singleBox.evaluate((box) => document.activeElement === box && !box.disabled), "the focus stays on the toggled control");
      await page.keyboard.press("Space");
      await waitFor(async () => (await singleBox.getAttribute("aria-label")).startsWith("Include "), "excluded from the keyboard");
      await waitFor(async () => singleBox.evaluate((box) => document.activeElement === box && !box.disabled), "the focus stays for the next key");
      await page.keyboard.press("Space");
      await waitFor(async () => (await singleBox.getAttribute("aria-label")).startsWith("Exclude "), "included again from the keyboard");
      // The sort buttons, the Dataset action badges and the footer show theirs the same way.
      const nameHeader = page.locator('[role="columnheader"][data-column-id="file_name"]').getByRole("button");
      assert((await hoverTooltip(page, nameHeader)) === (await nameHeader.getAttribute("aria-label")), "the sort button's tooltip is its name");
      assert((await hoverTooltip(page, single.getByTestId("dataset-action-pending_add"))) === "Update Dataset will add records from this file to the Dataset.", "the action badge's tooltip");
      assert(/^Release Timestamp \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(await hoverTooltip(page, page.getByTestId("footer-build-version"))), "the footer's tooltip");
      assert((await hoverTooltip(page, page.getByTestId("files-sync-state"))) === "Update Dataset to rebuild records and accept the current file review baseline.", "the update state's explanation");
      assert((await page.getByTestId("files-sync-state").getAttribute("aria-label")) === "Pending changes:", "the update state keeps its name");
      // A menu opening over a shown tooltip closes it.
      await page.getByTestId("files-sync-state").evaluate(() => document.querySelector('[data-testid="project-switcher"] button').click());
      await page.getByRole("menu").waitFor();
      await waitFor(async () => (await kitTooltip(page).count()) === 0, "the tooltip closes under the project menu");
      await page.keyboard.press("Escape");
      await page.getByRole("menu").waitFor({ state: "detached" });

      await recordTexts(page, '[data-testid="sync-progress-status"]');
      await page.getByRole("button", { name: "Update Dataset" }).click();
      const dialog = page.getByTestId("sync-progress-dialog");
      await dialog.waitFor();
      assert((await dialog.getByRole("heading").innerText()).includes("Updating Dataset"), "dialog title");
      assert((await dialog.getByRole("button").count()) === 0, "the dialog has no close button");
      await page.screenshot({ path: join(artifacts, "files-updating.png") });
      await dialog.waitFor({ state: "detached", timeout: 120000 });
      const announced = (await recorded(page, '[data-testid="sync-progress-status"]')).map((t) => t.replace(/^Dataset update status: |\.$/g, ""));
      assert(announced.length >= 3, `phases announced: ${announced}`);
      assert(followsOrder(announced, UPDATE_PHASES), `phases follow the back end's order: ${announced}`);
      await waitFor(async () => (await page.getByTestId("dataset-action-pending_add").count()) === 0, "no Add badges after the update");
      assert((await table(page).getByText("Included", { exact: true }).count()) === toggleable, "rows stay Included");
      const status = await invoke(page, "load_status");
      assert(status.record_count > 0, `records loaded: ${status.record_count}`);
      await page.screenshot({ path: join(artifacts, "files-updated.png") });

      const gone = listed.projection.rows.find((row) => row.path.startsWith("logs/") && row !== synthRow).path;
      rmSync(join(project, gone));
      await scan(page);
      const goneRow = rowOf(page, gone.slice(5));
      await goneRow.getByTestId("file-status-missing").waitFor();
      await goneRow.getByRole("checkbox").click();
      await waitFor(async () => (await goneRow.getByRole("checkbox").getAttribute("aria-label")).startsWith("Include "), "missing file excluded");
      const messages = [];
      page.once("dialog", (box) => {
        messages.push(box.message());
        void box.dismiss();
      });
      const before = streamed.length;
      await page.getByRole("button", { name: "Update Dataset" }).click();
      await waitFor(() => messages.length === 1, "cleanup confirm box");
      assert(messages[0].startsWith(`Update Dataset for missing-file cleanup of 1 file?\n\n${gone}`), `confirm text: ${messages[0]}`);
      await page.waitForTimeout(300);
      assert(streamed.length === before, "declining sends nothing");
      page.once("dialog", (box) => void box.accept());
      await updateAndWait(page);
      const after = await invoke(page, "load_status");
      assert(after.record_count < status.record_count, `cleanup removed records: ${status.record_count} -> ${after.record_count}`);
      noUncaughtErrors(record);
      await context.close();
    });
  },

  async "refusals: a stale review, a file that became a non-log, a running scan"(browser) {
    const project = makeProject("Refusal Lake", { files: 4 });
    await withServer(async (server) => {
      const one = await scannedPage(browser, server, project);
      await one.page.getByRole("checkbox", { name: "Include all shown files in Dataset" }).click();
      await one.page.getByTestId("dataset-update-summary-pending_add").waitFor();
      const two = await openPage(browser, server.url);
      await showFiles(two.page);
      const names = await two.page.getByTestId("file-name").allInnerTexts();
      const first = names.find((n) => n !== OLD_FORMAT_EXPORT && n.includes("_"));
      await rowOf(two.page, first).getByRole("checkbox").click();
      await waitFor(async () => (await rowOf(two.page, first).getByRole("checkbox").getAttribute("aria-label")).startsWith("Include "), "changed from the second page");

      const reads = one.record.invokes.filter((c) => c === "files_list").length;
      await one.page.getByRole("button", { name: "Update Dataset" }).click();
      const failed = toast(one.page, "Update failed");
      await failed.waitFor();
      const text = await failed.innerText();
      assert(text.includes("Files review is stale; refresh the Files view before updating the Dataset."), `stale text: ${text}`);
      await waitFor(() => one.record.invokes.filter((c) => c === "files_list").length > reads, "the view is read again");

      // A log replaced by something else, rescanned elsewhere, then included from the first page.
      await waitFor(async () => (await rowOf(one.page, first).getByRole("checkbox").getAttribute("aria-label")).startsWith("Include "), "first page re-read");
      const target = (await invoke(one.page, "files_list")).projection.rows.find((row) => row.path.endsWith(first));
      writeFileSync(join(project, target.path), "not a receiver log\n");
      await two.page.getByTestId("scan-files-button").click();
      await toast(two.page, "Scan").first().waitFor();
      const targetName = first;
      const box = rowOf(one.page, targetName).getByRole("checkbox");
      await box.click();
      const refused = toast(one.page, "Membership change failed");
      await refused.waitFor();
      const refusal = await refused.innerText();
      assert(refusal.trim().split("\n").length >= 2, `the back end's message: ${refusal}`);
      await one.page.screenshot({ path: join(artifacts, "files-membership-refused.png") });

      // While a scan runs (its stream held back), membership and update wait with their tooltips.
      let release;
      const held = new Promise((resolve) => (release = resolve));
      await one.page.route("**/invoke/stream", async (route) => {
        const response = await route.fetch();
        const body = await response.body();
        await held;
        await route.fulfill({ response, body });
      });
      await one.page.getByTestId("scan-files-button").click();
      await waitFor(async () => (await one.page.getByTestId("scan-files-button").isDisabled()), "scan running");
      const all = one.page.getByRole("checkbox", { name: /shown files/ });
      assert(await all.isDisabled(), "membership disabled while scanning");
      assert((await hoverTooltip(one.page, all.locator(".."))) === "Wait for Scan files to finish.", "membership waiting tooltip");
      const update = one.page.getByTestId("dataset-update-button");
      if ((await update.count()) > 0) {
        assert(await update.isDisabled(), "update disabled while scanning");
        assert((await update.getAttribute("title")) === "Wait for the file scan to finish before updating the Dataset.", "update waiting tooltip");
      }
      await one.page.screenshot({ path: join(artifacts, "files-scan-running.png") });
      release();
      await waitFor(async () => !(await one.page.getByTestId("scan-files-button").isDisabled()), "scan finished");
      noUncaughtErrors(one.record);
      noUncaughtErrors(two.record);
      await one.context.close();
      await two.context.close();
    });
  },

  async "view settings: search, sort, raw columns, widths after a restart"(browser) {
    const project = makeProject("Settings Lake", { files: 5 });
    const data = tempDir("data");
    let server = await startServer(data);
    try {
      const { page, record, context } = await scannedPage(browser, server, project);
      const search = page.getByRole("searchbox", { name: "Search files" });
      await search.fill("zzz-nothing");
      await page.getByText("No files match the current filter.").waitFor();
      assert(await page.getByTestId("files-toolbar").isVisible(), "toolbar stays");
      assert(await page.getByTestId("files-footer").isVisible(), "footer stays");
      await search.press("Escape");
      await table(page).waitFor();
      assert((await search.inputValue()) === "" && (await search.evaluate((el) => el === document.activeElement)), "Escape clears and keeps focus");
      const total = Number(await table(page).getAttribute("aria-rowcount"));
      await search.fill("vr2ar");
      await waitFor(async () => Number(await table(page).getAttribute("aria-rowcount")) < total, "filtered");
      const filtered = Number(await table(page).getAttribute("aria-rowcount"));
      const names = await page.getByTestId("file-name").allInnerTexts();
      assert(names.length === filtered && names.every((n) => n.toLowerCase().includes("vr2ar")), `filter matches: ${names}`);

      const sizeHeader = page.locator('[role="columnheader"][data-column-id="file_size"]');
      const sorts = [];
      for (let i = 0; i < 3; i += 1) {
        await sizeHeader.click();
        sorts.push(await sizeHeader.getAttribute("aria-sort"));
      }
      assert(JSON.stringify(sorts) === JSON.stringify(["ascending", "descending", null]), `aria-sort cycle: ${sorts}`);
      await sizeHeader.click();
      await page.getByRole("radio", { name: "Raw" }).or(page.getByRole("button", { name: "Raw" })).first().click();
      await waitFor(async () => (await page.locator('[role="columnheader"][data-column-id="source_uuid"]').count()) === 1, "raw columns");
      for (const id of ["source_type", "init_time", "offload_original_file", "init_prior_device_time"]) {
        assert((await page.locator(`[role="columnheader"][data-column-id="${id}"]`).count()) === 1, `raw shows ${id}`);
      }
      await page.screenshot({ path: join(artifacts, "files-raw.png") });

      const handle = page.getByRole("separator", { name: "Resize file_name column" });
      const box = await handle.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + 80, box.y + box.height / 2, { steps: 5 });
      await page.mouse.up();
      await page.getByTestId("column-options-button").click();
      const autoSize = page.getByRole("menuitemcheckbox", { name: "Auto-size columns" });
      await waitFor(async () => (await autoSize.getAttribute("aria-checked")) === "false", "auto-size turned off");
      await page.keyboard.press("Escape");
      const width = await page.locator('[role="columnheader"][data-column-id="file_name"]').evaluate((el) => el.getBoundingClientRect().width);
      await page.waitForTimeout(1200);
      noUncaughtErrors(record);
      await context.close();

      await server.stop();
      server = await startServer(data);
      const again = await openPage(browser, server.url);
      await showFiles(again.page);
      const restoredSearch = again.page.getByRole("searchbox", { name: "Search files" });
      assert((await restoredSearch.inputValue()) === "vr2ar", "filter survives a restart");
      const size = again.page.locator('[role="columnheader"][data-column-id="file_size"]');
      assert((await size.getAttribute("aria-sort")) === "ascending", "sort survives a restart");
      assert((await again.page.locator('[role="columnheader"][data-column-id="source_uuid"]').count()) === 0, "display mode starts standard");
      const restoredWidth = await again.page.locator('[role="columnheader"][data-column-id="file_name"]').evaluate((el) => el.getBoundingClientRect().width);
      assert(Math.abs(restoredWidth - width) <= 1, `width survives a restart: ${width} -> ${restoredWidth}`);
      noUncaughtErrors(again.record);
      await again.context.close();
    } finally {
      await server.stop();
    }
  },

  async "repair mode rebuilds the Dataset"(browser) {
    const project = makeProject("Repair Files", { files: 3 });
    await withServer(async (server) => {
      const { page, record, context } = await scannedPage(browser, server, project);
      await page.getByRole("checkbox", { name: "Include all shown files in Dataset" }).click();
      await page.getByTestId("dataset-update-summary-pending_add").waitFor();
      await updateAndWait(page);
      const status = await invoke(page, "project_status");
      await invoke(page, "project_close");
      rmSync(status.records_db_path, { force: true });
      await page.reload();
      await openFolder(page, project);
      await page.getByTestId("records-recovery-dialog").getByRole("button", { name: "Open for repair" }).click();
      await page.getByText("Dataset repair required:").waitFor();
      await page.screenshot({ path: join(artifacts, "files-repair.png") });
      await page.getByRole("button", { name: "Rebuild Dataset" }).click();
      await page.getByTestId("sync-progress-dialog").waitFor({ state: "detached", timeout: 60000 });
      await waitFor(async () => (await invoke(page, "load_status")).record_count > 0, "records rebuilt");
      noUncaughtErrors(record);
      await context.close();
    });
  },

  async "tampered answers, cut streams and odd rows"(browser) {
    const project = makeProject("Tamper Lake", { files: 3, real: false });
    await withServer(async (server) => {
      const { page, record, context } = await scannedPage(browser, server, project);
      /** Rewrites a streamed command's envelope lines; `change` answers the lines to send. */
      const tamperStream = (command, change) =>
        page.route("**/invoke/stream", async (route) => {
          if (route.request().postDataJSON()?.cmd !== command) return route.fallback();
          const response = await route.fetch();
          const lines = (await response.text()).split("\n").filter((line) => line !== "").map((line) => JSON.parse(line));
          await route.fulfill({ response, body: change(lines).map((line) => (typeof line === "string" ? line : JSON.stringify(line))).join("\n") + "\n" });
        });
      const expectToast = async (title, part) => {
        const shown = toast(page, title).last();
        await shown.waitFor();
        const text = await shown.innerText();
        assert(text.includes(part), `${title}: ${text}`);
        await shown.getByRole("button", { name: /close/i }).click().catch(() => {});
      };

      // A scan whose final answer fails its check: unknown outcome, and the view is read again.
      await tamperStream("files_rescan", (lines) => lines.map((l) => (l.type === "result" ? { ...l, payload: { ...l.payload, kind: "mystery" } } : l)));
      let reads = record.invokes.filter((c) => c === "files_list").length;
      await page.getByTestId("scan-files-button").click();
      await expectToast("Scan outcome unknown", "could not validate");
      await waitFor(() => record.invokes.filter((c) => c === "files_list").length > reads, "view re-read after the scan");
      await page.unroute("**/invoke/stream");

      // A scan stream cut before its result.
      await tamperStream("files_rescan", (lines) => lines.filter((l) => l.type !== "result"));
      await page.getByTestId("scan-files-button").click();
      await expectToast("Scan outcome unknown", "refresh to confirm.");
      await page.unroute("**/invoke/stream");

      // A partial scan stays until closed.
      await tamperStream("files_rescan", (lines) => lines.map((l) => (l.type === "result" ? { type: "result", payload: { kind: "partial_scan", code: "partial_scan", message: "internal error: partial_scan: cannot read logs" } } : l)));
      await page.getByTestId("scan-files-button").click();
      const partial = toast(page, "Scan incomplete");
      await partial.waitFor();
      await page.waitForTimeout(6000);
      assert(await partial.isVisible(), "Scan incomplete stays");
      assert((await partial.innerText()).includes("cannot read logs No file changes were published."), "cleaned message");
      await page.unroute("**/invoke/stream");

      // A membership answer that fails its check.
      await rewriteAnswers(page, "files_set_included", (answer) => ({ ...answer, code: "surprise" }));
      await page.getByRole("checkbox", { name: "Include all shown files in Dataset" }).click();
      await expectToast("Membership outcome unknown", "files_set_included: Corvantiline returned a final outcome that the app could not validate.");
      await page.unroute("**/invoke");
      // The back end did apply it: the re-read view shows the files to add.
      await page.getByTestId("dataset-update-summary-pending_add").waitFor();

      // Malformed progress lines are dropped and the update goes on; a tampered final answer is unknown.
      await tamperStream("project_sync_apply", (lines) => [
        { type: "progress", payload: { operation: "project_sync_apply", phase: "warp" } }, { type: "progress", payload: null }, ...lines.slice(0, -1),
        { ...lines[lines.length - 1], payload: { ...lines[lines.length - 1].payload, kind: "mystery" } },
      ]);
      await page.getByRole("button", { name: "Update Dataset" }).click();
      await expectToast("Update outcome unknown", "could not validate");
      await page.getByTestId("sync-progress-dialog").waitFor({ state: "detached" });
      await page.unroute("**/invoke/stream");

      // Rows with odd data render without error.
      const long = `${"très-long-dossier/".repeat(12)}日本語 ${"x".repeat(200)}.csv`;
      await rewriteAnswers(page, "files_list", (answer) => {
        const [model] = answer.projection.rows;
        const odd = [
          { ...model, path: "null-inspection.csv", inspection: null, filesystem_evidence: null },
          { ...model, path: "changed-size.csv", scan_evidence_state: "successful", metadata_highlights: [{ field: "size_bytes", previous: 1536, current: 2048 }] },
          { ...model, path: long, inspection: { ...model.inspection, receiver_serial: "  ", init_device_time: "not a date", offload_battery_remaining_percent: "??%", fathom_csv: { producer: null, records: { EVENT_OFFLOAD: { "Memory Remaining (%)": "", "Device Time (UTC)": "2024-13-40 99:99" } } } } },
        ];
        return { ...answer, projection: { ...answer.projection, rows: [...answer.projection.rows, ...odd] } };
      });
      await page.reload();
      await showFiles(page);
      await rowOf(page, "null-inspection.csv").waitFor();
      const changed = rowOf(page, "changed-size.csv").getByTestId("metadata-change-size_bytes");
      assert((await hoverTooltip(page, changed)) === "Previous: 1.5 KB", "the change highlight's previous value");
      await page.screenshot({ path: join(artifacts, "files-change-tooltip.png") });
      await page.getByRole("button", { name: "Raw" }).click();
      await page.screenshot({ path: join(artifacts, "files-odd-rows.png") });
      await page.unroute("**/invoke");

      // A Files view with an unknown code rolls the project open back with the validation text.
      await invoke(page, "project_close");
      await page.reload();
      await page.getByRole("heading", { name: "No project open" }).waitFor();
      await rewriteAnswers(page, "files_list", (answer) => ({ ...answer, code: "surprise" }));
      await openFolder(page, project);
      const banner = page.getByTestId("project-open-error");
      await banner.waitFor();
      assert((await banner.innerText()).includes("Invalid files_list response"), `banner: ${await banner.innerText()}`);
      assert((await page.getByTestId("project-switcher").innerText()).includes("No current project"), "the open is rolled back");
      await page.screenshot({ path: join(artifacts, "files-open-rolled-back.png") });
      noUncaughtErrors(record);
      await context.close();
    });
  },

  async "the update dialog isolates file paths; a no-op answer without a view reads it again"(browser) {
    // Every log lies in a folder whose name holds a right-to-left override.
    const project = join(tempDir("parent"), "Isolate Lake");
    const folder = join(project, "\u202Egol");
    mkdirSync(folder, { recursive: true });
    const synth = spawnSync(join(buildDir, "bin", "corvantiline-synth-logs"), ["--out", folder, "--files", "6", "--det-rows", "20000", "--seed", "3"]);
    assert(synth.status === 0, `synth-logs failed: ${synth.stderr}`);
    await withServer(async (server) => {
      const { page, record, context } = await scannedPage(browser, server, project);
      await page.getByRole("checkbox", { name: "Include all shown files in Dataset" }).click();
      await page.getByTestId("dataset-update-summary-pending_add").waitFor();

      // The dialog's detail as it changes: the path alone inside the isolate, the count after it.
      await page.evaluate(() => {
        window.__details = [];
        new MutationObserver(() => {
          const detail = document.querySelector('[data-testid="sync-progress-dialog"] [data-testid="progress-detail"]');
          if (detail && window.__details.at(-1) !== detail.innerHTML) window.__details.push(detail.innerHTML);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      const shots = async (theme) => {
        let release;
        const held = new Promise((resolve) => (release = resolve));
        await page.route("**/invoke/stream", async (route) => {
          await held;
          await route.fallback();
        });
        await page.emulateMedia({ colorScheme: theme });
        await page.getByRole("button", { name: "Update Dataset" }).click();
        await page.getByTestId("sync-progress-dialog").waitFor();
        await page.waitForTimeout(400);
        await page.screenshot({ path: join(artifacts, `files-update-dialog-${theme}.png`) });
        // The detail line, cut off when long, shows whole in the kit's tooltip over the dialog.
        const detail = page.getByTestId("sync-progress-dialog").getByTestId("progress-detail");
        const shown = await detail.innerText();
        assert((await hoverTooltip(page, detail)) === shown, `the detail's tooltip: ${shown}`);
        await page.screenshot({ path: join(artifacts, `files-update-dialog-tooltip-${theme}.png`) });
        release();
        await page.unroute("**/invoke/stream");
        await page.getByTestId("sync-progress-dialog").waitFor({ state: "detached", timeout: 120000 });
      };
      await shots("light");
      const details = await page.evaluate(() => window.__details);
      const isolated = details.filter((html) => html.startsWith("<bdi>") && html.includes("\u202E"));
      assert(isolated.length > 0, `a path shown in the dialog: ${JSON.stringify(details)}`);
      for (const html of isolated) {
        assert(/^<bdi>[^<]*\u202Egol\/[^<]*<\/bdi>( · \d+ files? included)?$/.test(html), `the path alone is isolated: ${JSON.stringify(html)}`);
      }
      await page.screenshot({ path: join(artifacts, `files-isolated-paths-light.png`) });
      // A second update (one file taken out) for the dark screenshot.
      const first = page.getByTestId("file-row").first();
      await first.getByRole("checkbox").click();
      await page.getByTestId("dataset-update-summary-pending_remove").waitFor();
      await shots("dark");
      await page.screenshot({ path: join(artifacts, `files-after-update-dark.png`) });
      await page.emulateMedia({ colorScheme: "light" });

      // A no-op answer without a view: the view is read again, and its failure is the warning.
      const noOp = () =>
        page.route("**/invoke/stream", async (route) => {
          if (route.request().postDataJSON()?.cmd !== "project_sync_apply") return route.fallback();
          await route.fulfill({ status: 200, contentType: "application/x-ndjson", body: `${JSON.stringify({ type: "result", payload: { kind: "no_op" } })}\n` });
        });
      await first.getByRole("checkbox").click();
      await page.getByTestId("dataset-update-summary-pending_add").waitFor();
      await noOp();
      let reads = record.invokes.filter((c) => c === "files_list").length;
      await page.getByRole("button", { name: "Update Dataset" }).click();
      await waitFor(() => record.invokes.filter((c) => c === "files_list").length > reads, "the view read again after a no-op");
      await page.getByTestId("sync-progress-dialog").waitFor({ state: "detached" });
      assert((await toast(page, "Dataset unchanged").count()) === 0, "a view read again without failure warns of nothing");
      await rewriteAnswers(page, "files_list", () => ({ kind: "mystery" }));
      reads = record.invokes.filter((c) => c === "files_list").length;
      await page.getByRole("button", { name: "Update Dataset" }).click();
      const unchanged = toast(page, "Dataset unchanged");
      await unchanged.waitFor();
      const text = await unchanged.innerText();
      assert(text.includes("No Dataset changes were needed, but the Files view could not be refreshed. Invalid files_list response"), `no-op warning: ${text}`);
      assert(record.invokes.filter((c) => c === "files_list").length > reads, "the view was asked for");
      await page.unroute("**/invoke");
      await page.unroute("**/invoke/stream");
      noUncaughtErrors(record);
      await context.close();
    });
  },

  async "a thousand files: virtual rows, and the last one reachable"(browser) {
    const project = makeProject("Thousand Lake", { files: 2, real: false });
    await withServer(async (server) => {
      const { page, record, context } = await scannedPage(browser, server, project);
      await rewriteAnswers(page, "files_list", (answer) => {
        const [model] = answer.projection.rows;
        const rows = Array.from({ length: 1000 }, (_, i) => ({ ...model, path: `logs/file-${String(i).padStart(4, "0")}.csv` }));
        return { ...answer, projection: { ...answer.projection, rows } };
      });
      await page.reload();
      await showFiles(page);
      assert((await table(page).getAttribute("aria-rowcount")) === "1000", "1000 rows");
      const budget = async () => {
        const body = page.getByTestId("files-table-body");
        const visible = Math.ceil((await body.evaluate((el) => el.clientHeight)) / 24) + 1;
        const rendered = await page.getByTestId("file-row").count();
        assert(rendered <= visible + 32, `rendered ${rendered} rows for ${visible} visible`);
      };
      await budget();
      await page.getByTestId("files-table-body").evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await rowOf(page, "file-0999.csv").waitFor();
      await budget();
      noUncaughtErrors(record);
      await context.close();
    });
  },
};

await runFlows(flows);
