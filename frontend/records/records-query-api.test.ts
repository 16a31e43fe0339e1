import { describe, expect, it } from "vitest";
import { validateBackendResponse } from "../shared/validation";
import { diagnosticsAnswer } from "./diagnostics-answer";
import { CheckedAnswer } from "./checked-answers";
import { createRecordsFetchers, requireQueryArgs } from "./records-query-api";
import { ReceiverDiagnosticsSchema, RecordsMapSchema } from "./records-query-schemas";

const answering = (answer: unknown) => {
  const calls: { command: string; args: unknown; options: unknown }[] = [];
  const fetchers = createRecordsFetchers((command, args, options) => {
    calls.push({ command, args, options });
    return Promise.resolve(answer);
  });
  return { calls, fetchers };
};

const HISTOGRAM = {
  loaded: true,
  range_start_micros: 0,
  range_end_micros: 7_200_000_000,
  bucket_width_micros: 3_600_000_000,
  buckets: [{ start_micros: 0, count: 4 }, { start_micros: 3_600_000_000, count: 0 }],
  extra_field: "dropped",
};

const ZERO_SYNCTAG = { link_count: 0, max_rate_per_hour: 0 };
const ZERO_ANIMAL = { receiver_count: 0, total_rate_per_hour: 0, max_rate_per_hour: 0 };
const link = (id: string) => ({ id, source_station: "A", target_station: "B", distance_meters: 50, count: 3, rate_per_hour: 1.5 });
const receiver = { station_name: "A", count: 2, rate_per_hour: 0.5 };
const MAP = {
  loaded: true,
  range_start_micros: 0,
  range_end_micros: 10,
  neighbor_distance_meters: 500,
  viewport_bounds: null,
  stations: [{ name: "A", latitude: 44.1, longitude: -63.2 }],
  synctag_links: [] as unknown[],
  animal_receivers: [] as unknown[],
  synctag_summary: ZERO_SYNCTAG,
  animal_summary: ZERO_ANIMAL,
  synctag_links_truncated: false,
  animal_receivers_truncated: false,
  total_rows: 0,
  mapped_rows: 0,
  aggregation_source: "hour_rollup",
  hour_rollup_fallback_reason: null,
};

describe("records fetch functions", () => {
  it("invoke the command with the arguments and options and return the checked answer", async () => {
    const { calls, fetchers } = answering(HISTOGRAM);
    const signal = new AbortController().signal;
    const args = { range_start_micros: 0, range_end_micros: 1, bucket_width_micros: 1 };
    const answer = await fetchers.fetchDensityHistogram(args, { signal, abortIpc: false });
    expect(calls).toEqual([{ command: "density_histogram", args, options: { signal, abortIpc: false } }]);
    expect(answer.buckets.reduce((sum, b) => sum + b.count, 0)).toBe(4);
    expect(answer).not.toHaveProperty("extra_field");
  });

  it.each([
    ["a count given as text", { ...HISTOGRAM, buckets: [{ start_micros: 0, count: "4" }] }, "buckets.[0].count"],
    ["a missing field", { ...HISTOGRAM, bucket_width_micros: undefined }, "bucket_width_micros"],
    ["buckets not a list", { ...HISTOGRAM, buckets: { start_micros: 0, count: 4 } }, "buckets"],
  ])("fail on %s with the validation text", async (_name, answer, path) => {
    await expect(answering(answer).fetchers.fetchDensityHistogram({} as never)).rejects.toThrow(
      new RegExp(`^Invalid density_histogram response: ${path.replace(/[.[\]]/g, "\\$&")}: `),
    );
  });

  it("the time extent takes no arguments and accepts null bounds", async () => {
    const { calls, fetchers } = answering({ loaded: true, min_micros: null, max_micros: null });
    await expect(fetchers.fetchDatasetTimeExtent()).resolves.toEqual({ loaded: true, min_micros: null, max_micros: null });
    expect(calls[0]).toMatchObject({ command: "dataset_time_extent", args: undefined });
  });

  it("requireQueryArgs refuses absent arguments without calling", async () => {
    const { calls, fetchers } = answering(HISTOGRAM);
    const fetch = requireQueryArgs("density_histogram", fetchers.fetchDensityHistogram);
    await expect(fetch(null)).rejects.toThrow("density_histogram requires query arguments");
    await expect(fetch(undefined)).rejects.toThrow("density_histogram requires query arguments");
    expect(calls).toEqual([]);
  });

  it("ranked summary and diagnostics answers are checked field by field", async () => {
    const ranked = { loaded: true, mode: "transmitter_id", rows: [{ id: "A69-1602-1", count: 3, receiver_builtin: false }], row_count: 1, total_count: 3 };
    await expect(answering(ranked).fetchers.fetchRankedSummary({} as never)).resolves.toEqual(ranked);
    await expect(answering({ ...ranked, mode: "stations" }).fetchers.fetchRankedSummary({} as never)).rejects.toThrow(
      /^Invalid ranked_summary response: mode: /,
    );
    const diagnostics = {
      loaded: true, range_start_micros: 0, range_end_micros: 1, serials: ["1"], selected_serial: "1", record_types: ["TEMP"],
      quantities: [{ key: "noise_db", label: "Noise" }], row_count: 1, row_cap: 10, rows_sampled: false,
      rows: [{ time_micros: 0, record_type: "TEMP", values: { noise_db: "-40" } }], aggregate_rows: [],
    };
    await expect(answering(diagnostics).fetchers.fetchReceiverDiagnostics({} as never)).rejects.toThrow(
      "Invalid receiver_diagnostics response: rows.[0].values.noise_db: ",
    );
  });
});

