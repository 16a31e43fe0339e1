// Metadata Composer flows in Debian's Chromium against `corvantiline --serve`: typing, autosave,
// table paste, validation marks, reload, devices found in the logs, device merge, an unreadable and an
// unparsed stored file. Screenshots of every state go to build/test-artifacts/browser/metadata-tab.
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { artifacts, assert, buildDir, core, openPage, runFlows, startServer, tempDir, updateDataset, waitFor } from "./harness.mjs";

const shots = join(artifacts, "metadata-tab");
mkdirSync(shots, { recursive: true });

function makeProject(name, { logs = false } = {}) {
  const project = join(tempDir("parent"), name);
  mkdirSync(join(project, "logs"), { recursive: true });
  if (logs) {
    const synth = spawnSync(join(buildDir, "bin", "corvantiline-synth-logs"), ["--out", join(project, "logs"), "--files", "4", "--det-rows", "400", "--seed", "11"]);
    if (synth.status !== 0) throw new Error(`synth-logs failed: ${synth.stderr}`);
  }
  return project;
}

const metadataFile = (project) => join(project, "Corvantiline.project", "expanded-metadata.json");
const readMetadata = (project) => JSON.parse(readFileSync(metadataFile(project), "utf8"));
const status = (page) => page.getByTestId("metadata-save-status");
const cell = (page, key) => page.locator(`[data-metadata-focusable-cell="${key}"]`).first();
const sheetTab = (page, sheet) => page.getByTestId(`metadata-workbench-${sheet}`);

async function openByPath(page, path) {
  await page.getByTestId("project-switcher").getByRole("button").first().click();
  await page.getByRole("menuitem", { name: "Choose new directory…" }).click();
  const dialog = page.getByTestId("project-folder-dialog");
  await dialog.getByRole("textbox").fill(path);
  await dialog.getByRole("button", { name: "Open" }).click();
}

async function showMetadata(page) {
  await page.getByRole("tab", { name: "Metadata Composer" }).click();
}

async function waitStatus(page, text) {
  await waitFor(async () => (await status(page).innerText()) === text, `status ${text}`);
}

/** The text a cell shows, without its editor. */
const cellText = (page, key) => cell(page, key).locator("[data-metadata-cell-value]").innerText();

/** The column index of a column id in the shown columns. */
async function columnIndex(page, columnId) {
  return page.evaluate((id) => {
    const cells = [...document.querySelectorAll(`[data-metadata-column-id="${id}"] [data-metadata-focusable-cell]`)];
    const key = cells[0]?.getAttribute("data-metadata-focusable-cell");
    return key ? Number(key.split(":")[2]) : -1;
  }, columnId);
}

/** A project whose one station has `periods` ([start, attachment serials] each), open in a new data directory. */
function projectWithPeriods(projectName, station, periods) {
  const data = tempDir("data");
  const project = makeProject(projectName);
  core(data, "project_open", { path: project, mode: "normal" });
  const attachment = (serial) => ({ device_serial: serial, start_time: null, end_time: null, height: null });
  const deployments = periods.map(([start, serials]) => ({ start_time: start, end_time: null, positions: [], device_attachments: serials.map(attachment) }));
  writeFileSync(metadataFile(project), JSON.stringify({ schema_version: 1, stations: [{ name: station, deployments }], animals: [], devices: [], updated_at: null }));
  return { data, project };
}

/** A page showing the saved Stations sheet, with the columns of the periods' starts and the attachments' serials. */
async function openStations(browser, server) {
  const { page, record, context } = await openPage(browser, server.url);
  await showMetadata(page);
  await waitFor(() => page.getByTestId("metadata-stations-table").isVisible(), "Stations sheet");
  await waitStatus(page, "Saved");
  return { page, record, context, start: await columnIndex(page, "deployment:start_time"), serial: await columnIndex(page, "attachment:device_serial") };
}

