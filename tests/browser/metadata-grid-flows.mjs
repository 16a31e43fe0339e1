// The metadata grid on its test page (fixture sheet, every callback recorded): editing, selection,
// clipboard, two-step clear and delete, the cell menu, the toolbar and the record rails.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { artifacts, assert, openPage, runFlows, waitFor } from "./harness.mjs";
import { buildGridPage, serveGridPage } from "./metadata-grid-page.mjs";

buildGridPage();
const server = await serveGridPage();

const cell = (key) => `[data-metadata-focusable-cell="${key}"]`;
const log = (page) => page.evaluate(() => window.__gridLog);
const stations = (page) => page.evaluate(() => window.__gridStations());
const activeKey = (page) => page.evaluate(() => document.activeElement?.getAttribute("data-metadata-focusable-cell") ?? document.activeElement?.tagName);
const updates = async (page) => (await log(page)).filter((entry) => entry.kind === "update");

async function open(browser, query = "", setup) {
  const opened = await openPage(browser, null, { permissions: ["clipboard-read", "clipboard-write"] });
  if (setup) await setup(opened.page);
  await opened.page.goto(`${server.url}?${query}`);
  await opened.page.waitForSelector(cell("0:0:0"));
  return opened;
}

/** Presses and releases the primary button on an element: what the grid selects on (no click). */
async function press(page, selector, modifiers = []) {
  const box = await page.locator(selector).first().boundingBox();
  for (const key of modifiers) await page.keyboard.down(key);
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  for (const key of modifiers) await page.keyboard.up(key);
}

