// Detail matrix flows in Debian's Chromium against `corvantiline --serve`, on generated logs with
// matching deployment metadata: heat-map pixels against the driver's `detail_matrix`, perspectives
// from the metadata, points drawn by WebGL2 and by Canvas 2D after a lost context, drag and pan,
// no cells of an old bin width while the new width's answer is awaited, and cells held for an awaited
// answer drawn as a fresh drawing draws them once a pan rests.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { artifacts, assert, runFlows, waitFor } from "./harness.mjs";
import {
  MARKUP_STATION, compilePageModules, openDataExplorer, prepareRecordsProject, twinOf, withProject,
} from "./records-fixture.mjs";

const shots = join(artifacts, "matrix");
mkdirSync(shots, { recursive: true });

// The page's own colour, grouping and jitter functions.
const M = await compilePageModules([
  'export { heatmapLegendSteps, legendStepFor } from "./records/colour-scales.ts";',
  'export { detectionMarker, jitterOffsetPx } from "./records/detail-matrix-view-model.ts";',
  'export { compareNatural } from "./shared/natural-order.ts";',
]);

// The page holds its project open, so the driver asks a twin made from the same generated logs.
const fixture = prepareRecordsProject({ files: 6, detRows: 3000 });
const twin = twinOf(fixture);
const driver = (command, args) => withProject(twin.data, twin.project, command, args);

const openExplorer = (browser, fn, options) => openDataExplorer(browser, fixture.data, fn, options);

const matrix = (page) => page.getByTestId("detail-matrix");

async function matrixState(page) {
  return page.evaluate(() => {
    const root = document.querySelector('[data-testid="detail-matrix"]');
    if (!root) return null;
    const rows = [...root.querySelectorAll("[data-row-id]")].map((row) => row.getAttribute("data-row-id"));
    return {
      rows,
      mode: root.getAttribute("data-render-mode"),
      renderer: root.getAttribute("data-body-renderer"),
      updating: root.getAttribute("data-updating") === "true",
      domainStart: Number(root.getAttribute("data-domain-start-micros")),
      domainEnd: Number(root.getAttribute("data-domain-end-micros")),
      plotWidth: Number(root.getAttribute("data-plot-width")),
      binWidth: Number(root.getAttribute("data-bin-width-micros")),
      noData: getComputedStyle(root).getPropertyValue("--records-no-data").trim(),
    };
  });
}

async function settledMatrix(page, check = () => true, message = "the matrix settled") {
  return waitFor(async () => {
    const state = await matrixState(page);
    return state && !state.updating && state.rows.length > 0 && check(state) ? state : null;
  }, message, 30000);
}

/** Colours at points of the matrix element (x, y relative to it), read from an element screenshot. */
async function pixelsAt(page, points) {
  const png = await matrix(page).screenshot();
  return page.evaluate(
    async ({ b64, points }) => {
      const image = new Image();
      image.src = `data:image/png;base64,${b64}`;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext("2d");
      context.drawImage(image, 0, 0);
      const scale = image.width / document.querySelector('[data-testid="detail-matrix"]').getBoundingClientRect().width;
      return points.map(([x, y]) => [...context.getImageData(Math.round(x * scale), Math.round(y * scale), 1, 1).data].slice(0, 3));
    },
    { b64: png.toString("base64"), points },
  );
}

const rgbOf = (text) => {
  const hex = /^#([0-9a-f]{6})$/i.exec(text);
  if (hex) return [0, 2, 4].map((i) => Number.parseInt(hex[1].slice(i, i + 2), 16));
  const rgb = /rgb\((\d+),\s*(\d+),\s*(\d+)\)/.exec(text);
  if (rgb) return rgb.slice(1, 4).map(Number);
  throw new Error(`not a colour: ${text}`);
};
const near = (a, b, tolerance) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
const blend = (top, bottom, alpha) => top.map((v, i) => Math.round(v * alpha + bottom[i] * (1 - alpha)));

const LEFT = 104;
const TOP = 34;
const ROW = 16;

