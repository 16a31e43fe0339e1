// What each campaign step does to the page. Steps drive the page the way a person would and end
// once the effect shows; every failure is an error whose message becomes the run's rejection.
import {
  accessibleName, byAttribute, byLabel, byTestId, campaignTiming, centreOf, clickElement, dispatch, elementsOfRole,
  findByRole, holdInspectModifier, isPressed, spokenText, hoverElement, keyDown, movePointer, pointerInit, pressWithModifiers, textOf,
  typeInto, waitForUi, wheelAt, withInspectModifier,
} from "./campaign-input";
import { flag, number, numberOr, numbers, optionalText, text, texts } from "./campaign-params";
import type { CampaignStep } from "./campaign-request";
import { MAP_TIMEOUT_MS, readoutWatcher, waitForMap, waitForMatrix, waitForPageText } from "./campaign-waits";
import { scrollGridToRecord } from "./metadata-grid-scroll";

type Action = (step: CampaignStep, baseProjectPath: string) => Promise<void>;

const BASE_PROJECT = "TB-example";

/** The path of a campaign project: the base folder (…/TB-example) with its last name replaced. */
export function campaignProjectPath(basePath: string, name: string): string {
  if (!/^TB-example(-[a-z]+)?$/.test(name)) throw new Error(`Unsupported campaign project name: ${name}`);
  if (!/[\\/]TB-example$/.test(basePath)) throw new Error("Campaign base project must end in TB-example");
  return basePath.slice(0, basePath.length - BASE_PROJECT.length) + name;
}

const sleep = (ms: number) => campaignTiming.sleep(ms);

async function clickRole(role: string, name: string, timeoutMs?: number) {
  await clickElement(await waitForUi(() => findByRole(role, name), timeoutMs));
}

async function clickLabelled(label: string) {
  await clickElement(await waitForUi(() => byLabel(label)));
}

// ---- selects and switches ----------------------------------------------------------------------------

function pageRoles(): string {
  return Array.from(document.querySelectorAll<HTMLElement>("[role]"))
    .map((element) => `${element.getAttribute("role")}:${textOf(element)}`)
    .slice(-20)
    .join(" | ");
}

export async function chooseInSelect(id: string, value: string): Promise<void> {
  const select = await waitForUi(() => document.getElementById(id));
  await clickElement(select);
  if (select.getAttribute("aria-expanded") !== "true") {
    keyDown(select, "ArrowDown", { code: "ArrowDown" });
    await sleep(120);
  }
  let option: HTMLElement;
  try {
    option = await waitForUi(() => elementsOfRole("option").find((element) => textOf(element) === value));
  } catch {
    throw new Error(
      `Select ${id} did not expose option ${value}; expanded=${select.getAttribute("aria-expanded")}; roles=${pageRoles()}`,
    );
  }
  await clickElement(option);
}

export async function setSwitch(id: string, on: boolean): Promise<void> {
  const element = await waitForUi(() => document.getElementById(id));
  const isOn = element.getAttribute("data-state") === "checked" || element.getAttribute("aria-checked") === "true";
  if (isOn !== on) await clickElement(element);
}

const CHART_CONTROLS: Record<string, string> = {
  "Cell statistic": "detection-chart-statistic",
  Palette: "detection-chart-palette",
  "Scale top": "detection-chart-heatmap-top",
};

// ---- gestures over the Records views -----------------------------------------------------------------

const usesInspect = (step: CampaignStep) => flag(step, "inspect") || flag(step, "holdAlt") || flag(step, "holdOption");

async function gesture(step: CampaignStep, alwaysInspect: boolean, run: () => Promise<void>): Promise<void> {
  if (step.key === "Alt/Option") holdInspectModifier();
  if (alwaysInspect || usesInspect(step)) return withInspectModifier(run);
  return run();
}

/** After a gesture on the time range: the readout changed (when expected), then the map or the matrix. */
async function afterRangeGesture(step: CampaignStep, watch: ((timeoutMs: number) => Promise<unknown>) | null) {
  const timeoutMs = numberOr(step, "timeoutMs", 30_000);
  if (watch) await watch(timeoutMs);
  if (flag(step, "waitForMap")) await waitForMap({ timeoutMs, mayBeEmpty: flag(step, "mapMayBeEmpty") });
  else await waitForMatrix(timeoutMs);
}

