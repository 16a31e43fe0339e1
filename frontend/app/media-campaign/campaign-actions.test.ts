import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { campaignProjectPath, runCampaignStep } from "./campaign-actions";
import { campaignTiming, resetCampaignInput, spokenText } from "./campaign-input";
import type { FakeElement } from "./fake-dom";
import { FakeElement as Element, installFakeDom, removeFakeDom } from "./fake-dom";
import { DEFAULT_UI_PREFERENCES } from "../ui-preferences-schema";
import { buildStartingPreferences } from "./starting-state";

const realTiming = { ...campaignTiming };
let time = 0;

beforeEach(() => {
  time = 0;
  campaignTiming.now = () => time;
  campaignTiming.sleep = async (ms) => {
    time += ms;
  };
  campaignTiming.frame = async () => {
    time += 16;
  };
  resetCampaignInput();
});

afterEach(() => {
  Object.assign(campaignTiming, realTiming);
  removeFakeDom();
});

describe("campaign project paths", () => {
  it.each([
    ["/data/TB-example", "TB-example", "/data/TB-example"],
    ["/data/TB-example", "TB-example-review", "/data/TB-example-review"],
    ["C:\\Media\\TB-example", "TB-example-lookup", "C:\\Media\\TB-example-lookup"],
  ])("%s with %s is %s", (base, name, path) => {
    expect(campaignProjectPath(base, name)).toBe(path);
  });

  it.each([
    ["/data/TB-example", "other", "Unsupported campaign project name: other"],
    ["/data/TB-example", "TB-example-Review", "Unsupported campaign project name: TB-example-Review"],
    ["/data/TB-example/", "TB-example", "Campaign base project must end in TB-example"],
    ["/data/TB-examples", "TB-example", "Campaign base project must end in TB-example"],
    ["/data/Other", "TB-example-review", "Campaign base project must end in TB-example"],
    ["TB-example", "TB-example", "Campaign base project must end in TB-example"],
  ])("%s with %s fails: %s", (base, name, message) => {
    expect(() => campaignProjectPath(base, name)).toThrow(new Error(message));
  });

  it("fails open-project on a base that ends in a slash before touching the page", async () => {
    await expect(runCampaignStep({ action: "open-project", name: "TB-example" }, "/data/TB-example/")).rejects.toThrow(
      "Campaign base project must end in TB-example",
    );
  });
});

describe("step parameters and actions checked before the page is touched", () => {
  // No DOM is installed: a step that reached for the page would fail with another error.
  it.each([
    [{ action: "open-tab" }, "open-tab.name must be a string"],
    [{ action: "open-tab", name: "  " }, "open-tab.name must be a string"],
    [{ action: "hover-map", yRatio: 0.5 }, "hover-map.xRatio must be a number"],
    [{ action: "hover-map", xRatio: "0.5", yRatio: 0.5 }, "hover-map.xRatio must be a number"],
    [{ action: "hover-map", xRatio: Number.NaN, yRatio: 0.5 }, "hover-map.xRatio must be a number"],
    [{ action: "set-chart-control", label: "Colour ramp", value: "magma" }, "Unsupported chart control: Colour ramp"],
    [{ action: "select-device-rows", rows: ["1"] }, "select-device-rows.rows must be an array of numbers"],
    [{ action: "verify-menu-items", items: [1] }, "verify-menu-items.items must be an array of strings"],
    [{ action: "scroll-metadata-table", table: "devices" }, "scroll-metadata-table.rowIndex must be a number"],
    [{ action: "dance" }, "Unsupported media campaign action: dance"],
    [{ action: "toString" }, "Unsupported media campaign action: toString"],
  ])("%o fails with %s", async (step, message) => {
    await expect(runCampaignStep(step as never, "/data/TB-example")).rejects.toThrow(new Error(message));
  });

  it("runs nothing for pause and the outside driver's actions", async () => {
    const { body, window } = installFakeDom();
    const button = new Element("button", { role: "tab" }, "Data Explorer");
    body.append(button);
    const actions = ["pause", "launch-desktop-build", "set-theme", "capture-native-window", "capture-native-window-and-crop", "capture-clip"];
    for (const action of actions) await runCampaignStep({ action }, "/data/TB-example");
    // No pointer drawn, no event or click anywhere, no time spent.
    expect(body.children).toEqual([button]);
    expect([...body.events, ...window.events, ...button.events]).toEqual([]);
    expect(button.clicks).toBe(0);
    expect(time).toBe(0);
  });
});