/** Drags on the matrix from one plot x to another, at the first row. */
async function dragAcross(page, fromX, toX, { shift = false } = {}) {
  const box = await matrix(page).boundingBox();
  const y = box.y + TOP + 8;
  await page.mouse.move(box.x + fromX, y);
  if (shift) await page.keyboard.down("Shift");
  await page.mouse.down();
  await page.mouse.move(box.x + (fromX + toX) / 2, y, { steps: 3 });
  await page.mouse.move(box.x + toX, y, { steps: 3 });
  await page.mouse.up();
  if (shift) await page.keyboard.up("Shift");
}

const readout = (page) => page.getByTestId("detail-range-readout").innerText();

/**
 * The page's `detail_matrix` answers held while `holding()` is true: each is fetched at once and handed
 * to the page only when its release, pushed to `held`, is called. Installed before the page loads.
 */
const holdMatrixAnswers = (holding, held) => (page) =>
  page.route("**/invoke", async (route) => {
    const body = route.request().postDataJSON();
    if (!holding() || body?.cmd !== "detail_matrix") return route.continue();
    const response = await route.fetch().catch(() => null);
    held.push(() => (response ? route.fulfill({ response }) : route.abort()).catch(() => {}));
  });

/** Zooms from the whole Dataset to about six hours in its busiest part: points mode. */
async function zoomToPoints(page) {
  const start = await settledMatrix(page);
  const span = start.domainEnd - start.domainStart;
  const days = (start.plotWidth * 4 * 86_400_000_000) / span;
  const busiest = fixture.extent.min_micros + (fixture.extent.max_micros - fixture.extent.min_micros) * 0.45;
  const x0 = LEFT + ((busiest - start.domainStart) / span) * start.plotWidth;
  await dragAcross(page, x0, x0 + Math.max(6, days));
  const zoomed = await settledMatrix(page, (s) => s.domainEnd - s.domainStart < 10 * 86_400_000_000, "zoomed to days");
  const hours = (zoomed.plotWidth * 6 * 3_600_000_000) / (zoomed.domainEnd - zoomed.domainStart);
  await dragAcross(page, LEFT + 10, LEFT + 10 + hours);
  return settledMatrix(page, (s) => s.mode === "points" && s.renderer === "points-webgl", "points by WebGL2");
}

/**
 * Checks the drawn heat map against a `detail_matrix` answer: sampled cells show the band colour of
 * their value, and buckets inside a row's span without a cell show the no-data colour. Returns the
 * samples (cell, row id, points relative to the matrix element).
 */
async function expectCellsDrawn(page, state, args, answer, answerRows) {
  const expectedOrder = [...answerRows].sort(M.compareNatural);
  const bands = M.heatmapLegendSteps(args.metric, 200, "viridis");
  const span = state.domainEnd - state.domainStart;
  const width = (args.bucket_width_micros / span) * state.plotWidth;
  assert(width >= 3, `cells are wide enough to sample (${width} px)`);
  const xOf = (t) => LEFT + ((t - state.domainStart) / span) * state.plotWidth;
  const samples = [];
  const empties = [];
  expectedOrder.forEach((id, displayIndex) => {
    const rowIndex = answerRows.indexOf(id);
    const cells = answer.cells.filter((cell) => cell.row_index === rowIndex);
    const starts = new Set(cells.map((cell) => cell.start_micros));
    const y = TOP + displayIndex * ROW + 8;
    for (const cell of cells.filter((_, i) => i % 7 === 3).slice(0, 4)) {
      const x = xOf(cell.start_micros);
      if (x < LEFT || x + width > LEFT + state.plotWidth) continue;
      samples.push({ cell, id, points: [[x + width * 0.3, y], [x + width * 0.7, y]] });
    }
    // A bucket inside the row's span without a cell is a value-0 bucket: the row band shows.
    const first = Math.min(...starts);
    for (let t = first; t < Math.max(...starts) && empties.length < displayIndex + 1; t += args.bucket_width_micros) {
      if (!starts.has(t) && xOf(t) >= LEFT && xOf(t) + width <= LEFT + state.plotWidth) {
        empties.push([[xOf(t) + width * 0.3, y], [xOf(t) + width * 0.7, y]]);
      }
    }
  });
  assert(samples.length >= 6, `enough sampled cells (${samples.length})`);
  const colours = await pixelsAt(page, samples.flatMap((s) => s.points));
  samples.forEach((sample, i) => {
    const expected = rgbOf(M.legendStepFor(sample.cell.value, bands).color);
    const seen = colours.slice(2 * i, 2 * i + 2);
    assert(
      seen.some((rgb) => near(rgb, expected, 8)),
      `cell ${sample.id} @${sample.cell.start_micros} value ${sample.cell.value}: ${JSON.stringify(seen)} vs ${expected}`,
    );
  });
  if (empties.length > 0) {
    const noData = rgbOf(state.noData);
    const seen = await pixelsAt(page, empties.flat());
    for (let i = 0; i < empties.length; i += 1) {
      assert(seen.slice(2 * i, 2 * i + 2).some((rgb) => near(rgb, noData, 6)), `a value-0 bucket shows the no-data colour`);
    }
  }
  return samples;
}

