import { describe, expect, it } from "vitest";
import { UNIT_RATE_LEGEND } from "./colour-scales";
import type { MapDisplay, RecordsMapArgs, RecordsMapModel } from "./records-map-model";
import {
  EMPTY_RECORDS_MAP_MODEL, FALLBACK_ARROW_ID, animalFeature, answerMatchesArgs, candidateModel, commitNeighborRadius,
  fitBox, fitPadding, hasContent, holdsBackCandidate, initialBearing, linkFeatures, linkLineWidth, mapStatusMessage,
  mapSummaryRows, recordsMapArgs, runInIdleSlices, sameMapArgs, stationKey, stationLabelText, stationsByName,
  visibleLabels,
} from "./records-map-model";

const stations = [
  { name: "North", latitude: 45, longitude: -63 },
  { name: "South", latitude: 44.99, longitude: -63 },
];
const link = (rate: number, extra = {}) => ({
  id: "North->South",
  source_station: "North",
  target_station: "South",
  distance_meters: 1112.4,
  count: 12,
  rate_per_hour: rate,
  ...extra,
});
const model = (extra: Partial<RecordsMapModel> = {}): RecordsMapModel => ({
  ...EMPTY_RECORDS_MAP_MODEL,
  range_start_micros: 0,
  range_end_micros: 100,
  stations,
  synctag_links: [link(2)],
  synctag_summary: { link_count: 1, max_rate_per_hour: 2 },
  ...extra,
});
const args = (start: number, extra: Partial<RecordsMapArgs> = {}): RecordsMapArgs => ({
  range_start_micros: start,
  range_end_micros: 100,
  mode: "synctag_performance",
  transmitter_scope: "all_detected",
  neighbor_distance_meters: 500,
  ...extra,
});