function expectsRangeChange(step: CampaignStep, defaultWhenAbsent: boolean): boolean {
  return typeof step.expectRangeChange === "boolean" ? step.expectRangeChange : defaultWhenAbsent;
}

async function untilAfter(started: number, afterMs: number) {
  const remaining = started + afterMs - campaignTiming.now();
  if (remaining > 0) await sleep(remaining);
}

async function scrollDetailMatrix(step: CampaignStep) {
  const matrix = await waitForUi(() => byTestId("detail-matrix"));
  const afterMs = numberOr(step, "afterMs", 500);
  if (flag(step, "useWheel")) {
    const { x, y } = centreOf(matrix, numberOr(step, "xRatio", 0.5), numberOr(step, "yRatio", 0.55));
    await movePointer(x, y, numberOr(step, "cursorDurationMs", 320));
    await sleep(60);
    const steps = Math.max(1, numberOr(step, "steps", 4));
    const deltaY = numberOr(step, "deltaY", 1200) / steps;
    for (let i = 0; i < steps; i += 1) {
      wheelAt(matrix, x, y, 0, deltaY);
      if (i < steps - 1) await sleep(numberOr(step, "stepDelayMs", 120));
    }
    await sleep(afterMs);
    return;
  }
  const scroller = await waitForUi(() => matrix.querySelector<HTMLElement>(".records-matrix-scroll"));
  const started = campaignTiming.now();
  const from = scroller.scrollTop;
  const to = (scroller.scrollHeight - scroller.clientHeight) * numberOr(step, "scrollRatio", 0.68);
  for (;;) {
    const t = Math.min(1, (campaignTiming.now() - started) / 700);
    scroller.scrollTop = from + (to - from) * t;
    dispatch(scroller, "Event", "scroll", { bubbles: false });
    if (t >= 1) break;
    await campaignTiming.frame();
  }
  await untilAfter(started, afterMs);
}

async function panDetailMatrix(step: CampaignStep) {
  const matrix = await waitForUi(() => byTestId("detail-matrix"));
  const deltaX = numberOr(step, "deltaX", 0);
  const deltaY = numberOr(step, "deltaY", 0);
  const watch = expectsRangeChange(step, deltaX !== 0) ? readoutWatcher("detail-range-readout") : null;
  const { x, y } = centreOf(matrix, numberOr(step, "xRatio", 0.52), numberOr(step, "yRatio", 0.52));
  await movePointer(x, y, numberOr(step, "cursorDurationMs", 360));
  await sleep(60);
  const steps = Math.max(1, numberOr(step, "steps", 8));
  for (let i = 0; i < steps; i += 1) {
    wheelAt(matrix, x, y, deltaX / steps, deltaY / steps);
    if (i < steps - 1) await sleep(numberOr(step, "stepDelayMs", 90));
  }
  const lastWheel = campaignTiming.now();
  await afterRangeGesture(step, watch);
  await untilAfter(lastWheel, numberOr(step, "afterMs", 400));
}

async function hoverDetailMatrix(step: CampaignStep) {
  const matrix = await waitForUi(() => byTestId("detail-matrix"));
  await gesture(step, false, () =>
    hoverElement(matrix, numberOr(step, "xRatio", 0.5), numberOr(step, "yRatio", 0.5), numberOr(step, "ms", 1200), numberOr(step, "durationMs", 420)),
  );
  const pattern = optionalText(step, "expectTooltipPattern");
  if (pattern) {
    const expression = new RegExp(pattern, "u");
    await waitForUi(() => elementsOfRole("tooltip").some((tooltip) => expression.test(textOf(tooltip))), numberOr(step, "timeoutMs", 8_000));
  }
}

async function hoverDetailBin(step: CampaignStep) {
  const xRatio = number(step, "xRatio");
  const matrix = await waitForUi(() => byTestId("detail-matrix"));
  const height = matrix.getBoundingClientRect().height;
  const yRatio = height > 0 ? numberOr(step, "yOffset", height / 2) / height : 0.5;
  await gesture(step, true, () => hoverElement(matrix, xRatio, yRatio, 900));
}