async function typeInto(page, key, text) {
  await cell(page, key).click();
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

/** A paste event carrying the text, dispatched on the focused element, as a browser does for Ctrl+V. */
const paste = (page, text) =>
  page.evaluate((value) => {
    const data = new DataTransfer();
    data.setData("text/plain", value);
    document.activeElement.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);

function noUncaughtErrors(record) {
  const errors = record.errors.filter((text) => text.startsWith("pageerror") || text.includes("Warning:"));
  assert(errors.length === 0, `page errors: ${errors.join(" | ")}`);
}

async function screenshots(page, name) {
  for (const [size, viewport] of [["1440", { width: 1440, height: 870 }], ["1100", { width: 1100, height: 720 }]]) {
    await page.setViewportSize(viewport);
    for (const theme of ["light", "dark"]) {
      await page.evaluate((dark) => document.documentElement.classList.toggle("dark", dark), theme === "dark");
      await page.waitForTimeout(120);
      await page.screenshot({ path: join(shots, `${name}-${size}-${theme}.png`) });
    }
  }
  await page.evaluate(() => document.documentElement.classList.remove("dark"));
  await page.setViewportSize({ width: 1440, height: 870 });
}

const invokes = (record, command) => record.invokes.filter((name) => name === command).length;

const STATIONS_TABLE = [
  "Receiver stations, spring survey",
  "",
  "Name\tLatitude\tLongitude\tIdent\tDepth",
  "Bay A\t45 30 N\t-63.5\tA69-1303-7\t12 m",
  "Bay B\t45.6\t-63.4\t\t",
].join("\n");

await runFlows({
  async "stations: typing, autosave, display, table paste, validation, reload"(browser) {
    const data = tempDir("data");
    const project = makeProject("Metadata Lake");
    const server = await startServer(data);
    try {
      const { page, record, context } = await openPage(browser, server.url);
      await showMetadata(page);
      await waitFor(() => page.getByText("No project open").isVisible(), "No project open");
      await openByPath(page, project);
      await waitFor(() => page.getByTestId("metadata-stations-table").isVisible(), "Stations sheet");
      await waitStatus(page, "Saved");
      await screenshots(page, "stations-empty");

      await typeInto(page, "0:0:0", "North");
      await waitFor(async () => ["Unsaved", "Saving"].includes(await status(page).innerText()), "Unsaved after typing");
      const start = await columnIndex(page, "deployment:start_time");
      await typeInto(page, `0:0:${start}`, "Mar 5, 2024 7:05:09.1234");
      await waitStatus(page, "Saved");
      await waitFor(() => readMetadata(project).stations[0]?.deployments[0]?.start_time === "2024-03-05T07:05:09.123Z", "stored canonical start");
      const stored = readMetadata(project).stations[0];
      assert(stored.name === "North", `name ${stored.name}`);
      assert(stored.deployments[0]._source.start_time === "Mar 5, 2024 7:05:09.1234", `entered text ${JSON.stringify(stored.deployments[0]._source)}`);

      const display = page.getByTestId("metadata-time-display");
      await display.getByRole("button", { name: "Friendly UTC" }).click();
      await waitFor(async () => (await cellText(page, `0:0:${start}`)) === "Mar 5, 2024 07:05:09.123", "friendly form");
      await display.getByRole("button", { name: "ISO UTC" }).click();
      await waitFor(async () => (await cellText(page, `0:0:${start}`)) === "2024-03-05T07:05:09.123Z", "ISO form");
      await display.getByRole("button", { name: "Entered" }).click();

      await cell(page, "0:0:0").click();
      const before = invokes(record, "metadata_set");
      await paste(page, STATIONS_TABLE);
      await waitFor(async () => (await page.getByTestId("metadata-last-message").innerText()) === "Imported 2 stations", "Imported 2 stations");
      await waitStatus(page, "Saved");
      await waitFor(() => readMetadata(project).stations.length === 3, "three stations stored");
      const afterFirst = invokes(record, "metadata_set");
      assert(afterFirst === before + 1, `one save for the paste: ${afterFirst - before}`);
      await cell(page, "0:0:0").click();
      await paste(page, STATIONS_TABLE);
      await page.waitForTimeout(1200);
      assert(invokes(record, "metadata_set") === afterFirst, "the same paste again sends no save");
      await screenshots(page, "stations-full");

      // "Go to Device" on Bay A's attachment shows and focuses the device the paste created.
      const serialColumn = await columnIndex(page, "attachment:device_serial");
      await cell(page, `1:0:${serialColumn}`).click({ button: "right" });
      await page.getByRole("menuitem", { name: "Go to Device" }).click();
      await waitFor(() => page.getByTestId("metadata-devices-table").isVisible(), "Devices sheet");
      await waitFor(
        () => page.evaluate(() => document.activeElement?.closest("[data-metadata-column-id]")?.getAttribute("data-metadata-column-id") === "device:serial" && document.activeElement.textContent.includes("A69-1303-7")),
        "the device's serial cell has the focus",
      );
      await sheetTab(page, "stations").click();
      await waitFor(() => page.getByTestId("metadata-stations-table").isVisible(), "back on Stations");

      // A second North: both name cells carry the duplicate error.
      await typeInto(page, "3:0:0", "North");
      await waitStatus(page, "Saved");
      const duplicate = 'Duplicate station name "North".';
      await waitFor(
        () => page.locator('[data-metadata-column-id="host:name"] [data-metadata-validation-severity="error"]').count().then((n) => n === 2),
        "two marked name cells",
      );
      const validation = await page.getByTestId("metadata-validation-status").getAttribute("title");
      assert(validation.includes(duplicate), `validation tooltip: ${validation}`);
      await screenshots(page, "stations-validation");

      const saved = readMetadata(project);
      await page.reload();
      await showMetadata(page);
      await waitFor(() => page.getByTestId("metadata-stations-table").isVisible(), "Stations after reload");
      await waitFor(async () => (await cellText(page, "3:0:0")) === "North", "second North after reload");
      const again = readMetadata(project);
      assert(JSON.stringify({ ...again, updated_at: null }) === JSON.stringify({ ...saved, updated_at: null }), "the file is unchanged by the reload");
      await sheetTab(page, "animals").click();
      await waitFor(() => page.getByTestId("metadata-animals-table").isVisible(), "Animals sheet");
      await screenshots(page, "animals");
      noUncaughtErrors(record);
      await context.close();
    } finally {
      await server.stop();
    }
  },

  async "stations: focus follows a moved period and group toggles, Ctrl+S and Ctrl+F from an editor"(browser) {
    const data = tempDir("data");
    const project = makeProject("Focus Lake");
    const server = await startServer(data);
    try {
      const { page, record, context } = await openPage(browser, server.url);
      await showMetadata(page);
      await openByPath(page, project);
      await waitFor(() => page.getByTestId("metadata-stations-table").isVisible(), "Stations sheet");
      await waitStatus(page, "Saved");
      const table = page.getByTestId("metadata-stations-table");
      const focused = () =>
        page.evaluate(() => {
          const element = document.activeElement;
          const holder = element?.closest("[data-metadata-column-id]");
          return {
            key: element?.getAttribute("data-metadata-focusable-cell") ?? null,
            column: holder?.getAttribute("data-metadata-column-id") ?? null,
            inGrid: element?.closest('[data-testid="metadata-stations-table"]') !== null,
            label: element?.getAttribute("aria-label") ?? null,
          };
        });

      // A second, undated period shows below the dated one; a start that makes it the later one moves it
      // to the top, and Tab goes on to that period's End Time, where the next text lands.
      await typeInto(page, "0:0:0", "Focus");
      const start = await columnIndex(page, "deployment:start_time");
      const end = await columnIndex(page, "deployment:end_time");
      await typeInto(page, `0:0:${start}`, "2024-01-01");
      await cell(page, `0:0:${start}`).click();
      await page.keyboard.press("Control+Enter");
      await waitFor(() => cell(page, `0:1:${start}`).count().then((n) => n === 1), "a second period");
      await cell(page, `0:1:${start}`).click();
      await page.keyboard.type("2025-06-01");
      await page.keyboard.press("Tab");
      await page.keyboard.type("2025-07-01");
      await page.keyboard.press("Enter");
      await waitStatus(page, "Saved");
      const periods = readMetadata(project).stations[0].deployments;
      assert(periods.length === 2, `two periods: ${periods.length}`);
      assert(periods[1].start_time?.startsWith("2025-06-01") && periods[1].end_time?.startsWith("2025-07-01"), `the moved period took the end: ${JSON.stringify(periods[1])}`);
      assert(periods[0].end_time === null, `the other period kept no end: ${JSON.stringify(periods[0])}`);
      assert((await cellText(page, `0:0:${end}`)).startsWith("2025-07-01"), "the end shows on the moved period's row");

      // Collapsing the positions from the header, with a latitude active: the focus goes to the summary
      // that stands for them; Space there expands them again onto the latitude, where typing lands.
      const latitude = await columnIndex(page, "position:latitude");
      await typeInto(page, `0:0:${latitude}`, "45.5");
      await cell(page, `0:0:${latitude}`).click();
      await page.getByRole("button", { name: "Collapse Positions in Deployment Periods columns" }).click();
      await waitFor(async () => (await focused()).column === "position:summary", `collapse focuses the positions' summary: ${JSON.stringify(await focused())}`);
      assert((await focused()).key?.startsWith("0:0:"), `on the same period: ${(await focused()).key}`);
      await page.keyboard.press("Space");
      await waitFor(async () => (await focused()).column === "position:latitude", `Space expands onto the latitude: ${JSON.stringify(await focused())}`);
      assert((await focused()).key === `0:0:${latitude}`, `the same period's latitude: ${(await focused()).key}`);
      await page.keyboard.type("46");
      await page.keyboard.press("Enter");
      await waitStatus(page, "Saved");
      assert(readMetadata(project).stations[0].deployments[1].positions[0].latitude === 46, "typing after Space lands in the latitude");
      // A toggle away from the active cell keeps the focus on the toggle, in the grid.
      await page.getByRole("button", { name: "Collapse Device Attachments in Deployment Periods columns" }).click();
      await waitFor(async () => (await focused()).label === "Expand Device Attachments in Deployment Periods columns", `the toggle keeps the focus: ${JSON.stringify(await focused())}`);
      assert((await focused()).inGrid, "in the grid");
      await page.getByRole("button", { name: "Expand Device Attachments in Deployment Periods columns" }).click();

      // Ctrl+S inside an editor commits its text and saves at once; the browser's own save never runs.
      await page.evaluate(() => {
        window.addEventListener("keydown", (event) => {
          if (event.ctrlKey && event.key.toLowerCase() === "s") window.__saveKeyPrevented = event.defaultPrevented;
        }, true);
      });
      await cell(page, "0:0:0").click();
      await page.keyboard.type("Saved At Once");
      assert((await page.locator("[data-metadata-edit-input]").count()) === 1, "an open editor");
      const sent = page.waitForRequest((request) => request.postDataJSON()?.cmd === "metadata_set" && request.postData().includes("Saved At Once"), { timeout: 500 });
      await page.keyboard.press("Control+s");
      await sent;
      assert(await page.evaluate(() => window.__saveKeyPrevented === true), "the browser's save is prevented");
      assert((await focused()).key === "0:0:0", `the cell keeps the focus: ${JSON.stringify(await focused())}`);
      await waitStatus(page, "Saved");
      assert(readMetadata(project).stations[0].name === "Saved At Once", "saved");

      // Ctrl+F inside an editor commits it and focuses the search; Escape there returns to the cell.
      await page.keyboard.type("Found");
      await page.keyboard.press("Control+f");
      const search = page.getByTestId("metadata-stations-table-search");
      assert(await search.evaluate((element) => element === document.activeElement), "Ctrl+F focuses the search");
      await waitFor(async () => (await cellText(page, "0:0:0")) === "Found", "the editor's text is committed");
      await search.fill("nothing like this");
      await waitFor(async () => (await page.getByTestId("metadata-stations-table-search-count").textContent()) === "0 of 1 records + blank entry row", "nothing matches");
      await page.keyboard.press("Escape");
      await waitFor(async () => (await focused()).key === "0:0:0", `Escape returns to the cell: ${JSON.stringify(await focused())}`);
      await waitStatus(page, "Saved");
      await screenshots(page, "stations-focus");
      assert(await table.isVisible(), "the grid stays");
      noUncaughtErrors(record);
      await context.close();
    } finally {
      await server.stop();
    }
  },

  async "stations: a period moved past a taller one keeps the focus; a sheet round trip keeps the active cell"(browser) {
    // Tall's 2024 period has three attachments (rows 0-2), its 2023 period one (row 3).
    const { data, project } = projectWithPeriods("Tall Lake", "Tall", [["2024-01-01T00:00:00Z", ["S1", "S2", "S3"]], ["2023-01-01T00:00:00Z", ["S4"]]]);
    const server = await startServer(data);
    try {
      const { page, record, context, start, serial } = await openStations(browser, server);
      assert((await cellText(page, `0:3:${serial}`)) === "S4", "the 2023 period on row 3");
      const focused = () =>
        page.evaluate(() => ({
          key: document.activeElement?.getAttribute("data-metadata-focusable-cell") ?? null,
          inGrid: document.activeElement?.closest('[data-testid="metadata-stations-table"]') !== null,
        }));
      const active = () => page.locator("[data-metadata-focusable-cell][data-active]").getAttribute("data-metadata-focusable-cell");

      // Ctrl+S in the editor of the 2023 period's start: the period moves to the top, above the taller one,
      // where its old row shows no cell of that column; the focus goes with it and stays in the grid.
      await cell(page, `0:3:${start}`).click();
      await page.keyboard.type("2025-06-01");
      await page.keyboard.press("Control+s");
      await waitFor(async () => (await focused()).key === `0:0:${start}`, `the moved period's start keeps the focus: ${JSON.stringify(await focused())}`);
      assert((await focused()).inGrid, "in the grid");
      assert((await cellText(page, `0:0:${serial}`)) === "S4", "the moved period on row 0");
      // Delete clears the start: the undated period goes below the dated one, and the focus follows.
      await page.keyboard.press("Delete");
      await waitFor(async () => (await focused()).key === `0:3:${start}`, `the cleared period's start keeps the focus: ${JSON.stringify(await focused())}`);
      assert((await cellText(page, `0:3:${serial}`)) === "S4", "the cleared period on row 3");
      await page.keyboard.type("2022-02-02");
      await page.keyboard.press("Enter");
      await waitStatus(page, "Saved");
      const periods = readMetadata(project).stations[0].deployments;
      assert(periods[1].start_time?.startsWith("2022-02-02") && periods[0].start_time?.startsWith("2024-01-01"), `typing lands in the moved period: ${JSON.stringify(periods)}`);

      // Another sheet and back: the Stations sheet's active cell is where it was, not on the first row.
      await cell(page, `0:2:${serial}`).click();
      await sheetTab(page, "animals").click();
      await waitFor(() => page.getByTestId("metadata-animals-table").isVisible(), "Animals sheet");
      await sheetTab(page, "stations").click();
      await waitFor(() => page.getByTestId("metadata-stations-table").isVisible(), "Stations sheet again");
      await waitFor(async () => (await active()) === `0:2:${serial}`, `the active cell comes back: ${await active()}`);
      await screenshots(page, "stations-round-trip");
      noUncaughtErrors(record);
      await context.close();
    } finally {
      await server.stop();
    }
  },

  async "stations: Fill Down keeps the command cell's focus past a taller period; the cell menu keeps Ctrl+F"(browser) {
    // Fill's undated period (one attachment) shows below its 2024 period (three attachments, rows 0-2).
    const { data, project } = projectWithPeriods("Fill Lake", "Fill", [[null, ["S4"]], ["2024-01-01T00:00:00Z", ["S1", "S2", "S3"]]]);
    const server = await startServer(data);
    try {
      const { page, record, context, start, serial } = await openStations(browser, server);
      assert((await cellText(page, `0:3:${serial}`)) === "S4", "the undated period on row 3");
      const focused = () =>
        page.evaluate(() => ({
          key: document.activeElement?.getAttribute("data-metadata-focusable-cell") ?? null,
          inMenu: document.activeElement?.closest('[data-testid="metadata-cell-actions"]') != null,
          text: document.activeElement?.textContent ?? null,
        }));

      // Ctrl+D on the undated period's start, the range reaching up to the 2024 start: the fill dates it
      // like the other, so it goes first; its old row lies inside the taller period then. The focus
      // stays on its start, now on row 0, where the next text lands.
      await cell(page, `0:3:${start}`).click();
      await page.keyboard.press("Shift+ArrowUp");
      await page.keyboard.press("Control+d");
      await waitFor(async () => (await cellText(page, `0:0:${serial}`)) === "S4", "the filled period on row 0");
      await waitFor(async () => (await focused()).key === `0:0:${start}`, `the command cell keeps the focus: ${JSON.stringify(await focused())}`);
      await waitStatus(page, "Saved");
      const periods = readMetadata(project).stations[0].deployments;
      assert(periods.every((entry) => entry.start_time === "2024-01-01T00:00:00Z"), `both periods dated: ${JSON.stringify(periods)}`);
      await screenshots(page, "stations-after-fill");
      await page.keyboard.type("2025-02-02");
      await page.keyboard.press("Enter");
      await waitStatus(page, "Saved");
      assert(readMetadata(project).stations[0].deployments[0].start_time?.startsWith("2025-02-02"), "typing lands in the filled period");

      // Ctrl+F with the cell menu open, by a right click or by Shift+F10: the focus stays in the menu,
      // whose arrows still move through it; Escape gives it back to the cell.
      const menu = page.getByRole("menu", { name: "Metadata cell actions" });
      const search = page.getByTestId("metadata-stations-table-search");
      for (const opening of ["right click", "Shift+F10"]) {
        if (opening === "right click") await cell(page, `0:1:${serial}`).click({ button: "right" });
        else {
          await cell(page, `0:1:${serial}`).click();
          await page.keyboard.press("Shift+F10");
        }
        await menu.waitFor();
        await waitFor(async () => (await focused()).text === "Edit Cell", `${opening}: the first item has the focus`);
        if (opening === "right click") await screenshots(page, "stations-cell-menu");
        await page.keyboard.press("Control+f");
        await page.waitForTimeout(100);
        assert((await focused()).inMenu, `${opening}: Ctrl+F keeps the focus in the menu: ${JSON.stringify(await focused())}`);
        assert(!(await search.evaluate((element) => element === document.activeElement)), `${opening}: not in the search`);
        await page.keyboard.press("Tab");
        assert((await focused()).inMenu, `${opening}: Tab stays in the menu`);
        await page.keyboard.press("ArrowDown");
        assert((await focused()).text === "Copy", `${opening}: the arrows move in the menu: ${JSON.stringify(await focused())}`);
        assert((await cell(page, `0:1:${serial}`).getAttribute("data-active")) !== null, `${opening}: the active cell stays`);
        await page.keyboard.press("Escape");
        await waitFor(async () => !(await menu.isVisible()), `${opening}: Escape closes the menu`);
        await waitFor(async () => (await focused()).key === `0:1:${serial}`, `${opening}: Escape returns to the cell: ${JSON.stringify(await focused())}`);
      }
      // With the menu closed, Ctrl+F is the search's again.
      await page.keyboard.press("Control+f");
      assert(await search.evaluate((element) => element === document.activeElement), "Ctrl+F focuses the search");
      noUncaughtErrors(record);
      await context.close();
    } finally {
      await server.stop();
    }
  },

  async "devices: find devices from logs, merge, no tag-sheet import in browser mode"(browser) {
    const data = tempDir("data");
    const project = makeProject("Device Lake", { logs: true });
    updateDataset(data, project);
    const server = await startServer(data);
    try {
      const { page, record, context } = await openPage(browser, server.url);
      await showMetadata(page);
      await waitFor(() => sheetTab(page, "devices").isVisible(), "sheet tabs");
      await sheetTab(page, "devices").click();
      await waitFor(() => page.getByTestId("metadata-devices-table").isVisible(), "Devices sheet");
      assert((await page.getByRole("button", { name: "Import tag sheet" }).count()) === 0, "no tag-sheet import in browser mode");
      assert((await page.getByTestId("metadata-time-display").count()) === 0, "no time display on Devices");

      await page.getByRole("button", { name: "Find devices from logs" }).click();
      const dialog = page.getByTestId("find-devices-dialog");
      await waitFor(() => dialog.getByTestId("device-log-mining-preview-table").isVisible(), "preview table");
      await screenshots(page, "find-devices-dialog");
      const apply = dialog.getByTestId("find-devices-apply");
      const minimum = dialog.getByTestId("find-devices-minimum");
      // Ctrl+F belongs to the open dialog: the focus stays in it, not in the sheet's search behind it.
      await minimum.focus();
      await page.keyboard.press("Control+f");
      await page.waitForTimeout(100);
      assert(await minimum.evaluate((element) => element === document.activeElement), "Ctrl+F keeps the focus in the dialog");
      assert(await dialog.isVisible(), "the dialog stays open");
      await minimum.fill("5");
      await waitFor(async () => (await apply.getAttribute("title")) === "Refresh the preview for the selected minimum before applying.", "blocked until refreshed");
      assert(await apply.isDisabled(), "apply disabled for a changed minimum");
      await dialog.getByRole("button", { name: "Refresh" }).click();
      await waitFor(async () => !(await apply.isDisabled()), "apply enabled after refresh");
      await apply.click();
      await waitFor(async () => !(await dialog.isVisible()), "dialog closes");
      await waitFor(async () => /^Found \d+ receiver serials?; \d+ anonymous devices?; 0 conflicts$/.test(await page.getByTestId("metadata-last-message").innerText()), "apply summary");
      await waitFor(
        () => page.locator('[data-metadata-column-id="transmitter:external_detection_count"] [data-metadata-cell-value]').allInnerTexts().then((texts) => texts.some((t) => /^[1-9][\d,]*$/.test(t))),
        "Detections column filled",
      );
      await screenshots(page, "devices");

      await page.locator('[data-metadata-record-rail="top:0"]').click();
      await page.locator('[data-metadata-record-rail="top:1"]').click({ modifiers: ["Shift"] });
      await page.getByTestId("metadata-devices-table-merge-selected-devices").click();
      const merge = page.getByTestId("merge-devices-dialog");
      await waitFor(() => merge.getByText("Merge Selected Devices").isVisible(), "merge dialog");
      const serialField = merge.getByTestId("metadata-device-merge-serial");
      if (await serialField.count()) {
        const options = await merge.locator("#metadata-device-merge-serials option").evaluateAll((list) => list.map((o) => o.value));
        await serialField.fill(options[0]);
      }
      await screenshots(page, "merge-dialog");
      await merge.getByTestId("metadata-device-merge-apply").click();
      await waitFor(async () => (await page.getByTestId("metadata-last-message").innerText()).startsWith("Merged 2 devices; kept "), "merge message");
      await waitStatus(page, "Saved");
      noUncaughtErrors(record);
      await context.close();
    } finally {
      await server.stop();
    }
  },

  async "switching the project first saves the edit typed just before"(browser) {
    const data = tempDir("data");
    const first = makeProject("First Lake");
    const second = makeProject("Second Lake");
    const server = await startServer(data);
    try {
      const { page, record, context } = await openPage(browser, server.url);
      await showMetadata(page);
      await openByPath(page, first);
      await waitFor(() => page.getByTestId("metadata-stations-table").isVisible(), "Stations sheet");
      await waitStatus(page, "Saved");
      // While saves fail, a switch asks first; declining keeps the project and its edits.
      const refuse = async (route) => {
        if (route.request().postDataJSON()?.cmd !== "metadata_set") return route.continue();
        return route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ error: "disk full" }) });
      };
      await page.route("**/invoke", refuse);
      await typeInto(page, "0:0:0", "Typed Before Switch");
      await waitStatus(page, "Save failed: disk full");
      const asked = new Promise((resolve) => page.once("dialog", (dialog) => dialog.dismiss().then(() => resolve(dialog.message()))));
      await openByPath(page, second);
      const question = await asked;
      assert(question.includes("Save failed: disk full"), `switch question: ${question}`);
      await page.waitForTimeout(300);
      assert((await page.getByTestId("project-switcher").innerText()).includes("First Lake"), "declining keeps the project");
      await page.unroute("**/invoke", refuse);
      await waitStatus(page, "Saved");
      await cell(page, "0:0:0").click();
      await page.keyboard.press("F2");
      await page.keyboard.type(" 2");
      await page.keyboard.press("Enter");
      await openByPath(page, second);
      await waitFor(async () => (await page.getByTestId("project-switcher").innerText()).includes("Second Lake"), "second project open");
      assert(readMetadata(first).stations[0]?.name === "Typed Before Switch 2", "the edit reached the first project's file");
      await waitFor(() => page.getByTestId("metadata-stations-table").isVisible(), "second project's Stations");
      assert((await cellText(page, "0:0:0")) === "", "the second project starts empty");
      noUncaughtErrors(record);
      await context.close();
    } finally {
      await server.stop();
    }
  },

  async "an edit committed just before the page reloads or closes is kept"(browser) {
    const data = tempDir("data");
    const project = makeProject("Leaving Lake");
    const server = await startServer(data);
    try {
      const { page: first, context } = await openPage(browser, server.url);
      await showMetadata(first);
      await openByPath(first, project);
      await waitFor(() => first.getByTestId("metadata-stations-table").isVisible(), "Stations sheet");
      await waitStatus(first, "Saved");
      // Each way out, at once after Enter: the browser's leave-page question is answered "leave".
      const ways = [
        ["reload", "Kept Across Reload", (page) => page.reload()],
        ["close", "Kept Across Close", (page) => page.close({ runBeforeUnload: true })],
      ];
      let page = first;
      for (const [way, name, leave] of ways) {
        const asked = [];
        page.on("dialog", (dialog) => {
          asked.push(dialog.type());
          void dialog.accept().catch(() => {});
        });
        await typeInto(page, "0:0:0", name);
        await leave(page);
        if (way === "close") {
          await waitFor(() => page.isClosed(), "the page closed");
          page = await context.newPage();
          await page.goto(server.url);
        }
        assert(asked.includes("beforeunload"), `${way}: the leave-page question was asked (${asked.join()})`);
        await waitFor(() => readMetadata(project).stations[0]?.name === name, `${way}: ${name} stored`);
        await showMetadata(page);
        await waitFor(() => page.getByTestId("metadata-stations-table").isVisible(), `${way}: Stations after`);
        await waitFor(async () => (await cellText(page, "0:0:0")) === name, `${way}: ${name} shown after`);
        await waitStatus(page, "Saved");
      }
      await context.close();
    } finally {
      await server.stop();
    }
  },

  async "two pages: a save edited from an older file is refused and shown, nothing is overwritten"(browser) {
    const data = tempDir("data");
    const project = makeProject("Shared Lake");
    core(data, "project_open", { path: project, mode: "normal" });
    const server = await startServer(data);
    try {
      const { page: a, record, context } = await openPage(browser, server.url);
      const b = await context.newPage();
      await b.goto(server.url);
      for (const page of [a, b]) {
        await showMetadata(page);
        await waitFor(() => page.getByTestId("metadata-stations-table").isVisible(), "Stations sheet");
        await waitStatus(page, "Saved");
      }
      // A's save lands first; B, not reloaded since, still edits the file as it was before.
      await typeInto(a, "0:0:0", "Alpha");
      await waitStatus(a, "Saved");
      await waitFor(() => JSON.stringify(readMetadata(project).stations.map((s) => s.name)) === '["Alpha"]', "Alpha stored");
      await typeInto(b, "0:0:0", "Bravo");
      const conflict = b.getByTestId("metadata-save-conflict");
      await waitFor(() => conflict.isVisible(), "B is told its save was refused");
      const refused = "Save failed: metadata_set was refused because the stored metadata changed since it was read; nothing was written.";
      assert((await status(b).innerText()) === refused, `B's status: ${await status(b).innerText()}`);
      await b.waitForTimeout(1500);
      assert(JSON.stringify(readMetadata(project).stations.map((s) => s.name)) === '["Alpha"]', `stored: ${JSON.stringify(readMetadata(project).stations)}`);
      assert((await cellText(b, "0:0:0")) === "Bravo", "B's refused edit is still shown");
      await screenshots(b, "save-conflict");

      await conflict.getByRole("button", { name: "Reload Metadata" }).click();
      await waitFor(async () => (await cellText(b, "0:0:0")) === "Alpha", "B shows Alpha after the reload");
      await waitFor(async () => !(await conflict.isVisible()), "the notice is gone");
      await waitStatus(b, "Saved");
      await typeInto(b, "1:0:0", "Charlie");
      await waitStatus(b, "Saved");
      await waitFor(() => JSON.stringify(readMetadata(project).stations.map((s) => s.name)) === '["Alpha","Charlie"]', "Alpha and Charlie stored");
      noUncaughtErrors(record);
      await context.close();
    } finally {
      await server.stop();
    }
  },

  async "stored files: unreadable, then one whose entered text cannot be read"(browser) {
    const data = tempDir("data");
    const project = makeProject("Broken Lake");
    core(data, "project_open", { path: project, mode: "normal" });
    writeFileSync(metadataFile(project), '{"schema_version": 1, "stations": [], "surprise": true}');
    const server = await startServer(data);
    try {
      const { page, record, context } = await openPage(browser, server.url);
      await showMetadata(page);
      await waitFor(() => page.getByText("Metadata query failed").isVisible(), "Metadata query failed");
      await screenshots(page, "failure");
      page.once("dialog", (dialog) => dialog.accept());
      await page.getByRole("button", { name: "Reset metadata file" }).click();
      await waitFor(() => page.getByTestId("metadata-stations-table").isVisible(), "empty Stations");
      await waitStatus(page, "Saved");
      assert(readMetadata(project).stations.length === 0, "empty document written");

      // An entered start that the back end cannot read: null derived value, marked on its cell.
      const stored = {
        schema_version: 1,
        animals: [],
        stations: [{ name: "Unread", deployments: [{ start_time: null, end_time: null, positions: [], device_attachments: [], _source: { start_time: "next spring" } }] }],
        devices: [],
        updated_at: null,
      };
      writeFileSync(metadataFile(project), JSON.stringify(stored));
      // The held reads are let go before the route is removed: removing it while a read is held
      // lets Playwright pass that read on by itself, and the late continue would then fail.
      const held = [];
      const slowRead = (route) => {
        const passed = (async () => {
          if (route.request().postDataJSON()?.cmd === "metadata_get") await new Promise((resolve) => setTimeout(resolve, 1500));
          await route.continue().catch(() => {});
        })();
        held.push(passed);
        return passed;
      };
      await page.route("**/invoke", slowRead);
      await page.reload();
      await showMetadata(page);
      await waitFor(() => page.getByText("Reading metadata...").isVisible(), "Reading metadata...");
      await page.screenshot({ path: join(shots, "loading-1440-light.png") });
      await Promise.all(held);
      await page.unroute("**/invoke", slowRead);
      const start = await waitFor(async () => {
        const index = await columnIndex(page, "deployment:start_time");
        return index >= 0 ? index : null;
      }, "start column");
      const marked = cell(page, `0:0:${start}`);
      await waitFor(async () => (await marked.getAttribute("data-metadata-validation-severity")) === "error", "the unread text is marked on its cell");
      assert((await cellText(page, `0:0:${start}`)) === "next spring", "the entered text is shown");
      assert(existsSync(metadataFile(project)), "file kept");
      noUncaughtErrors(record);
      await context.close();
    } finally {
      await server.stop();
    }
  },
});
