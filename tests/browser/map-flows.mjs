// Records map flows in Debian's Chromium against `corvantiline --serve`, on generated logs with
// matching deployment metadata: stations and links drawn offline (every request goes to the page's
// origin), the summary against the driver's `records_map`, the overlay switch, the radius commits,
// the link tooltip, the hold-back of an emptier answer and a refused answer.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { artifacts, assert, fetchRoutedJson, fulfillRouted, runFlows, waitFor } from "./harness.mjs";
import {
  MARKUP_STATION, compilePageModules, openDataExplorer, prepareRecordsProject, twinOf, withProject,
} from "./records-fixture.mjs";

const shots = join(artifacts, "map");
mkdirSync(shots, { recursive: true });

const M = await compilePageModules(['export { formatRatePerHour } from "./records/colour-scales.ts";']);
const fixture = prepareRecordsProject({ files: 6, detRows: 3000 });
const twin = twinOf(fixture);
const driver = (command, args) => withProject(twin.data, twin.project, command, args);
const openExplorer = (browser, fn, options) => openDataExplorer(browser, fixture.data, fn, options);

async function showMap(page) {
  await page.getByRole("button", { name: "Show map" }).or(page.getByRole("radio", { name: "Show map" })).first().click();
  await waitFor(async () => (await page.locator(".maplibregl-marker").count()) === fixture.stations.length, "station labels");
}

const stat = (page, id) => page.getByTestId(`records-map-stat-${id}`).locator("dd").innerText();
const mapStatus = (page) => page.getByTestId("records-map-status");

/** Station centres in page coordinates, from their label markers (anchored left, 10 px right, 12 px up). */
async function stationPoints(page) {
  return page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll(".maplibregl-marker")].map((marker) => {
        const rect = marker.getBoundingClientRect();
        return [marker.textContent, { x: rect.left - 10, y: rect.top + rect.height / 2 + 12 }];
      }),
    ),
  );
}