/** Press on `pressed`, `steps` moves on the drawing with the button held (the drawn pointer follows), release. */
async function dragOn(
  pressed: HTMLElement,
  drawing: HTMLElement,
  from: { x: number; y: number },
  to: { x: number; y: number },
  steps: number,
  durationMs: number,
) {
  dispatch(pressed, "PointerEvent", "pointerdown", pointerInit(from.x, from.y, { buttons: 1 }));
  await sleep(120);
  const count = Math.max(1, steps);
  for (let i = 1; i <= count; i += 1) {
    const x = from.x + ((to.x - from.x) * i) / count;
    const y = from.y + ((to.y - from.y) * i) / count;
    await movePointer(x, y, durationMs / count);
    dispatch(drawing, "PointerEvent", "pointermove", pointerInit(x, y, { buttons: 1 }));
  }
  dispatch(drawing, "PointerEvent", "pointerup", pointerInit(to.x, to.y));
  await sleep(120);
}

function overviewDrawing(): HTMLElement {
  const drawing = byTestId("overview-brush-body")?.closest<HTMLElement>("svg");
  if (!drawing) throw new Error("Overview SVG is unavailable");
  return drawing;
}

/** One drag over the overview: glide to the start, drag, then the range waits and `afterMs` after the release. */
async function overviewDrag(
  step: CampaignStep,
  pressed: HTMLElement,
  drawing: HTMLElement,
  from: { x: number; y: number },
  to: { x: number; y: number },
  defaults: { steps: number; durationMs: number },
) {
  const watch = expectsRangeChange(step, true) ? readoutWatcher("detail-range-readout") : null;
  await movePointer(from.x, from.y, 420);
  await sleep(60);
  await dragOn(pressed, drawing, from, to, numberOr(step, "steps", defaults.steps), numberOr(step, "durationMs", defaults.durationMs));
  const released = campaignTiming.now();
  await afterRangeGesture(step, watch);
  await untilAfter(released, numberOr(step, "afterMs", 700));
}

async function brushOverviewRange(step: CampaignStep) {
  const startRatio = number(step, "startRatio");
  const endRatio = number(step, "endRatio");
  const drawing = overviewDrawing();
  const from = centreOf(drawing, startRatio, 0.45);
  const to = centreOf(drawing, endRatio, 0.45);
  await overviewDrag(step, drawing, drawing, from, to, { steps: 24, durationMs: 1700 });
}

async function dragOverviewSelection(step: CampaignStep) {
  const deltas = step.deltas === undefined ? [numberOr(step, "deltaRatio", 0.14)] : numbers(step, "deltas");
  for (let index = 0; index < deltas.length; index += 1) {
    if (index > 0) await sleep(numberOr(step, "betweenMs", 0));
    const drawing = overviewDrawing();
    const handle = await waitForUi(() => byTestId("overview-brush-top-pan-handle"));
    const from = centreOf(handle, numberOr(step, "xRatio", 0.5), numberOr(step, "yRatio", 0.5));
    const to = { x: from.x + drawing.getBoundingClientRect().width * deltas[index], y: from.y };
    await overviewDrag(step, handle, drawing, from, to, { steps: 22, durationMs: 1600 });
  }
}

/** Hovers (`xRatio`, `yRatio`) of the hook for `ms`, with the inspect modifier when the step asks. */
async function hoverHook(step: CampaignStep, testId: string, defaultMs: number) {
  const xRatio = number(step, "xRatio");
  const yRatio = number(step, "yRatio");
  const target = await waitForUi(() => byTestId(testId));
  await gesture(step, false, () => hoverElement(target, xRatio, yRatio, numberOr(step, "ms", defaultMs)));
}

// ---- the map ---------------------------------------------------------------------------------------------

async function pressMapMode(label: string) {
  const button = await waitForUi(() => byLabel(label));
  if (!isPressed(button)) await clickElement(button);
}

async function setNeighbourRadius(step: CampaignStep) {
  const value = typeof step.value === "number" ? String(number(step, "value")) : text(step, "value");
  const label = await waitForUi(() =>
    Array.from(document.querySelectorAll<HTMLLabelElement>("label")).find((element) => textOf(element) === "Neighbour radius"),
  );
  const control = (label.control ?? (label.htmlFor ? document.getElementById(label.htmlFor) : null)) as HTMLElement | null;
  if (!control) throw new Error("Neighbour radius input is unavailable");
  await clickElement(control);
  await typeInto(control, value);
  keyDown(control, "Enter", { code: "Enter" });
  control.blur?.();
}