describe("actions on the page", () => {
  it("waits for the interface and times out with the page's text", async () => {
    installFakeDom();
    await expect(runCampaignStep({ action: "wait-for-text", text: "Ready", timeoutMs: 1000 }, "")).rejects.toThrow(
      "Timed out waiting for Corvantiline UI after 1000 ms",
    );
    expect(time).toBeGreaterThanOrEqual(1000);
  });

  it("finds no overview drawing", async () => {
    installFakeDom();
    await expect(runCampaignStep({ action: "brush-overview-range", startRatio: 0.1, endRatio: 0.6 }, "")).rejects.toThrow(
      "Overview SVG is unavailable",
    );
  });

  // The map as the Records tab shows it: the mode toggles, the view, and the summary with its statistics.
  function installMap(mode: "synctag" | "animal", statistics: Record<string, string>) {
    const { body } = installFakeDom();
    const pressed = (on: boolean) => ({ "data-state": on ? "on" : "off", "aria-pressed": String(on) });
    const summary = new Element("dl", { "data-testid": "records-map-summary" });
    const stats = Object.entries(statistics).map(([id, text]) => new Element("div", { "data-testid": `records-map-stat-${id}` }, text));
    summary.append(...stats);
    body.append(
      new Element("button", { "aria-label": "Show synctag performance map", ...pressed(mode === "synctag") }),
      new Element("button", { "aria-label": "Show animal detection map", ...pressed(mode === "animal") }),
      new Element("div", { "data-testid": "records-map-view" }, "Receiver map"),
      new Element("div", { "data-testid": "records-map-maplibre" }),
      new Element("div", { "data-testid": "detail-matrix" }),
      new Element("div", { "data-testid": "detail-range-readout" }, "1 Jan – 2 Jan"),
      summary,
    );
    return Object.fromEntries(stats.map((stat, index) => [Object.keys(statistics)[index], stat]));
  }

  const timedOut = "Timed out waiting for Corvantiline UI after 500 ms";
  const mapSteps = [
    { action: "wait-for-map-ready", timeoutMs: 500 },
    { action: "pan-detail-matrix", deltaY: 400, waitForMap: true, timeoutMs: 500 },
  ];

  it.each(mapSteps)("$action waits in synctag mode for stations and links unless the map may be empty", async (step) => {
    const stats = installMap("synctag", { stations: "Stations 3", links: "Links 0", "max-rate": "Max rate 2/hour" });
    await expect(runCampaignStep(step, "")).rejects.toThrow(timedOut);
    await runCampaignStep({ ...step, mapMayBeEmpty: true }, "");
    stats.links.ownText = "Links 1,204";
    await runCampaignStep(step, "");
    stats.stations.ownText = "Stations Updating...";
    await expect(runCampaignStep(step, "")).rejects.toThrow(timedOut);
  });

  it.each(mapSteps)("$action waits in animal mode for stations and receivers, the mode read from the page", async (step) => {
    const stats = installMap("animal", { stations: "Stations 3", receivers: "Receivers 0", animals: "Animals 4" });
    await expect(runCampaignStep(step, "")).rejects.toThrow(timedOut);
    await runCampaignStep({ ...step, mapMayBeEmpty: true }, "");
    stats.receivers.ownText = "Receivers 2";
    await runCampaignStep(step, "");
    await runCampaignStep({ action: "show-animal-detection-map" }, "");
  });

  it("clicks a tab by its name, ignoring case, with the drawn pointer on screen", async () => {
    const { body } = installFakeDom();
    const tab = new Element("button", { role: "tab" }, "Data Explorer");
    body.append(new Element("button", { role: "tab" }, "File Manager"), tab);
    await runCampaignStep({ action: "open-tab", name: "data explorer" }, "");
    expect(tab.clicks).toBe(1);
    expect(tab.events.map((event) => event.type)).toEqual(["pointerenter", "pointermove", "mousemove", "pointerdown", "mousedown", "pointerup", "mouseup"]);
    expect(body.children.at(-1)!.dataset.mediaCampaignCursor).toBe("true");
  });

  it("sets only the switches that differ from the wanted state", async () => {
    const { body } = installFakeDom();
    const left = new Element("button", { id: "diagnostics-chart-left-aggregate-range", "data-state": "checked" });
    const right = new Element("button", { id: "diagnostics-chart-right-aggregate-range", "aria-checked": "false" });
    body.append(left, right);
    await runCampaignStep({ action: "enable-min-max", left: true, right: true }, "");
    expect([left.clicks, right.clicks]).toEqual([0, 1]);
  });

  it("sorts a column until its header shows the direction, and clicks nothing when it already does", async () => {
    const { body } = installFakeDom();
    const header = new Element("div", { role: "columnheader", "aria-sort": "ascending" });
    const control = new Element("button", { "data-metadata-sort-column": "serial" }, "Serial");
    header.append(control);
    body.append(header);
    // Once sorted, the control also holds an arrow hidden from readers.
    control.append(new Element("span", { "aria-hidden": "true" }, "▲"));
    control.onEvent = (event) => {
      if (event.type === "click") header.setAttribute("aria-sort", header.getAttribute("aria-sort") === "ascending" ? "descending" : "ascending");
    };
    await runCampaignStep({ action: "sort-column", column: "Serial" }, "");
    expect(control.clicks).toBe(0);
    await runCampaignStep({ action: "sort-column", column: "Serial", direction: "descending" }, "");
    expect(control.clicks).toBe(1);

    control.onEvent = null;
    await expect(runCampaignStep({ action: "sort-column", column: "Serial", direction: "ascending" }, "")).rejects.toThrow(
      "Could not sort Serial ascending",
    );
    expect(control.clicks).toBe(4);
  });

  it("pins a row of the ranked table only, waiting while the table is missing", async () => {
    const { body } = installFakeDom();
    const elsewhere = new Element("div", { role: "row" }, "Tag 4821 1,200 detections");
    body.append(elsewhere);
    await expect(runCampaignStep({ action: "pin-ranked-row", text: "Tag 4821" }, "")).rejects.toThrow(
      "Timed out waiting for Corvantiline UI after 20000 ms",
    );
    const table = new Element("div", { "data-testid": "records-ranked-table" });
    const rows = ["Tag 4820 90 detections", "Tag 4821 1,200 detections"].map((text) => new Element("div", { role: "row" }, text));
    table.append(...rows);
    body.append(table);
    await runCampaignStep({ action: "pin-ranked-row", text: "Tag 4821" }, "");
    expect([elsewhere.clicks, rows[0].clicks, rows[1].clicks]).toEqual([0, 0, 1]);
  });

  it("hears an element's text without the nodes hidden from readers, even when their text also shows", () => {
    installFakeDom();
    const heading = new Element("button", {}, "Detections");
    heading.append(new Element("span", { "aria-hidden": "true" }, "s"), new Element("span", {}, "per hour"));
    expect(spokenText(heading as never)).toBe("Detections per hour");
  });

  it("presses row rails by their name whatever their role, the later ones with the multi-select flags", async () => {
    const { body } = installFakeDom();
    const grid = new Element("div", { "data-testid": "metadata-devices-table" });
    const rails = [1, 2, 3].map((n) => new Element("button", { "aria-label": `Select metadata row ${n}`, "aria-pressed": "false" }));
    grid.append(...rails);
    body.append(grid);
    await runCampaignStep({ action: "select-device-rows", rows: [0, 2] }, "");
    const downs = (element: FakeElement) => element.events.filter((event) => event.type === "pointerdown").map((event) => event.init);
    expect(downs(rails[0])).toMatchObject([{ ctrlKey: false, metaKey: false, shiftKey: false }]);
    expect(downs(rails[1])).toEqual([]);
    expect(downs(rails[2])).toMatchObject([{ ctrlKey: true, metaKey: true, shiftKey: false }]);
    expect(rails.every((rail) => rail.clicks === 0)).toBe(true);
  });

  it("scrolls the grid body until the record is rendered before opening a cell's action menu", async () => {
    const { body } = installFakeDom();
    const grid = new Element("div", { "data-testid": "metadata-stations-table" });
    const gridBody = new Element("div", { "data-testid": "metadata-stations-table-body" });
    gridBody.clientHeight = 400;
    body.append(grid, gridBody);
    // Twenty records per 400 pixels are rendered around the scroll position.
    const menu = new Element("div", { role: "menu", "aria-label": "Metadata cell actions" });
    const render = () => {
      grid.children = [];
      const first = Math.floor(gridBody.scrollTop / 20);
      for (let row = first; row < first + 20; row += 1) {
        const cell = new Element("div", { "data-metadata-focusable-cell": `${row}:0:1`, "data-metadata-column-id": "station_name" });
        cell.onEvent = (event) => event.type === "contextmenu" && body.append(menu);
        grid.append(cell);
      }
    };
    render();
    gridBody.onEvent = (event) => event.type === "scroll" && render();
    await runCampaignStep({ action: "open-cell-context-menu", table: "Stations", row: 57, column: "station_name" }, "");
    expect(gridBody.scrollTop).toBeGreaterThan(0);
    const rendered = grid.querySelector('[data-metadata-focusable-cell="57:0:1"]')!;
    expect(rendered.events.find((event) => event.type === "contextmenu")?.init).toMatchObject({ button: 2 });
  });
});

