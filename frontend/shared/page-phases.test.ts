import { afterEach, describe, expect, it } from "vitest";
import { PAGE_PHASES_GLOBAL, timedPhase } from "./page-phases";

const globals = globalThis as Record<string, unknown>;

describe("timedPhase", () => {
  afterEach(() => {
    delete globals[PAGE_PHASES_GLOBAL];
  });

  it("answers the phase's value and tells a watching benchmark its name and times, thrown or not", () => {
    const told: [string, number, number][] = [];
    globals[PAGE_PHASES_GLOBAL] = (name: string, start: number, end: number) => told.push([name, start, end]);
    expect(timedPhase("check", () => 7)).toBe(7);
    expect(() => timedPhase("draw", () => {
      throw new Error("no context");
    })).toThrow("no context");
    expect(told.map(([name]) => name)).toEqual(["check", "draw"]);
    for (const [, start, end] of told) expect(end).toBeGreaterThanOrEqual(start);
  });

  it("runs the phase alone when nothing watches", () => {
    expect(timedPhase("check", () => "value")).toBe("value");
  });
});