// ---- the metadata grid -------------------------------------------------------------------------------------

const gridTestId = (table: string) => `metadata-${table.toLowerCase()}-table`;

async function scrollMetadataTable(step: CampaignStep) {
  const table = text(step, "table");
  const rowIndex = number(step, "rowIndex");
  const grid = await waitForUi(() => byTestId(gridTestId(table)));
  const cell = await scrollGridToRecord(grid, rowIndex);
  cell.scrollIntoView?.({ block: "center" });
  await sleep(numberOr(step, "afterMs", 300));
}

async function openCellContextMenu(step: CampaignStep) {
  const table = optionalText(step, "table");
  const column = optionalText(step, "column");
  const grid = table
    ? await waitForUi(() => byTestId(gridTestId(table)))
    : await waitForUi(() => document.querySelector<HTMLElement>('[data-testid^="metadata-"][data-testid$="-table"]'));
  const inColumn = (cell: Element) => !column || cell.closest(`[data-metadata-column-id]`)?.getAttribute("data-metadata-column-id") === column || cell.getAttribute("data-metadata-column-id") === column;
  let cell: HTMLElement | null = null;
  if (flag(step, "preserveSelection")) {
    cell = Array.from(grid.querySelectorAll<HTMLElement>("[data-metadata-focusable-cell][data-selected]")).find(inColumn) ?? null;
  }
  if (!cell) {
    const row = numberOr(step, "row", 0);
    await scrollGridToRecord(grid, row);
    cell = await waitForUi(() =>
      Array.from(grid.querySelectorAll<HTMLElement>("[data-metadata-focusable-cell]")).find(
        (element) => element.getAttribute("data-metadata-focusable-cell")!.startsWith(`${row}:`) && inColumn(element),
      ),
    );
  }
  cell.scrollIntoView?.({ block: "center", inline: "center" });
  const { x, y } = centreOf(cell);
  await movePointer(x, y, 360);
  dispatch(cell, "MouseEvent", "contextmenu", pointerInit(x, y, { button: 2, buttons: 2 }));
  await waitForUi(() => elementsOfRole("menu").find((menu) => accessibleName(menu) === "Metadata cell actions"));
}

async function selectDeviceRows(step: CampaignStep) {
  const rows = numbers(step, "rows");
  const grid = byTestId("metadata-devices-table") ?? document;
  for (let i = 0; i < rows.length; i += 1) {
    const label = `Select metadata row ${rows[i] + 1}`;
    // The rail is found by its name, whatever role the grid gives it.
    const rail = await waitForUi(() => byAttribute("aria-label", label, grid));
    await pressWithModifiers(rail, { multi: i > 0, shift: false });
  }
}

async function selectCellRange(step: CampaignStep) {
  const start = text(step, "start");
  const end = text(step, "end");
  await pressWithModifiers(await waitForUi(() => byAttribute("data-metadata-focusable-cell", start)), { multi: false, shift: false });
  await pressWithModifiers(await waitForUi(() => byAttribute("data-metadata-focusable-cell", end)), { multi: false, shift: true });
}

async function sortColumn(step: CampaignStep) {
  const column = text(step, "column");
  const direction = step.direction === "descending" ? "descending" : "ascending";
  for (let round = 0; round < 3; round += 1) {
    const control = await waitForUi(() =>
      Array.from(document.querySelectorAll<HTMLElement>("[data-metadata-sort-column]")).find((element) => spokenText(element) === column),
    );
    const header = control.closest<HTMLElement>('[role="columnheader"]') ?? control;
    if (header.getAttribute("aria-sort") === direction) return;
    await clickElement(control);
  }
  throw new Error(`Could not sort ${column} ${direction}`);
}

function searchInput(): HTMLElement | null {
  const hook = document.querySelector<HTMLElement>('[data-testid$="-search"]');
  if (!hook) return null;
  return hook.matches("input, textarea") ? hook : hook.querySelector<HTMLElement>("input, textarea");
}

// ---- the table ---------------------------------------------------------------------------------------------

async function waitForTexts(values: string[], timeoutMs: number) {
  for (const value of values) await waitForPageText(value, true, timeoutMs);
}

const noEffect: Action = async () => {};