describe("receiver diagnostics answers", () => {
  const rows = [
    { time_micros: 0, record_type: "DIAG", values: { noise_db: -40, temperature_c: 11.5 } },
    { time_micros: 5, record_type: "DIAG_FAST", values: { noise_db: -41 } },
  ];
  const aggregate = [{ time_micros: 0, record_type: "DIAG", min_values: { noise_db: -60 }, max_values: { noise_db: -20 } }];
  const answer = (changes: object = {}) => ({
    loaded: true, range_start_micros: 0, range_end_micros: 10, serials: ["1"], selected_serial: "1", record_types: ["DIAG", "DIAG_FAST"],
    quantities: [{ key: "noise_db", label: "Noise" }, { key: "temperature_c", label: "Temperature", min_value: 1, max_value: 20 }],
    row_count: 2, row_cap: 10, rows_sampled: false, rows, aggregate_rows: aggregate, ...changes,
  });
  const bySchema = (value: unknown) => {
    try {
      return { ok: diagnosticsAnswer(validateBackendResponse("receiver_diagnostics", ReceiverDiagnosticsSchema, value)) };
    } catch (error) {
      return { error: (error as Error).message };
    }
  };
  const byFetcher = async (value: unknown) => {
    try {
      return { ok: await answering(value).fetchers.fetchReceiverDiagnostics({} as never) };
    } catch (error) {
      return { error: (error as Error).message };
    }
  };

  // The rows are checked by a loop of their own: whatever it is given, the outcome is the schema's.
  it.each([
    ["plain rows with and without a quantity", answer()],
    ["an extra field in a row (dropped)", answer({ rows: [{ ...rows[0], source: "x" }, rows[1]] })],
    ["an extra field in the answer (dropped)", answer({ surprise: 1 })],
    ["a value given as text", answer({ rows: [rows[0], { ...rows[1], values: { noise_db: "-41" } }] })],
    ["a row without values", answer({ rows: [{ time_micros: 0, record_type: "DIAG" }] })],
    ["a time given as text", answer({ rows: [{ ...rows[0], time_micros: "0" }] })],
    ["values as a list", answer({ rows: [{ ...rows[0], values: [1] }] })],
    ["an aggregate row without maximums", answer({ aggregate_rows: [{ time_micros: 0, record_type: "DIAG", min_values: {} }] })],
    ["rows not a list", answer({ rows: "not a list" })],
    ["a missing row count", (({ row_count: _dropped, ...rest }) => rest)(answer())],
  ])("%s", async (_name, value) => {
    const want = bySchema(value);
    expect(await byFetcher(value)).toEqual(want);
    if ("error" in want) expect(want.error).toMatch(/^Invalid receiver_diagnostics response: /);
  });

  it("keeps the rows as columns: NaN where a row lacks a quantity, one array of times", async () => {
    const { ok } = (await byFetcher(answer())) as { ok: ReturnType<typeof diagnosticsAnswer> };
    const noise = ok.rows.columns.get("noise_db")!;
    const temperature = ok.rows.columns.get("temperature_c")!;
    expect([ok.rows.length, [...ok.rows.times]]).toEqual([2, [0, 5]]);
    expect([[...noise.values], noise.finite, [...temperature.values], temperature.finite]).toEqual([[-40, -41], 2, [11.5, NaN], 1]);
    expect(noise.times).toBe(ok.rows.times);
    expect([...ok.aggregate_rows.min.get("noise_db")!.values, ...ok.aggregate_rows.max.get("noise_db")!.values]).toEqual([-60, -20]);
  });

  it("takes an answer read in the worker as it stands, and asks the call to be sent there", async () => {
    const read = diagnosticsAnswer(answer() as never);
    const { calls, fetchers } = answering(new CheckedAnswer(read));
    await expect(fetchers.fetchReceiverDiagnostics({} as never)).resolves.toBe(read);
    expect(typeof (calls[0].options as { send?: unknown }).send).toBe("function");
  });
});