const flows = {
  async "summary: dots, text labels, the driver's answer, Synctag and Animals, every request to its origin"(browser) {
    await openExplorer(browser, async ({ page, lastArgs, context }) => {
      const urls = [];
      page.on("request", (request) => urls.push(request.url()));
      await showMap(page);
      const args = lastArgs("records_map");
      assert(args.mode === "synctag_performance" && args.neighbor_distance_meters === 500, `synctag first: ${JSON.stringify(args)}`);
      const answer = driver("records_map", args);
      await waitFor(async () => (await stat(page, "links")) === answer.synctag_summary.link_count.toLocaleString("en-US"), "links in the summary");
      assert((await stat(page, "stations")) === String(answer.stations.length), "stations in the summary");
      const maxRate = answer.synctag_summary.max_rate_per_hour;
      assert((await stat(page, "max-rate")) === (maxRate > 0 ? M.formatRatePerHour(maxRate) : "0"), "max rate in the summary");
      const labels = await page.locator(".maplibregl-marker").allTextContents();
      // Names over 24 characters show their first 21 and "...".
      assert(labels.includes(`${MARKUP_STATION.slice(0, 21)}...`), `the markup-like name is a label's text: ${labels}`);
      assert((await page.locator('[data-testid="records-map-view"] img').count()) === 0, "no element made from a name");
      // A dot is a light disc with a dark ring: the ring's pixels stand out from the background.
      const points = await stationPoints(page);
      const png = await page.screenshot();
      const dark = await page.evaluate(
        async ({ b64, centres }) => {
          const image = new Image();
          image.src = `data:image/png;base64,${b64}`;
          await image.decode();
          const canvas = document.createElement("canvas");
          [canvas.width, canvas.height] = [image.width, image.height];
          const context = canvas.getContext("2d");
          context.drawImage(image, 0, 0);
          const scale = image.width / window.innerWidth;
          const sum = (x, y) => [...context.getImageData(Math.round(x * scale), Math.round(y * scale), 1, 1).data].slice(0, 3).reduce((a, b) => a + b, 0);
          return centres.map(({ x, y }) => [[-5.5, 0], [5.5, 0], [0, -5.5], [0, 5.5]].filter(([dx, dy]) => sum(x + dx, y + dy) < 600).length);
        },
        { b64: png.toString("base64"), centres: Object.values(points) },
      );
      assert(dark.every((n) => n >= 2), `every station shows its ringed dot: ${dark}`);
      await page.screenshot({ path: join(shots, "map-synctag-light-1440.png") });

      await page.getByRole("radio", { name: "Show animal detection map" }).or(page.getByRole("button", { name: "Show animal detection map" })).first().click();
      const animals = driver("records_map", { ...args, mode: "animal_detections", neighbor_distance_meters: undefined });
      await waitFor(async () => (await page.getByTestId("records-map-stat-receivers").count()) > 0, "the animal summary");
      await waitFor(
        async () => (await stat(page, "receivers")) === animals.animal_summary.receiver_count.toLocaleString("en-US"),
        "receivers in the summary",
      );
      assert((await page.getByTestId("records-map-animal-detection-legend").count()) === 1, "the circle legend replaces the colour legend");
      const sentAnimals = lastArgs("records_map");
      assert(sentAnimals.mode === "animal_detections" && !("neighbor_distance_meters" in sentAnimals), "animals are asked without a radius");
      await page.screenshot({ path: join(shots, "map-animals-light-1440.png") });
      await page.getByRole("radio", { name: "Show synctag performance map" }).or(page.getByRole("button", { name: "Show synctag performance map" })).first().click();
      await waitFor(async () => (await page.getByTestId("records-map-stat-links").count()) > 0, "the synctag summary again");

      const origin = new URL(page.url()).origin;
      const foreign = urls.filter((url) => !url.startsWith(origin) && !url.startsWith("data:") && !url.startsWith("blob:"));
      assert(foreign.length === 0, `every request went to the page's origin: ${foreign}`);
      assert(urls.some((url) => /\/assets\/maplibre-gl-worker-[\w-]{8}\.mjs/.test(url)), "the map's worker came from the embedded assets");
      void context;
    });
  },

  async "radius: blank keeps, -5 commits 0, 200000 commits 100000"(browser) {
    await openExplorer(browser, async ({ page, lastArgs }) => {
      await showMap(page);
      const input = page.getByTestId("records-map-neighbor-radius");
      const commit = async (text) => {
        await input.fill(text);
        await input.press("Enter");
        await page.waitForTimeout(150);
        return input.inputValue();
      };
      assert((await commit("")) === "500", "an empty radius keeps the last value");
      assert((await commit("-5")) === "0", "a negative radius commits 0");
      await waitFor(async () => lastArgs("records_map").neighbor_distance_meters === 0, "the map asks for radius 0");
      assert((await commit("200000")) === "100000", "a radius above the limit commits 100000");
      await waitFor(async () => lastArgs("records_map").neighbor_distance_meters === 100000, "the map asks for radius 100000");
    });
  },

  async "link tooltip: Route, Detections, Rate, Distance with Alt held"(browser) {
    await openExplorer(browser, async ({ page }) => {
      await showMap(page);
      await waitFor(async () => Number(await stat(page, "links")) > 0, "links drawn");
      await page.waitForTimeout(500);
      const points = await stationPoints(page);
      const [a, b] = [points["Station A"], points["Station B"]];
      const middle = { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
      await page.mouse.move(middle.x, middle.y + 5);
      await page.keyboard.down("Alt");
      await page.mouse.move(middle.x + 1, middle.y + 5);
      const tooltip = page.getByRole("tooltip");
      await waitFor(async () => (await tooltip.count()) > 0, "the link tooltip");
      const text = await tooltip.innerText();
      for (const part of ["Route", "Detections", "Rate", "Distance", " m"]) assert(text.includes(part), `tooltip shows ${part}: ${text}`);
      assert(/Station [AB] to Station [AB]/.test(text), `the route names the stations: ${text}`);
      await page.screenshot({ path: join(shots, "map-link-tooltip.png") });
      await page.keyboard.up("Alt");
      await waitFor(async () => (await tooltip.count()) === 0, "the tooltip goes with the Alt key");
    });
  },

  async "supersession: an emptier answer waits 450 ms with Updating... shown"(browser) {
    let emptier = false;
    let answeredAt = 0;
    await openExplorer(
      browser,
      async ({ page }) => {
        await showMap(page);
        await waitFor(async () => Number(await stat(page, "links")) > 0, "links drawn");
        emptier = true;
        await page.getByRole("region", { name: "Navigation" }).getByRole("button", { name: "Zoom in" }).click();
        await waitFor(async () => answeredAt > 0, "the emptier answer");
        await waitFor(async () => (await page.getByTestId("records-map-view").getByText("Updating...").count()) > 0, "Updating... while held back", 2000);
        await waitFor(async () => (await mapStatus(page).count()) > 0 && (await mapStatus(page).innerText()).includes("No neighbouring synctag detections in this range"), "the empty message");
        const shownAfter = Date.now() - answeredAt;
        assert(shownAfter >= 400, `the emptier answer showed after ${shownAfter} ms`);
        assert((await page.locator(".maplibregl-marker").count()) === fixture.stations.length, "the stations stay");
      },
      {
        beforeLoad: (page) =>
          page.route("**/invoke", async (route) => {
            const body = route.request().postDataJSON();
            if (!emptier || body?.cmd !== "records_map") return route.continue();
            const fetched = await fetchRoutedJson(route);
            if (!fetched) return;
            const { response, json: answer } = fetched;
            answer.synctag_links = [];
            answer.synctag_summary = { link_count: 0, max_rate_per_hour: 0 };
            answer.synctag_links_truncated = false;
            answeredAt = Date.now();
            return fulfillRouted(route, { response, json: answer });
          }),
      },
    );
  },

  async "refused answer: both overlays filled shows Dataset query failed and keeps the map"(browser) {
    let tamper = false;
    await openExplorer(
      browser,
      async ({ page }) => {
        await showMap(page);
        await waitFor(async () => Number(await stat(page, "links")) > 0, "links drawn");
        // Station labels are placed in idle slices after the summary shows: wait for the whole model.
        await waitFor(
          async () => (await page.locator(".maplibregl-marker").count()) === fixture.stations.length,
          "every station drawn",
        );
        const links = await stat(page, "links");
        tamper = true;
        const input = page.getByTestId("records-map-neighbor-radius");
        await input.fill("550");
        await input.press("Enter");
        await waitFor(async () => (await mapStatus(page).count()) > 0 && (await mapStatus(page).innerText()) === "Dataset query failed", "the failure");
        // The update cleared the map; the failure brings the last model back, its station labels
        // placed by the map's effect after the message shows.
        await waitFor(
          async () => (await page.locator(".maplibregl-marker").count()) === fixture.stations.length,
          "the last model drawn again",
        );
        assert((await stat(page, "links")) === links, "the summary keeps the last model");
        await page.screenshot({ path: join(shots, "map-error-light-1440.png") });
      },
      {
        beforeLoad: (page) =>
          page.route("**/invoke", async (route) => {
            const body = route.request().postDataJSON();
            if (!tamper || body?.cmd !== "records_map") return route.continue();
            const fetched = await fetchRoutedJson(route);
            if (!fetched) return;
            const { response, json: answer } = fetched;
            answer.animal_receivers = [{ station_name: "Station A", count: 3, rate_per_hour: 1 }];
            return fulfillRouted(route, { response, json: answer });
          }),
      },
    );
  },
};

await runFlows(flows);