export const CAMPAIGN_ACTIONS: Record<string, Action> = {
  // navigation and roles
  "open-tab": (step) => clickRole("tab", text(step, "name")),
  "open-companion-tab": (step) => clickRole("tab", text(step, "name")),
  "open-metadata-workbench": async (step) => {
    const name = text(step, "name");
    await clickRole("tab", "Metadata Composer");
    await waitForUi(() => byTestId("metadata-tab"));
    await clickRole("tab", name);
  },
  "click-role": (step) => clickRole(text(step, "role"), text(step, "name")),
  "choose-menu-item": (step) => clickRole("menuitem", text(step, "name")),
  "choose-recovery-action": (step) => clickRole("button", text(step, "name")),
  "set-time-display": (step) => clickRole("button", text(step, "name")),
  "open-project-switcher": async () => {
    await clickElement(await waitForUi(() => byTestId("project-switcher")?.querySelector<HTMLElement>("button")));
  },
  "open-project": async (step, base) => {
    const path = campaignProjectPath(base, text(step, "name"));
    const { useProjectStore } = await import("../../shared/workspace");
    await useProjectStore.getState().open(path);
  },
  "show-map": () => clickLabelled("Show map"),
  "show-all-columns": () => clickLabelled("Show all columns"),
  "collapse-group": (step) => clickLabelled(`Collapse ${text(step, "name")} columns`),

  // waits and checks
  "wait-for-text": (step) => waitForPageText(text(step, "text"), true, numberOr(step, "timeoutMs", 120_000)),
  "wait-for-no-text": (step) => waitForPageText(text(step, "text"), false, numberOr(step, "timeoutMs", 120_000)),
  "wait-for-role": async (step) => {
    const role = text(step, "role");
    const name = text(step, "name");
    await waitForUi(() => findByRole(role, name), numberOr(step, "timeoutMs", 120_000));
  },
  "wait-for-dialog": async (step) => {
    const name = text(step, "name");
    await waitForUi(() => findByRole("dialog", name, true), numberOr(step, "timeoutMs", 20_000));
  },
  "wait-for-preview": async (step) => {
    await waitForUi(() => byTestId("device-log-mining-preview-table"), numberOr(step, "timeoutMs", 120_000));
  },
  "wait-for-stable-ui": (step) => sleep(numberOr(step, "ms", 800)),
  "verify-menu-item": async (step) => {
    const name = text(step, "name");
    const item = await waitForUi(() => findByRole("menuitem", name), numberOr(step, "timeoutMs", 20_000));
    if (typeof step.disabled === "boolean") {
      const disabled =
        item.getAttribute("aria-disabled") === "true" || item.hasAttribute("data-disabled") || (item as HTMLButtonElement).disabled === true;
      if (disabled !== step.disabled) throw new Error(`Menu item ${name} disabled state did not match the recipe`);
    }
  },
  "verify-menu-items": async (step) => {
    for (const name of texts(step, "items")) await waitForUi(() => findByRole("menuitem", name), numberOr(step, "timeoutMs", 20_000));
  },
  "verify-controlled-recent-list": () => waitForTexts(["TB-example-validation", "TB-example-review"], 20_000),
  "verify-preview": (step) => waitForTexts([text(step, "removedSerial"), text(step, "attachmentRewrite")], 20_000),
  "wait-for-map-ready": (step) =>
    waitForMap({
      timeoutMs: numberOr(step, "timeoutMs", MAP_TIMEOUT_MS),
      mayBeEmpty: flag(step, "mapMayBeEmpty"),
    }).then(() => {}),

  // chart controls
  "set-detection-grouping": async (step) => {
    const name = text(step, "name");
    await chooseInSelect("detection-chart-grouping", name);
    const pattern = optionalText(step, "expectPattern");
    if (pattern) {
      const expression = new RegExp(pattern, "u");
      await waitForUi(() => expression.test(textOf(document.body)), 20_000);
    }
  },
  "set-chart-control": async (step) => {
    const label = text(step, "label");
    const id = CHART_CONTROLS[label];
    if (!id) throw new Error(`Unsupported chart control: ${label}`);
    await chooseInSelect(id, text(step, "value"));
  },
  "select-series": async (step) => {
    const left = text(step, "left");
    const right = text(step, "right");
    await chooseInSelect("diagnostics-chart-left-axis", left);
    await chooseInSelect("diagnostics-chart-right-axis", right);
  },
  "enable-min-max": async (step) => {
    await setSwitch("diagnostics-chart-left-aggregate-range", flag(step, "left"));
    await setSwitch("diagnostics-chart-right-aggregate-range", flag(step, "right"));
  },
  "resize-diagnostics-panel": async (step) => {
    const key = text(step, "keyboard");
    const count = number(step, "count");
    const handle = await waitForUi(() => byLabel("Resize diagnostics panel"));
    handle.focus();
    for (let i = 0; i < count; i += 1) {
      if (i > 0) await sleep(20);
      keyDown(handle, key, { code: key });
    }
  },

  // detail matrix and overview
  "scroll-detail-matrix": scrollDetailMatrix,
  "pan-detail-matrix": panDetailMatrix,
  "hover-detail-matrix": hoverDetailMatrix,
  "hover-detail-bin": hoverDetailBin,
  "brush-overview-range": brushOverviewRange,
  "drag-overview-selection": dragOverviewSelection,

  // map
  "set-map-mode": (step) =>
    pressMapMode(step.mode === "synctag" ? "Show synctag performance map" : "Show animal detection map"),
  "show-animal-detection-map": async () => {
    await pressMapMode("Show animal detection map");
    await waitForMap({ timeoutMs: MAP_TIMEOUT_MS, mayBeEmpty: false });
  },
  "set-map-neighbour-radius": setNeighbourRadius,
  "set-map-neighbor-radius": setNeighbourRadius,
  "hover-map": (step) => hoverHook(step, "records-map-view", 1300),
  "inspect-map-station": async (step) => {
    const target = byLabel("Receiver map") ?? byTestId("records-map-view") ?? document.body;
    await gesture(step, true, () => hoverElement(target, 0.58, 0.42, 900));
  },

  // diagnostics and ranking
  "hover-diagnostics-chart": (step) => hoverHook(step, "diagnostics-chart-plot", 1000),
  "inspect-diagnostics-sample": async (step) => {
    const plot = await waitForUi(() => byTestId("diagnostics-chart-plot"));
    await gesture(step, true, () => hoverElement(plot, 0.55, 0.45, 900));
  },
  "pin-ranked-row": async (step) => {
    const wanted = text(step, "text");
    const row = await waitForUi(() => {
      const table = byTestId("records-ranked-table");
      return table && elementsOfRole("row", table).find((element) => textOf(element).includes(wanted));
    });
    await clickElement(row);
  },
  "hold-inspect-modifier": async () => holdInspectModifier(),

  // metadata grid
  "scroll-metadata-table": scrollMetadataTable,
  "open-cell-context-menu": openCellContextMenu,
  "type-filter": async (step) => {
    const value = text(step, "value");
    await typeInto(await waitForUi(() => document.querySelector<HTMLElement>("[data-metadata-edit-input]")), value);
  },
  search: async (step) => {
    const value = text(step, "value");
    await typeInto(await waitForUi(searchInput), value);
  },
  "select-device-rows": selectDeviceRows,
  "select-cell-range": selectCellRange,
  "open-merge-preview": async () => {
    await clickElement(await waitForUi(() => byTestId("metadata-devices-table-merge-selected-devices")));
    await waitForUi(() => findByRole("dialog", "Merge Selected Devices", true));
  },
  "set-surviving-serial": async (step) => {
    const value = text(step, "value");
    await typeInto(await waitForUi(() => document.querySelector<HTMLElement>('input[list="metadata-device-merge-serials"]')), value);
  },
  "sort-column": sortColumn,

  // for the campaign's outside driver
  pause: noEffect,
  "launch-desktop-build": noEffect,
  "set-theme": noEffect,
  "capture-native-window": noEffect,
  "capture-native-window-and-crop": noEffect,
  "capture-clip": noEffect,
};

/** Runs one step to the end of its visible effect. */
export async function runCampaignStep(step: CampaignStep, baseProjectPath: string): Promise<void> {
  const action = typeof step?.action === "string" ? step.action : String(step?.action);
  const run = Object.prototype.hasOwnProperty.call(CAMPAIGN_ACTIONS, action) ? CAMPAIGN_ACTIONS[action] : undefined;
  if (!run) throw new Error(`Unsupported media campaign action: ${action}`);
  await run(step, baseProjectPath);
}