describe("the detail matrix's answers checked in a worker", () => {
  // The worker checked them against the command's schema: the page takes them as they are, and sends
  // both of the matrix's calls there.
  it.each(["fetchDetailMatrix", "fetchEventMarkers"] as const)("%s takes a checked answer as it stands", async (name) => {
    const value = { loaded: "not even the schema's shape" };
    const { calls, fetchers } = answering(new CheckedAnswer(value));
    await expect(fetchers[name]({} as never)).resolves.toBe(value);
    expect(typeof (calls[0].options as { send?: unknown }).send).toBe("function");
  });
});

describe("records map answers", () => {
  const check = (answer: object) => answering(answer).fetchers.fetchRecordsMap({} as never);

  it.each([
    ["empty overlays with zeroed summaries", MAP],
    ["links with a matching summary", { ...MAP, synctag_links: [link("1")], synctag_summary: { link_count: 1, max_rate_per_hour: 1.5 } }],
    ["truncated links", { ...MAP, synctag_links: [link("1")], synctag_summary: { link_count: 9, max_rate_per_hour: 1.5 }, synctag_links_truncated: true }],
    ["receivers with a matching summary", { ...MAP, animal_receivers: [receiver], animal_summary: { receiver_count: 1, total_rate_per_hour: 0.5, max_rate_per_hour: 0.5 } }],
  ])("accepts %s", async (_name, answer) => {
    await expect(check(answer)).resolves.toBeDefined();
  });

  it.each([
    ["both overlays populated", { ...MAP, synctag_links: [link("1")], animal_receivers: [receiver], synctag_summary: { link_count: 1, max_rate_per_hour: 1 } },
      "animal_receivers: records_map responses must populate at most one active overlay"],
    ["3 links, link_count 5, not truncated", { ...MAP, synctag_links: [link("1"), link("2"), link("3")], synctag_summary: { link_count: 5, max_rate_per_hour: 1 } },
      "synctag_links_truncated: records_map synctag truncation flag must be true when summary exceeds returned links"],
    ["a summary below the links", { ...MAP, synctag_links: [link("1"), link("2")], synctag_summary: { link_count: 1, max_rate_per_hour: 1 } },
      "synctag_summary.link_count: records_map synctag summary cannot be below returned links"],
    ["an empty answer with a synctag summary", { ...MAP, synctag_summary: { link_count: 0, max_rate_per_hour: 2 } },
      "synctag_summary: records_map empty synctag summaries must be zeroed"],
    ["links with an animal summary", { ...MAP, synctag_links: [link("1")], synctag_summary: { link_count: 1, max_rate_per_hour: 1 }, animal_summary: { ...ZERO_ANIMAL, receiver_count: 1 } },
      "animal_summary: records_map inactive animal summaries must be zeroed"],
    ["receivers beyond the summary, not truncated", { ...MAP, animal_receivers: [receiver], animal_summary: { receiver_count: 4, total_rate_per_hour: 1, max_rate_per_hour: 1 } },
      "animal_receivers_truncated: records_map animal truncation flag must be true when summary exceeds returned receivers"],
    ["an unlisted field (strict)", { ...MAP, surprise: 1 }, "<root>: "],
    ["a neighbour distance above 100,000", { ...MAP, neighbor_distance_meters: 100_001 }, "neighbor_distance_meters: "],
  ])("refuses %s", async (_name, answer, text) => {
    await expect(check(answer)).rejects.toThrow(`Invalid records_map response: ${text}`);
  });
});