describe("records map view model", () => {
  it.each([
    ["", 500, 500],
    ["  ", 250, 250],
    ["abc", 250, 250],
    ["-5", 500, 0],
    ["200000", 500, 100000],
    [" 750 ", 500, 750],
    ["1e3", 500, 1000],
  ])("committing %j over %d gives %d", (text, committed, expected) => {
    expect(commitNeighborRadius(text, committed)).toBe(expected);
  });

  it("asks nothing while disabled or for an empty range, and sends the radius only for synctag", () => {
    expect(recordsMapArgs(false, 0, 100, "synctag_performance", "all_detected", 500)).toBeNull();
    expect(recordsMapArgs(true, 100, 100, "synctag_performance", "all_detected", 500)).toBeNull();
    expect(recordsMapArgs(true, 0, 100, "animal_detections", "all_detected", 500)).not.toHaveProperty(
      "neighbor_distance_meters",
    );
  });

  it("compares arguments with an absent radius as 500 and criteria scopes by their ids in order", () => {
    const criteria = (ids: string[]) => ({ criteria: { specific_ids: ids } });
    expect(sameMapArgs(args(0), args(0, { neighbor_distance_meters: undefined }))).toBe(true);
    expect(sameMapArgs(args(0), args(0, { neighbor_distance_meters: 600 }))).toBe(false);
    expect(sameMapArgs(args(0, { transmitter_scope: criteria(["a", "b"]) }), args(0, { transmitter_scope: criteria(["a", "b"]) }))).toBe(true);
    expect(sameMapArgs(args(0, { transmitter_scope: criteria(["a", "b"]) }), args(0, { transmitter_scope: criteria(["b", "a"]) }))).toBe(false);
    expect(sameMapArgs(args(0, { transmitter_scope: criteria([]) }), args(0))).toBe(false);
  });

  it("takes a synctag answer for another radius as stale; in animal mode the radius is not compared", () => {
    expect(answerMatchesArgs(model({ neighbor_distance_meters: 500 }), args(0))).toBe(true);
    expect(answerMatchesArgs(model({ neighbor_distance_meters: 400 }), args(0))).toBe(false);
    expect(answerMatchesArgs(model({ neighbor_distance_meters: 400 }), args(0, { mode: "animal_detections" }))).toBe(true);
    expect(answerMatchesArgs(model(), args(5))).toBe(false);
  });

  it("has content with stations and links (synctag) or a drawn circle (animals)", () => {
    expect(hasContent(model(), "synctag_performance")).toBe(true);
    expect(hasContent(model({ stations: [] }), "synctag_performance")).toBe(false);
    const receivers = [
      { station_name: "North", count: 0, rate_per_hour: 3 },
      { station_name: "North", count: 3, rate_per_hour: 0 },
    ];
    expect(hasContent(model({ animal_receivers: receivers }), "animal_detections")).toBe(false);
    expect(hasContent(model({ animal_receivers: [{ station_name: "x", count: 1, rate_per_hour: 0.1 }] }), "animal_detections")).toBe(true);
  });

  const last: MapDisplay = { args: args(0), model: model() };
  it.each([
    ["disabled: the last display", { enabled: false, pending: false, fresh: null, immediate: null, lastDisplay: last }, last.model],
    ["disabled without one: the empty model", { enabled: false, pending: false, fresh: null, immediate: null, lastDisplay: null }, EMPTY_RECORDS_MAP_MODEL],
    ["a fresh answer wins", { enabled: true, pending: true, fresh: EMPTY_RECORDS_MAP_MODEL, immediate: args(10), lastDisplay: last }, EMPTY_RECORDS_MAP_MODEL],
    ["pending over the same layer: the last display", { enabled: true, pending: true, fresh: null, immediate: args(10), lastDisplay: last }, last.model],
    ["pending for another radius: empty", { enabled: true, pending: true, fresh: null, immediate: args(10, { neighbor_distance_meters: 800 }), lastDisplay: last }, EMPTY_RECORDS_MAP_MODEL],
    ["pending in another mode: empty", { enabled: true, pending: true, fresh: null, immediate: args(10, { mode: "animal_detections" }), lastDisplay: last }, EMPTY_RECORDS_MAP_MODEL],
    ["not pending and not fresh: empty", { enabled: true, pending: false, fresh: null, immediate: args(10), lastDisplay: last }, EMPTY_RECORDS_MAP_MODEL],
  ])("candidate model, %s", (_name, input, expected) => {
    expect(candidateModel(input)).toBe(expected);
  });

  it("holds back an answer without content after a range change, but not after an error or for the same arguments", () => {
    const emptier = model({ synctag_links: [], synctag_summary: { link_count: 0, max_rate_per_hour: 0 } });
    const input = { error: false, candidate: emptier, immediate: args(10), lastDisplay: last };
    expect(holdsBackCandidate(input)).toBe(true);
    expect(holdsBackCandidate({ ...input, error: true })).toBe(false);
    expect(holdsBackCandidate({ ...input, immediate: args(0) })).toBe(false);
    expect(holdsBackCandidate({ ...input, candidate: model() })).toBe(false);
    expect(holdsBackCandidate({ ...input, lastDisplay: null })).toBe(false);
  });

  it.each([
    ["a failure", { failed: true }, "Dataset query failed"],
    ["pending with nothing shown", { pending: true, model: EMPTY_RECORDS_MAP_MODEL }, "Updating map..."],
    ["pending while an older model is retained", { pending: true, retained: true, model: model({ stations: [] }) }, "No station positions in this range"],
    ["no stations", { model: model({ stations: [] }) }, "No station positions in this range"],
    ["no links", { model: model({ synctag_links: [] }) }, "No neighbouring synctag detections in this range"],
    ["no circles", { mode: "animal_detections", model: model({ synctag_links: [] }) }, "No animal detections in this range"],
    ["content", {}, null],
  ] as const)("status message for %s", (_name, overrides, message) => {
    const input = { failed: false, pending: false, retained: false, model: model(), mode: "synctag_performance" as const, ...overrides };
    expect(mapStatusMessage(input)).toBe(message);
  });

  it("summarises counts with a + when truncated and rates of 0 as Updating... while pending", () => {
    const truncated = model({ synctag_summary: { link_count: 12_000, max_rate_per_hour: 0 }, synctag_links_truncated: true });
    expect(mapSummaryRows(truncated, "synctag_performance", true)).toEqual([
      { id: "stations", label: "Stations", value: "2" },
      { id: "links", label: "Links", value: `${(12000).toLocaleString()}+` },
      { id: "max-rate", label: "Max rate", value: "Updating..." },
    ]);
    const animals = mapSummaryRows(
      model({ animal_summary: { receiver_count: 3, total_rate_per_hour: 12.345, max_rate_per_hour: 0 } }),
      "animal_detections",
      false,
    );
    expect(animals.map((r) => r.value)).toEqual(["2", "3", "12.3/hour", "0"]);
  });
});

