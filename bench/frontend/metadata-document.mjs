// What the metadata save benchmarks share: a large deployment-metadata document and the printing of
// their figures.
import { readFileSync } from "node:fs";

/** Stations of one deployment each, with a position and an attachment, as entered in the grid. */
export function largeDocument(count) {
  const pad = (i) => String(i).padStart(6, "0");
  const day = (i) => `2024-${String((i % 12) + 1).padStart(2, "0")}-${String((i % 27) + 1).padStart(2, "0")}`;
  return {
    schema_version: 1,
    animals: [],
    stations: Array.from({ length: count }, (_, i) => ({
      name: `Station ${pad(i)}`,
      deployments: [
        {
          start_time: `${day(i)}T08:00:00Z`,
          end_time: `${day(i + 5)}T17:30:00Z`,
          device_attachments: [{ device_serial: `VR2W-${pad(i)}`, start_time: null, end_time: null, height: 1.5, _source: { height: "1.5 m" } }],
          positions: [
            {
              start_time: null,
              end_time: null,
              latitude: 44 + (i % 1000) / 1000,
              longitude: -63 - (i % 997) / 1000,
              depth: 12.5,
              _source: { latitude: `${44 + (i % 1000) / 1000}`, longitude: `${-63 - (i % 997) / 1000}`, depth: "12.5 m" },
            },
          ],
          _source: { start_time: `${day(i)} 08:00`, end_time: `${day(i + 5)} 17:30` },
        },
      ],
    })),
    devices: [],
    updated_at: null,
  };
}

/** The load average's three figures, as printed beside every figure. */
export const loadAverage = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};

/** Prints p50 and p95 of `values` (milliseconds) under `name`, with the load average. */
export const summary = (name, values) =>
  console.log(
    `${name.padEnd(52)} p50 ${percentile(values, 50).toFixed(0).padStart(7)} ms   p95 ${percentile(values, 95).toFixed(0).padStart(7)} ms   (n=${values.length}, load ${loadAverage()})`,
  );

/** The functions that took the most time of their own in a CPU profile (PROFILE=1), the 20 largest. */
export function printProfile(profile) {
  const self = new Map();
  const interval = (profile.endTime - profile.startTime) / Math.max(1, profile.samples.length) / 1000;
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  for (const id of profile.samples) {
    const frame = byId.get(id).callFrame;
    const name = `${frame.functionName || "(anonymous)"} ${frame.url.split("/").pop()}:${frame.lineNumber}:${frame.columnNumber}`;
    self.set(name, (self.get(name) ?? 0) + interval);
  }
  for (const [name, time] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 20)) console.log(`  ${time.toFixed(0).padStart(8)} ms  ${name}`);
}