describe("records map answers checked by the item loops", () => {
  const outcome = async (check: () => unknown) => {
    try {
      return { ok: await check() };
    } catch (error) {
      return { error: (error as Error).message };
    }
  };
  const links = (items: unknown[]) => ({ ...MAP, synctag_links: items, synctag_summary: { link_count: items.length, max_rate_per_hour: 1.5 } });
  const receivers = (items: unknown[]) => ({
    ...MAP, animal_receivers: items, animal_summary: { receiver_count: items.length, total_rate_per_hour: 0.5, max_rate_per_hour: 0.5 },
  });
  const inherited = Object.assign(Object.create({ spare: 1 }), link("2"));

  // Stations, links and receivers are checked by loops of their own: whatever they are given, the
  // outcome (the answer, or the error and its text) is the schema's.
  it.each([
    ["plain links", links([link("1"), link("2")])],
    ["plain receivers", receivers([receiver])],
    ["a link with an extra field", links([link("1"), { ...link("2"), note: "x" }])],
    ["a link without its rate", links([(({ rate_per_hour: _dropped, ...rest }) => rest)(link("1"))])],
    ["a count given as text", links([{ ...link("1"), count: "3" }])],
    ["an id given as a number", links([{ ...link("1"), id: 7 }])],
    ["a rate that is not finite", links([{ ...link("1"), rate_per_hour: Number.POSITIVE_INFINITY }])],
    ["a rate that is not a number", links([{ ...link("1"), rate_per_hour: Number.NaN }])],
    ["a field of undefined", links([{ ...link("1"), distance_meters: undefined }])],
    ["a link that is null", links([null])],
    ["a link that is a list", links([["1"]])],
    ["a link with an inherited field", links([link("1"), inherited])],
    ["a receiver with an extra field", receivers([{ ...receiver, serial: "x" }])],
    ["a station with its latitude as text", { ...MAP, stations: [{ name: "A", latitude: "44.1", longitude: -63.2 }] }],
    ["a station without a name", { ...MAP, stations: [{ latitude: 44.1, longitude: -63.2 }] }],
    ["stations not a list", { ...MAP, stations: { name: "A" } }],
    ["10,000 links, checked over several slices", links(Array.from({ length: 10_000 }, (_, i) => link(String(i))))],
    ["a bad link after the first slices", links([...Array.from({ length: 4500 }, (_, i) => link(String(i))), { ...link("x"), count: "3" }])],
    ["10,001 links", links(Array.from({ length: 10_001 }, (_, i) => link(String(i))))],
    ["a bad link and a broken overlay rule", { ...links([{ ...link("1"), count: "3" }]), synctag_summary: { link_count: 0, max_rate_per_hour: 0 } }],
  ])("%s", async (_name, value) => {
    const want = await outcome(() => validateBackendResponse("records_map", RecordsMapSchema, value));
    expect(await outcome(() => answering(value).fetchers.fetchRecordsMap({} as never))).toEqual(want);
  });
});