describe("records map drawing inputs", () => {
  it("keys stations by count, names and positions; shortens labels over 24 characters", () => {
    expect(stationKey(stations)).toBe("2|North:45:-63|South:44.99:-63");
    expect(stationLabelText("A".repeat(24))).toBe("A".repeat(24));
    expect(stationLabelText("B".repeat(25))).toBe(`${"B".repeat(21)}...`);
  });

  it("widens a flat box by 0.001 degrees and pads by 10% (32 px without a size)", () => {
    expect(fitBox({ min_latitude: 45, max_latitude: 45, min_longitude: -64, max_longitude: -63 })).toEqual([
      [-64, 44.999],
      [-63, 45.001],
    ]);
    expect(fitPadding(1005, 0)).toEqual({ top: 32, bottom: 32, left: 101, right: 101 });
  });

  it.each([
    [7.5, 7, 1.8 + Math.min(4.2, Math.sqrt(7.5) * 1.2)],
    [100, 7, 6],
    [0.2, 0, 1.8 + Math.sqrt(0.2) * 1.2],
    [0, 0, 1.8],
  ])("a link of %d/hour takes step %d and is %d px wide", (rate, step, width) => {
    const built = linkFeatures(link(rate), stationsByName(stations))!;
    expect(built.line.properties.color).toBe(UNIT_RATE_LEGEND[step].color);
    expect(built.arrow.properties.icon).toBe(`records-map-arrow-${UNIT_RATE_LEGEND[step].id}`);
    expect(built.line.properties.lineWidth).toBeCloseTo(width, 10);
    expect(linkLineWidth(Number.NaN)).toBe(1.8);
  });

  it("falls back to the grey arrow without steps and skips links to stations without positions", () => {
    const byName = stationsByName(stations);
    expect(linkFeatures(link(3), byName, [])?.line.properties.color).toBe("#64748b");
    expect(linkFeatures(link(3), byName, [])?.arrow.properties.icon).toBe(FALLBACK_ARROW_ID);
    expect(linkFeatures(link(3, { target_station: "Nowhere" }), byName)).toBeNull();
  });

  it.each([
    ["north", [0, 0], [1, 0], 0],
    ["east", [0, 0], [0, 1], 90],
    ["south", [1, 0], [0, 0], 180],
    ["west", [0, 1], [0, 0], 270],
  ])("the initial bearing %s is %d degrees", (_name, [lat1, lon1], [lat2, lon2], bearing) => {
    const a = { name: "a", latitude: lat1, longitude: lon1 };
    const b = { name: "b", latitude: lat2, longitude: lon2 };
    expect(initialBearing(a, b)).toBeCloseTo(bearing, 6);
  });

  it("unwraps a link across ±180° so line and arrow stay on the short way round", () => {
    const byName = stationsByName([
      { name: "W", latitude: 0, longitude: 179.9 },
      { name: "E", latitude: 0, longitude: -179.9 },
    ]);
    const built = linkFeatures(link(1, { source_station: "W", target_station: "E" }), byName)!;
    expect(built.line.geometry.coordinates[1][0]).toBeCloseTo(180.1, 9);
    expect(built.arrow.geometry.coordinates[0]).toBeCloseTo(180, 9);
    expect(built.arrow.properties.bearing).toBeCloseTo(0, 6); // due east, minus 90
  });

  it("draws animal circles only for known stations with detections and a positive rate", () => {
    const byName = stationsByName(stations);
    const radius = (rate: number) => rate * 2;
    expect(animalFeature({ station_name: "North", count: 4, rate_per_hour: 3 }, byName, radius)?.properties).toEqual({
      station: "North",
      count: 4,
      ratePerHour: 3,
      radius: 6,
    });
    expect(animalFeature({ station_name: "North", count: 0, rate_per_hour: 3 }, byName, radius)).toBeNull();
    expect(animalFeature({ station_name: "North", count: 2, rate_per_hour: 0 }, byName, radius)).toBeNull();
    expect(animalFeature({ station_name: "Elsewhere", count: 2, rate_per_hour: 1 }, byName, radius)).toBeNull();
  });

  it("builds in idle slices of at least 250 items, more while time is left, and can be cancelled", () => {
    const queue: ((d: { didTimeout: boolean; timeRemaining: () => number }) => void)[] = [];
    let clock = 0;
    const scheduler = {
      request: (run: (typeof queue)[number]) => queue.push(run),
      cancel: () => queue.splice(0),
      now: () => clock,
    };
    const seen: number[] = [];
    let done = false;
    // Each item takes 1/64 ms on the slice's clock.
    runInIdleSlices(Array.from({ length: 1200 }, (_, i) => i), (i) => ((clock += 1 / 64), seen.push(i)), () => (done = true), scheduler);
    queue.shift()!({ didTimeout: false, timeRemaining: () => 0 });
    expect(seen.length).toBe(250);
    let left = 3;
    queue.shift()!({ didTimeout: false, timeRemaining: () => (left-- > 0 ? 10 : 0) });
    expect(seen.length).toBe(503); // 250 taken, then three more while over 4 ms were left
    // A timed-out slice goes on for 8 ms of its clock (512 items here), not to the end of the list.
    queue.shift()!({ didTimeout: true, timeRemaining: () => 0 });
    expect([seen.length, done]).toEqual([1015, false]);
    queue.shift()!({ didTimeout: true, timeRemaining: () => 0 });
    expect([seen.length, done]).toEqual([1200, true]);
    expect(seen).toEqual(Array.from({ length: 1200 }, (_, i) => i));
    const cancel = runInIdleSlices([1, 2], () => {}, () => (done = false), scheduler);
    cancel();
    expect([queue.length, done]).toEqual([0, true]);
  });
});

describe("visibleLabels", () => {
  const box = (left: number, top: number, width = 60, height = 16) => ({ left, top, right: left + width, bottom: top + height });
  it.each([
    ["apart", [box(0, 0), box(100, 0)], [true, true]],
    ["a chain of close neighbours keeps every other", [box(0, 0), box(50, 0), box(100, 0), box(150, 0)], [true, false, true, false]],
    ["a hidden label hides nothing", [box(0, 0), box(40, 0), box(80, 0)], [true, false, true]],
    ["2 px apart counts as touching", [box(0, 0), box(61, 0)], [true, false]],
    ["3 px apart are both shown", [box(0, 0), box(63, 0)], [true, true]],
    ["stacked rows that clear each other", [box(0, 0), box(0, 20)], [true, true]],
    ["none", [], []],
  ])("%s", (_, boxes, expected) => {
    expect(visibleLabels(boxes)).toEqual(expected);
  });
});