async function pasteText(page, key, text) {
  await page.locator(cell(key)).evaluate((element, value) => {
    const data = new DataTransfer();
    data.setData("text/plain", value);
    element.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);
}

function noErrors(record) {
  assert(record.errors.length === 0, `page errors: ${record.errors.join(" | ")}`);
}

const flows = {
  async "metadata grid editing"(browser) {
    const { context, page, record } = await open(browser);
    await press(page, cell("1:0:0"));
    await page.keyboard.type("abc", { delay: 0 });
    await page.keyboard.press("Enter");
    assert((await stations(page))[1].name === "abc", `fast typing: ${(await stations(page))[1].name}`);
    assert((await activeKey(page)) === "2:0:0", `Enter after editing moves down: ${await activeKey(page)}`);
    await page.keyboard.press("Enter");
    assert((await activeKey(page)) === "3:0:0", "Enter on a cell moves down the column");
    assert((await page.locator("[data-editing]").count()) === 0, "Enter opens no editor");
    await press(page, cell("2:0:0"));
    for (const key of ["Space", "F2"]) {
      await page.keyboard.press(key);
      assert((await page.locator("[data-metadata-edit-input]").count()) === 1, `${key} opens the editor`);
      await page.keyboard.type("zz");
      await page.keyboard.press("Escape");
      assert((await stations(page))[2].name === "Cedar Reef", `Escape restores after ${key}`);
      assert((await activeKey(page)) === "2:0:0", "Escape focuses the cell");
    }
    await page.locator(cell("2:0:0")).dblclick();
    assert((await page.locator('[data-metadata-edit-input="2:0:0"]').inputValue()) === "Cedar Reef", "double click edits the text");
    await page.keyboard.press("Escape");
    await press(page, cell("3:0:0"));
    await page.keyboard.type("Dogwood");
    await page.keyboard.press("Enter");
    await waitFor(async () => (await stations(page)).length === 4, "the entry row creates a record");
    await waitFor(async () => (await activeKey(page)) === "4:0:0", "Enter moves on to the new entry row");

    await press(page, cell("1:0:4"));
    await page.keyboard.type("1001");
    const listbox = page.getByRole("listbox");
    await listbox.waitFor();
    assert((await listbox.getByRole("option").count()) === 2, "the picker lists the devices that contain the text");
    await page.screenshot({ path: join(artifacts, "metadata-grid-suggestions.png") });
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    assert((await stations(page))[1].periods[0].attachments[0].serial === "VR2W-10012", "Enter writes the highlighted suggestion");
    await press(page, cell("1:0:4"));
    await page.keyboard.type("vr2w-1001");
    await page.keyboard.press("Tab");
    assert((await stations(page))[1].periods[0].attachments[0].serial === "VR2W-1001", "a canonical column resolves the typed text");
    await page.screenshot({ path: join(artifacts, "metadata-grid-editing.png") });
    noErrors(record);
    await context.close();
  },

  async "metadata grid selection and clipboard"(browser) {
    const { context, page, record } = await open(browser);
    await press(page, cell("0:0:3"));
    for (let i = 0; i < 3; i += 1) await page.keyboard.press("Shift+ArrowDown");
    assert((await page.locator("[data-metadata-focusable-cell][data-selected]").count()) === 4, "three Shift+ArrowDown select four cells");
    assert((await activeKey(page)) === "0:0:3", "the active cell keeps the focus");
    await page.keyboard.press("Control+c");
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert(copied === "45.5\n\n45.6\n45.7\n44.1", `copy text: ${JSON.stringify(copied)}`);
    await page.keyboard.press("Escape");
    assert((await page.locator("[data-metadata-focusable-cell][data-selected]").count()) === 1, "Escape collapses the range");

    await press(page, cell("2:0:3"));
    await pasteText(page, "2:0:3", "1\r\n2\r\n3\r\n");
    const written = (await updates(page)).map((entry) => `${entry.rowIndex}:${entry.subRowIndex}=${entry.text}`);
    assert(written.join(",") === "2:0=1,2:1=2,2:2=3", `block paste: ${written}`);

    await press(page, cell("0:0:4"));
    await press(page, cell("2:0:4"), ["Shift"]);
    await pasteText(page, "0:0:4", "V13-2002");
    const devices = (await updates(page)).filter((entry) => entry.column === "serial");
    assert(devices.length === 4, `one value into five cells writes those that differ: ${devices.length}`);
    await pasteText(page, "0:0:4", "TABLE\tname");
    assert((await log(page)).some((entry) => entry.kind === "commandPaste" && entry.multi === true), "the tab is offered the paste first");

    const table = "Stations export\nname\tlatitude\tlongitude\tident\nAlder Bay\t45.5\t-63\tVR2W-1001\nZed Cove\t44\t-62\tA69-9001-1\n";
    await pasteText(page, "0:0:0", table);
    await waitFor(async () => (await stations(page)).some((station) => station.name === "Zed Cove"), "a Stations table is taken whole by the tab");
    await pasteText(page, "0:0:0", table);
    const plans = (await log(page)).filter((entry) => entry.kind === "tablePaste");
    assert(plans.length === 2 && plans[1].changed === false, `the same table again changes nothing: ${JSON.stringify(plans)}`);
    noErrors(record);
    await context.close();
  },

  async "metadata grid two-step clear and delete"(browser) {
    const { context, page, record } = await open(browser, "", (page) => page.clock.install());
    await press(page, cell("0:2:3"));
    await press(page, cell("1:0:3"), ["Shift"]);
    await page.keyboard.press("Delete");
    const notice = page.getByTestId("metadata-grid-notice");
    assert((await notice.textContent()) === "Confirm clear 3 selected cells.", `notice: ${await notice.textContent()}`);
    assert((await updates(page)).length === 0, "the first Delete changes nothing");
    await page.keyboard.press("Delete");
    assert((await updates(page)).length === 3, "the second Delete clears");
    await page.evaluate(() => window.__gridLog.splice(0));

    await press(page, cell("0:0:3"));
    await press(page, cell("2:0:3"), ["Shift"]);
    await page.keyboard.press("Delete");
    assert((await notice.count()) === 1, "the notice shows");
    await page.clock.fastForward(4600);
    await waitFor(async () => (await notice.count()) === 0, "the notice goes after 4.5 s");
    await page.keyboard.press("Delete");
    assert((await updates(page)).length === 0 && (await notice.count()) === 1, "after 4.5 s the first press starts over");

    await press(page, cell("1:0:0"));
    await page.keyboard.press("Control+Delete");
    assert((await notice.textContent()) === "Confirm delete station Birch Point.", `delete notice: ${await notice.textContent()}`);
    await page.keyboard.press("Control+Delete");
    await waitFor(async () => (await stations(page)).length === 2, "the second press deletes");
    await waitFor(async () => (await activeKey(page)) === "0:0:0", "the answered target takes the focus");
    noErrors(record);
    await context.close();
  },

  async "metadata grid cell menu"(browser) {
    const { context, page, record } = await open(browser);
    await press(page, cell("0:0:4"));
    await page.keyboard.press("Shift+F10");
    const menu = page.getByRole("menu", { name: "Metadata cell actions" });
    await menu.waitFor();
    const items = await menu.getByRole("menuitem").allTextContents();
    const expected = ["Edit Cell", "Copy", "Paste", "Clear Cell", "Fill Down", "Set to VR2W-1001", "Set to VR2W-10012", "Set to V13-2002", "Search devices…", "Add Attachment", "Delete Record"];
    assert(JSON.stringify(items) === JSON.stringify(expected), `menu items: ${items}`);
    const focused = () => page.evaluate(() => document.activeElement?.textContent);
    assert((await focused()) === "Edit Cell", "the first enabled item takes the focus");
    await page.keyboard.press("ArrowUp");
    assert((await focused()) === "Delete Record", "arrows cycle");
    await page.keyboard.press("Escape");
    await waitFor(async () => (await activeKey(page)) === "0:0:4", "Escape returns the focus to the cell");
    await page.locator(cell("1:0:3")).click({ button: "right" });
    await menu.waitFor();
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(artifacts, "metadata-grid-menu.png") });
    await menu.getByRole("menuitem", { name: "Clear Cell" }).click();
    await page.locator(`${cell("2:2:3")} [data-metadata-validation-indicator]`).hover();
    await page.getByText("Latitude must be a number.").waitFor();
    // The kit's tooltip: above its trigger, 4 px away, with an arrow pointing at it.
    const placed = await page.evaluate(() => {
      const popup = document.querySelector('[data-slot="tooltip-content"]').getBoundingClientRect();
      const arrow = document.querySelector('[data-slot="tooltip-content"] [data-slot="tooltip-arrow"]');
      const trigger = document.querySelector('[data-metadata-focusable-cell="2:2:3"] [data-metadata-validation-indicator]').getBoundingClientRect();
      return { gap: trigger.top - popup.bottom, arrow: arrow !== null, centred: Math.abs(popup.left + popup.width / 2 - (trigger.left + trigger.width / 2)) };
    });
    assert(Math.abs(placed.gap - 4) < 0.6 && placed.arrow, `tooltip placement: ${JSON.stringify(placed)}`);
    await page.screenshot({ path: join(artifacts, "metadata-grid-tooltip.png") });
    assert((await page.locator(cell("2:2:3")).getAttribute("aria-invalid")) === "true", "an error marks the cell invalid");
    assert((await updates(page)).some((entry) => entry.column === "latitude" && entry.text === ""), "Clear Cell clears");
    noErrors(record);
    await context.close();
  },

  async "metadata grid toolbar and view memory"(browser) {
    const { context, page, record } = await open(browser);
    const search = page.getByTestId("metadata-grid-search");
    await press(page, cell("3:0:0"));
    await page.keyboard.press("Tab");
    assert(await search.evaluate((element) => element === document.activeElement), "Tab from the last editable cell reaches the search");
    await page.keyboard.press("Shift+Tab");
    await waitFor(async () => (await activeKey(page)) === "3:0:0", "Shift+Tab returns");
    await page.keyboard.press("Control+f");
    assert(await search.evaluate((element) => element === document.activeElement), "Ctrl+F focuses the search");
    await search.fill("nothing like this");
    await waitFor(async () => (await page.getByTestId("metadata-grid-search-count").textContent()) === "0 of 3 records + blank entry row", "search count");
    assert((await page.locator(cell("3:0:0")).count()) === 1, "the entry row stays");
    await search.fill("");

    const sortButton = page.locator('[data-metadata-sort-column="name"]');
    const headerText = () => sortButton.textContent();
    await sortButton.click();
    assert((await headerText()).includes("▲"), "ascending");
    await sortButton.click();
    assert((await headerText()).includes("▼"), "descending");
    assert((await page.locator("[data-metadata-record-row]").first().getAttribute("data-metadata-record-row")) === "2", "descending order");
    await sortButton.click();
    assert(!(await headerText()).includes("▲") && !(await headerText()).includes("▼"), "none");

    await page.getByRole("button", { name: "Show all columns" }).click();
    await waitFor(async () => (await page.locator('[role="columnheader"][data-metadata-column-id="notes"]').count()) === 1, "all columns show notes");

    await press(page, cell("0:2:2"));
    await page.getByRole("button", { name: "Collapse Deployment columns" }).click();
    await waitFor(async () => (await activeKey(page)) === "0:0:2", `collapsing moves the active cell to the first column of the group: ${await activeKey(page)}`);

    await page.keyboard.press("Space");
    await waitFor(async () => (await log(page)).filter((entry) => entry.kind === "groupToggle").length === 2, "Space on a collapsed group's cell expands it");
    assert((await page.locator("[data-metadata-edit-input]").count()) === 0, "and opens no editor");
    await waitFor(async () => (await activeKey(page)) === "0:0:2", "the cell keeps the focus");

    await page.locator('[data-testid="metadata-grid-body"]').evaluate((body) => (body.scrollLeft = 10000));
    await press(page, cell("0:0:0"));
    await page.keyboard.press("End");
    await page.keyboard.press("Home");
    await page.keyboard.press("ArrowRight");
    const covered = await page.evaluate(() => {
      const pinned = document.querySelector('[data-metadata-focusable-cell="0:0:0"]').getBoundingClientRect();
      const active = document.activeElement.getBoundingClientRect();
      return active.left < pinned.right - 1;
    });
    assert(!covered, "a pinned column never hides the active cell");

    await search.fill("alder");
    await page.getByTestId("sheet-B").click();
    await waitFor(async () => (await search.inputValue()) === "", "the other sheet starts fresh");
    await page.getByTestId("sheet-A").click();
    await waitFor(async () => (await search.inputValue()) === "alder", "returning restores the search");
    assert((await page.locator('[role="columnheader"][data-metadata-column-id="notes"]').count()) === 1, "and the column set");
    await page.getByTestId("focus-request").click();
    await waitFor(async () => (await log(page)).some((entry) => entry.kind === "focusHandled"), "a focus request for a vanished record is handled");
    noErrors(record);
    await context.close();
  },

  async "metadata grid record rails"(browser) {
    const { context, page, record } = await open(browser);
    const rail = (n) => `[aria-label="Select metadata row ${n}"]`;
    const selected = () => page.locator("[data-record-rail-selected]").evaluateAll((rails) => rails.map((element) => element.getAttribute("data-metadata-record-rail")));
    await press(page, rail(1));
    assert(JSON.stringify(await selected()) === '["top:0"]', "plain press selects");
    await press(page, rail(3), ["Shift"]);
    assert((await selected()).length === 3, "Shift extends");
    await press(page, rail(2), ["Control"]);
    assert(JSON.stringify(await selected()) === '["top:0","top:2"]', "Ctrl toggles");
    assert((await page.getByTestId("metadata-grid-delete-selected-rows").textContent()) === "Delete 2 Rows", "the toolbar offers the deletion");
    await page.keyboard.press("Escape");
    assert((await selected()).length === 0, "Escape clears");
    const from = await page.locator(rail(1)).boundingBox();
    const to = await page.locator('[data-metadata-row-selector="2:1"]').boundingBox();
    await page.mouse.move(from.x + 4, from.y + 4);
    await page.mouse.down();
    await page.mouse.move(to.x + 4, to.y + 4, { steps: 5 });
    await page.mouse.up();
    assert((await selected()).length === 3, "a drag over the strips extends");
    await page.keyboard.press("Control+c");
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert(copied.split("\n").length === 8, `copy of selected records: ${copied.split("\n").length} lines`);
    await press(page, rail(4));
    assert((await selected()).length === 3, "the entry row's rail selects nothing");
    noErrors(record);
    await context.close();
  },

  async "metadata grid screenshots"(browser) {
    for (const theme of ["light", "dark"]) {
      for (const [width, height] of [[1440, 870], [1100, 720]]) {
        const { context, page, record } = await open(browser, `theme=${theme}`);
        await page.setViewportSize({ width, height });
        await press(page, cell("0:0:3"));
        await page.keyboard.press("Shift+ArrowDown");
        await page.getByTestId("metadata-grid-search").fill("a");
        await page.screenshot({ path: join(artifacts, `metadata-grid-${theme}-${width}.png`) });
        noErrors(record);
        await context.close();
      }
    }
    for (const state of ["empty=1", "readOnly=1", "records=400"]) {
      const opened = await openPage(browser, `${server.url}?${state}`);
      await opened.page.waitForSelector('[data-testid="metadata-grid"]');
      await opened.page.screenshot({ path: join(artifacts, `metadata-grid-${state.replace("=", "-")}.png`) });
      noErrors(opened.record);
      await opened.context.close();
    }
    writeFileSync(join(artifacts, "metadata-grid-screenshots.txt"), "light and dark at 1440x870 and 1100x720; empty, read-only and 400 records\n");
  },
};

try {
  await runFlows(flows);
} finally {
  await server.stop();
}