const flows = {
  async "heat map: natural row order, cell colours from the driver's answer, Alt tooltip"(browser) {
    await openExplorer(browser, async ({ page, lastArgs }) => {
      const state = await settledMatrix(page, (s) => s.mode === "heatmap");
      const rowsAnswer = driver("detail_matrix_rows", lastArgs("detail_matrix_rows"));
      const expectedOrder = [...rowsAnswer.rows].sort(M.compareNatural);
      assert(JSON.stringify(state.rows) === JSON.stringify(expectedOrder), `rows in natural order: ${state.rows} vs ${expectedOrder}`);
      const args = lastArgs("detail_matrix");
      assert(args.include_rows === false && args.include_cells === true, "cells only are asked");
      const answer = driver("detail_matrix", args);
      assert(answer.cells.length > 0, "the answer has cells");
      const samples = await expectCellsDrawn(page, state, args, answer, rowsAnswer.rows);
      await page.screenshot({ path: join(shots, "heatmap-light-1440.png") });

      // With Alt held the bin under the pointer shows the driver's bin_detail.
      const probe = samples[0];
      const box = await matrix(page).boundingBox();
      await page.mouse.move(box.x + probe.points[0][0], box.y + probe.points[0][1]);
      await page.keyboard.down("Alt");
      await page.mouse.move(box.x + probe.points[0][0] + 1, box.y + probe.points[0][1]);
      const detail = driver("bin_detail", {
        perspective: args.perspective,
        row_id: probe.id,
        start_micros: probe.cell.start_micros,
        end_micros: probe.cell.start_micros + args.bucket_width_micros,
        transmitter_scope: "all_detected",
      });
      const tooltip = page.getByRole("tooltip");
      await waitFor(async () => {
        const text = (await tooltip.count()) > 0 ? await tooltip.innerText() : "";
        return text.includes("Detections") && !text.includes("Updating...") ? text : null;
      }, "the bin tooltip's answer");
      const text = await tooltip.innerText();
      for (const part of ["Bin", "Receiver", probe.id, "Detection rate", "Distinct Transmitters", detail.detection_count.toLocaleString("en-US")]) {
        assert(text.includes(part), `bin tooltip shows ${part}: ${text}`);
      }
      await page.screenshot({ path: join(shots, "heatmap-tooltip.png") });
      await page.keyboard.up("Alt");
      await waitFor(async () => (await tooltip.count()) === 0, "the tooltip goes with the Alt key");
    });
  },

  async "perspectives: station and animal rows from the metadata, no old rows while loading"(browser) {
    let hold = null;
    await openExplorer(
      browser,
      async ({ page }) => {
        await settledMatrix(page);
        const release = [];
        hold = (route) => release.push(() => route.continue());
        await page.locator("#detection-chart-grouping").click();
        await page.getByRole("option", { name: "Receiver station", exact: true }).click();
        await waitFor(async () => release.length > 0, "the new rows are asked");
        await page.waitForTimeout(300);
        const during = await matrixState(page);
        assert(during.rows.length === 0, `no rows of the old perspective while the new answer loads: ${during.rows}`);
        hold = null;
        release.forEach((go) => go());
        const stations = driver("detail_matrix_rows", { perspective: "receiver_station", transmitter_scope: "all_detected" });
        const state = await settledMatrix(page, (s) => s.rows.length === stations.rows.length, "station rows");
        assert(
          JSON.stringify([...state.rows].sort()) === JSON.stringify([...fixture.stations.map((s) => s.name)].sort()),
          `the rows are the metadata's stations: ${state.rows}`,
        );
        const markup = await page.evaluate((name) => {
          const root = document.querySelector('[data-testid="detail-matrix"]');
          const row = [...root.querySelectorAll("[data-row-id]")].find((r) => r.getAttribute("data-row-id") === name);
          return { text: row?.textContent, images: root.querySelectorAll("img").length };
        }, MARKUP_STATION);
        assert(markup.text === MARKUP_STATION && markup.images === 0, `a markup-like station name is text: ${JSON.stringify(markup)}`);
        await page.locator("#detection-chart-grouping").click();
        await page.getByRole("option", { name: "Animal", exact: true }).click();
        const animals = await settledMatrix(page, (s) => s.rows.every((id) => id.startsWith("Animal ")), "animal rows");
        assert(animals.rows.length === fixture.tagIds.length, `one row per tagged animal: ${animals.rows}`);
      },
      {
        beforeLoad: (page) =>
          page.route("**/invoke", (route) => {
            const body = route.request().postDataJSON();
            if (hold && body?.cmd === "detail_matrix_rows") return hold(route);
            return route.continue();
          }),
      },
    );
  },

  async "points: WebGL2 draws the detections, highlights ring and mute, Canvas 2D after a lost context"(browser) {
    await openExplorer(browser, async ({ page, lastArgs }) => {
      const state = await zoomToPoints(page);
      assert(state.binWidth <= 600_000_000, `bins of 10 minutes or less (${state.binWidth})`);
      const webgl = await page.evaluate(() => {
        const canvas = document.querySelector('[data-testid="detail-matrix-canvas"]');
        const gl = canvas.getContext("webgl2");
        window.__firstCanvas = canvas;
        return { kind: canvas.getAttribute("data-canvas-kind"), webgl2: gl !== null && !gl.isContextLost() };
      });
      assert(webgl.kind === "points-webgl" && webgl.webgl2, `WebGL2 really draws the points: ${JSON.stringify(webgl)}`);

      const detArgs = lastArgs("det_window");
      const window = driver("det_window", detArgs);
      const span = state.domainEnd - state.domainStart;
      const markers = window.rows
        .map((row) => M.detectionMarker(row, "receiver_serial"))
        .filter((m) => m && state.rows.includes(m.rowId) && m.timeMicros > state.domainStart && m.timeMicros < state.domainEnd);
      assert(markers.length >= 5, `detections in the window (${markers.length})`);
      const at = (m) => [
        LEFT + ((m.timeMicros - state.domainStart) / span) * state.plotWidth,
        TOP + state.rows.indexOf(m.rowId) * ROW + 8 + M.jitterOffsetPx(m.jitterUnit),
      ];
      const checkPoints = async (label, expectedFor) => {
        const sample = markers.slice(0, 40);
        const seen = await pixelsAt(page, sample.map(at));
        const hits = sample.filter((m, i) => near(seen[i], expectedFor(m), 40)).length;
        assert(hits >= sample.length * 0.75, `${label}: ${hits} of ${sample.length} points in their colour`);
      };
      const colourOf = (m) => rgbOf(m.receiverBuiltin ? "#f59e0b" : "#2563eb");
      await checkPoints("WebGL2 points", colourOf);
      await page.screenshot({ path: join(shots, "points-webgl-light-1440.png") });

      // Highlighting one received transmitter mutes every other point to 0.34.
      const target = markers.find((m) => !m.receiverBuiltin);
      const table = page.getByTestId("records-ranked-table");
      await table.getByRole("row", { name: new RegExp(target.transmitterId) }).first().click();
      const noData = rgbOf(state.noData);
      await waitFor(async () => {
        const other = markers.find((m) => m.transmitterId !== target.transmitterId);
        const [seen] = await pixelsAt(page, [at(other)]);
        return near(seen, blend(colourOf(other), noData, 0.34), 40);
      }, "other points muted");
      await page.screenshot({ path: join(shots, "points-highlighted.png") });
      await page.getByRole("button", { name: "Clear highlights" }).click();

      await page.evaluate(() => {
        const canvas = document.querySelector('[data-testid="detail-matrix-canvas"]');
        canvas.getContext("webgl2").getExtension("WEBGL_lose_context").loseContext();
      });
      await waitFor(async () => (await matrixState(page)).renderer === "points-canvas2d", "Canvas 2D after the lost context");
      const replaced = await page.evaluate(() => document.querySelector('[data-testid="detail-matrix-canvas"]') !== window.__firstCanvas);
      assert(replaced, "the Canvas 2D drawing is on a new canvas element");
      await page.waitForTimeout(200);
      await checkPoints("Canvas 2D points", colourOf);
      await page.screenshot({ path: join(shots, "points-canvas2d-light-1440.png") });
    });
  },

  async "gestures: drag to zoom, Shift-drag pans whole bins, clicks, label picks and scrub"(browser) {
    await openExplorer(browser, async ({ page }) => {
      const state = await settledMatrix(page);
      const before = await readout(page);
      const box = await matrix(page).boundingBox();
      await page.mouse.move(box.x + LEFT + 300, box.y + TOP + 8);
      await page.mouse.down();
      await page.mouse.move(box.x + LEFT + 303, box.y + TOP + 8);
      await page.mouse.up();
      await page.waitForTimeout(300);
      assert((await readout(page)) === before, "a move under 4 px is a click");
      await dragAcross(page, LEFT + 200, LEFT + 500);
      await waitFor(async () => (await readout(page)) !== before, "the drawn range is taken");
      const zoomed = await settledMatrix(page, (s) => s.domainEnd - s.domainStart < state.domainEnd - state.domainStart);
      const parse = (text) => text.split(" → ").map((part) => Date.parse(part.replace(" UTC", "Z").replace(" ", "T")));
      const [z0, z1] = parse(await readout(page));
      await dragAcross(page, LEFT + 400, LEFT + 300, { shift: true });
      await waitFor(async () => parse(await readout(page))[0] !== z0, "Shift-drag pans");
      const [p0, p1] = parse(await readout(page));
      assert(p1 - p0 === z1 - z0, "a pan keeps the range's length");
      assert((p0 - z0) % (zoomed.binWidth / 1000) === 0 && p0 > z0, `the pan moves by whole bins: ${p0 - z0} ms`);

      // Row labels pick the diagnostics receiver; a scrub previews, Escape restores.
      await page.screenshot({ path: join(shots, "gestures-panned.png") });
      const labels = matrix(page).locator("button[aria-label^=\"Receiver \"]");
      const second = await labels.nth(1).getAttribute("aria-label");
      const serial = second.split(" ")[1].replace(/\.$/, "");
      await labels.nth(1).click();
      await waitFor(async () => (await page.getByText(`Receiver: ${serial}`).count()) > 0, "the diagnostics receiver follows");
      const a = await labels.nth(2).boundingBox();
      const b = await labels.nth(3).boundingBox();
      await page.mouse.move(a.x + 20, a.y + 8);
      await page.mouse.down();
      await page.mouse.move(b.x + 20, b.y + 8, { steps: 4 });
      await waitFor(async () => (await labels.nth(3).getAttribute("aria-pressed")) === "true", "the scrub previews");
      await page.keyboard.press("Escape");
      await waitFor(async () => (await labels.nth(1).getAttribute("aria-pressed")) === "true", "Escape restores the receiver");
      await page.mouse.up();
      await page.waitForTimeout(200);
      assert((await page.getByText(`Receiver: ${serial}`).count()) > 0, "the cancelled scrub chose nothing");
    });
  },

  async "supersession: matrix answers released out of order leave only the newest drawn"(browser) {
    let hold = null;
    await openExplorer(
      browser,
      async ({ page, lastArgs }) => {
        const first = await settledMatrix(page, (s) => s.mode === "heatmap");
        const held = [];
        hold = async (route) => {
          // The answer is fetched now and handed over later, so it arrives after newer ones.
          const response = await route.fetch().catch(() => null);
          held.push(() => (response ? route.fulfill({ response }) : route.abort()).catch(() => {}));
        };
        for (const name of ["Zoom in", "Pan earlier", "Pan later", "Zoom out", "Zoom in"]) {
          const button = page.getByRole("button", { name, exact: true });
          if (await button.isEnabled()) await button.click();
          await page.waitForTimeout(250);
        }
        await waitFor(async () => held.length >= 3, `several matrix answers held (${held.length})`, 15000);
        // Newest first, then the older ones, then whatever the page asks afterwards.
        for (let round = 0; round < 10; round += 1) {
          const batch = held.splice(0).reverse();
          for (const release of batch) await release();
          await page.waitForTimeout(200);
          if (held.length === 0 && round > 2) break;
        }
        hold = null;
        const newest = lastArgs("detail_matrix");
        const state = await settledMatrix(
          page,
          (s) => s.mode === "heatmap" && s.binWidth === newest.bucket_width_micros && s.domainStart !== first.domainStart,
          "the newest range drawn",
        );
        await page.waitForTimeout(500);
        const rowsAnswer = driver("detail_matrix_rows", lastArgs("detail_matrix_rows"));
        const answer = driver("detail_matrix", newest);
        await expectCellsDrawn(page, await matrixState(page), newest, answer, rowsAnswer.rows);
        assert((await matrixState(page)).domainStart === state.domainStart, "the drawn domain stays the newest one");
      },
      {
        beforeLoad: (page) =>
          page.route("**/invoke", (route) => {
            const body = route.request().postDataJSON();
            if (hold && body?.cmd === "detail_matrix") return hold(route);
            return route.continue();
          }),
      },
    );
  },

  async "a new bin width awaited: only the row bands show, never cells of the old width"(browser) {
    let holding = false;
    const held = [];
    // Pixels of the body canvas along the middle of each of its first rows that are not the no-data
    // colour of the bands (the tick gaps are drawn in that colour too): drawn cells.
    const bodyCells = (page, noData) =>
      page.evaluate((noData) => {
        const canvas = document.querySelector('[data-testid="detail-matrix-canvas"]');
        const context = canvas?.getContext("2d");
        if (!context || canvas.width === 0) return null;
        const scale = canvas.width / canvas.getBoundingClientRect().width;
        const rows = Math.min(8, Math.floor(canvas.height / (16 * scale)));
        let cells = 0;
        for (let row = 0; row < rows; row += 1) {
          const line = context.getImageData(0, Math.round((row * 16 + 8) * scale), canvas.width, 1).data;
          for (let i = 0; i < line.length; i += 4) {
            if (noData.some((v, c) => Math.abs(v - line[i + c]) > 10)) cells += 1;
          }
        }
        return { rows, cells };
      }, noData);
    await openExplorer(
      browser,
      async ({ page, lastArgs }) => {
        const first = await settledMatrix(page, (s) => s.mode === "heatmap");
        const noData = rgbOf(first.noData);
        const before = await bodyCells(page, noData);
        assert(before && before.rows > 0 && before.cells > 50, `the first rows show cells (${JSON.stringify(before)})`);
        holding = true;
        let state = first;
        for (let i = 0; i < 4 && state.binWidth === first.binWidth; i += 1) {
          await page.getByRole("button", { name: "Zoom in", exact: true }).click();
          await page.waitForTimeout(150);
          state = await matrixState(page);
        }
        assert(state.binWidth !== first.binWidth && state.mode === "heatmap", `a new bin width in heat-map mode (${first.binWidth} → ${state.binWidth})`);
        await waitFor(async () => held.length > 0 && lastArgs("detail_matrix")?.bucket_width_micros === state.binWidth, "the new width's answer is held", 15000);
        // Over the next second, however the picture is moved or drawn, no cell shows.
        for (let look = 0; look < 5; look += 1) {
          const seen = await bodyCells(page, noData);
          assert(seen && seen.cells === 0, `only the row bands while the answer is awaited, look ${look}: ${JSON.stringify(seen)}`);
          if (look === 0) await page.screenshot({ path: join(shots, "heatmap-new-width-awaited.png") });
          await page.waitForTimeout(250);
        }
        holding = false;
        for (const release of held.splice(0)) await release();
        const settled = await settledMatrix(page, (s) => s.binWidth === state.binWidth, "the new width's cells drawn");
        const newest = lastArgs("detail_matrix");
        assert(newest.bucket_width_micros === settled.binWidth, "the newest answer is of the new width");
        const after = await bodyCells(page, noData);
        assert(after && after.cells > 0, `the new width's cells show once answered (${JSON.stringify(after)})`);
      },
      { beforeLoad: holdMatrixAnswers(() => holding, held) },
    );
  },

  async "held cells: once a pan rests, the cells held for the awaited answer are drawn as a fresh drawing draws them"(browser) {
    // The body canvas's pixels, kept in the page under `name`; with `against`, the number of pixels
    // in the columns [from, to) (CSS px of the plot) that differ from those kept under `against`.
    const snapshot = (page, name, against = null, from = 0, to = 0) =>
      page.evaluate(({ name, against, from, to }) => {
        const canvas = document.querySelector('[data-testid="detail-matrix-canvas"]');
        const context = canvas?.getContext("2d");
        if (!context || canvas.width === 0) return null;
        const pixels = context.getImageData(0, 0, canvas.width, canvas.height);
        (window.__matrixPixels ??= {})[name] = pixels;
        const kept = against === null ? null : window.__matrixPixels[against];
        if (!kept) return { width: pixels.width, height: pixels.height };
        if (kept.width !== pixels.width || kept.height !== pixels.height) return { differing: Infinity, compared: 0 };
        const scale = canvas.width / canvas.getBoundingClientRect().width;
        const [x0, x1] = [Math.ceil(from * scale), Math.floor(to * scale)];
        let differing = 0;
        let covered = 0;
        for (let y = 0; y < pixels.height; y += 1) {
          for (let x = Math.max(0, x0); x < Math.min(pixels.width, x1); x += 1) {
            const i = (y * pixels.width + x) * 4;
            if (kept.data[i + 3] > 0) covered += 1;
            if ([0, 1, 2, 3].some((c) => kept.data[i + c] !== pixels.data[i + c])) differing += 1;
          }
        }
        return { differing, covered, compared: Math.max(0, x1 - x0) * pixels.height };
      }, { name, against, from, to });
    // Each scheme zooms to its own range: the page starts from the range the last one left (a stored
    // preference) and asks its answer, which a pan back to it would find in the page's cache.
    for (const [colorScheme, zoomFrom] of [["light", 0.3], ["dark", 0.2]]) {
      let holding = false;
      const held = [];
      await openExplorer(
        browser,
        async ({ page, lastArgs }) => {
          const whole = await settledMatrix(page, (s) => s.mode === "heatmap");
          // A range of about two fifths of the Dataset, which a pan can move either way.
          await dragAcross(page, LEFT + whole.plotWidth * zoomFrom, LEFT + whole.plotWidth * (zoomFrom + 0.4));
          const before = await settledMatrix(page, (s) => s.mode === "heatmap" && s.domainEnd - s.domainStart < 0.6 * (whole.domainEnd - whole.domainStart), "zoomed in");
          await page.waitForTimeout(400);
          const heldArgs = lastArgs("detail_matrix");
          holding = true;
          // Shift-drag later by a third of the plot: whole bins of the same width, past the query
          // window's spare (a new answer is asked) and within its padding (the held cells cover the plot).
          const direction = before.domainStart - whole.domainStart < whole.domainEnd - before.domainEnd ? 1 : -1;
          const mid = LEFT + before.plotWidth / 2;
          await dragAcross(page, mid + (direction * before.plotWidth) / 6, mid - (direction * before.plotWidth) / 6, { shift: true });
          await waitFor(async () => held.length > 0, "the panned range's answer is held", 15000);
          const panned = await matrixState(page);
          assert(panned.domainStart !== before.domainStart && panned.binWidth === before.binWidth, `a pan at the same bin width (${JSON.stringify([before, panned].map((s) => [s.domainStart, s.binWidth]))})`);
          // Well past the rest, the answer still awaited: the held cells as the body shows them.
          await page.waitForTimeout(900);
          const waiting = await matrixState(page);
          assert(waiting.updating && waiting.domainStart === panned.domainStart, "the matrix still waits for the held answer");
          assert(await snapshot(page, "held"), "the body canvas can be read");
          await matrix(page).screenshot({ path: join(shots, `held-answer-${colorScheme}.png`) });
          await page.screenshot({ path: join(shots, `held-answer-page-${colorScheme}-1440.png`) });
          const newArgs = lastArgs("detail_matrix");
          holding = false;
          for (const release of held.splice(0)) await release();
          await settledMatrix(page, (s) => s.domainStart === panned.domainStart, "the panned range's answer drawn");
          await page.waitForTimeout(400);
          // Where both answers hold every bucket whole (a query window's end need not fall on a bucket's),
          // a fresh drawing of the new answer is the drawing of the held cells: not a pixel may differ.
          const span = panned.domainEnd - panned.domainStart;
          const xAt = (t) => ((t - panned.domainStart) / span) * panned.plotWidth;
          const { bucket_width_micros: width, bucket_origin_micros: origin } = heldArgs;
          const first = origin + Math.ceil((Math.max(heldArgs.range_start_micros, newArgs.range_start_micros) - origin) / width) * width;
          const end = origin + Math.floor((Math.min(heldArgs.range_end_micros, newArgs.range_end_micros) - origin) / width) * width;
          const from = Math.max(0, xAt(first)) + 2;
          const to = Math.min(panned.plotWidth, xAt(end)) - 2;
          assert(to - from > panned.plotWidth * 0.8, `both answers cover most of the plot (${from.toFixed(0)}..${to.toFixed(0)} of ${panned.plotWidth})`);
          const seen = await snapshot(page, "fresh", "held", from, to);
          assert(seen.covered > seen.compared * 0.5, `the compared columns are drawn (${JSON.stringify(seen)})`);
          assert(seen.differing === 0, `${colorScheme}: ${seen.differing} of ${seen.compared} pixels of the held cells differ from the fresh drawing`);
        },
        { context: { colorScheme }, beforeLoad: holdMatrixAnswers(() => holding, held) },
      );
    }
  },

  async "screenshots: heat map, points and map at two sizes, light and dark"(browser) {
    for (const [width, height] of [[1440, 870], [1100, 720]]) {
      for (const colorScheme of ["light", "dark"]) {
        const name = (view) => join(shots, `${view}-${colorScheme}-${width}.png`);
        await openExplorer(
          browser,
          async ({ page }) => {
            await settledMatrix(page, (s) => s.mode === "heatmap");
            await page.screenshot({ path: name("heatmap") });
            await zoomToPoints(page);
            await page.waitForTimeout(300);
            await page.screenshot({ path: name("points") });
            await page.getByRole("button", { name: "Show map" }).or(page.getByRole("radio", { name: "Show map" })).first().click();
            await waitFor(async () => (await page.locator(".maplibregl-marker").count()) > 0, "the map's stations");
            await page.waitForTimeout(800);
            await page.screenshot({ path: name("map") });
          },
          { context: { viewport: { width, height }, colorScheme } },
        );
      }
    }
  },
};

await runFlows(flows);