describe("the starting preferences", () => {
  it("start light, on the Records tab, with no specific ids, whatever the request asks", () => {
    const built = buildStartingPreferences(
      DEFAULT_UI_PREFERENCES,
      {
        appSettings: {
          theme: "dark",
          active_tab: "files",
          files: { filter: "VR2" },
          records: {
            perspective: "transmitter_id",
            workspace_layout: { left_width: 300 },
            transmitter_id_scope: { mode: "criteria", criteria: { specific_ids: ["A69-1601-1"] } },
            selected_range_micros: { start: 0, end: 10_000_000, project_root: "/elsewhere" },
          },
        },
      },
      "/data/TB-example",
    ) as Record<string, Record<string, unknown>>;
    expect(built).toMatchObject({ version: 1, theme: "light", active_tab: "records", files: { filter: "VR2", sort_direction: "asc" } });
    expect(built.records).toMatchObject({
      perspective: "transmitter_id",
      workspace_layout: { left_width: 300, right_width: 360 },
      transmitter_id_scope: { mode: "criteria", criteria: { specific_ids: [] } },
      selected_range_micros: { start: 0, end: 10_000_000, project_root: "/data/TB-example" },
      metric: DEFAULT_UI_PREFERENCES.records.metric,
    });
  });

  it("refuse a request without appSettings with a clear message", () => {
    expect(() => buildStartingPreferences(DEFAULT_UI_PREFERENCES, {}, "/data/TB-example")).toThrow(
      "Media campaign initialState.appSettings must be an object",
    );
  });
});
