import { describe, expect, it } from "vitest";
import {
  RATE_CIRCLE_LEGEND_STOPS, bucketLabelParts, createInspectModifier, formatInspectTimestamp, rateCircleRadius,
} from "./inspect-pieces";
import type { InspectKeyEvent, InspectModifierTarget } from "./inspect-pieces";

const utc = (text: string) => Date.parse(text) * 1000;

function fakeTarget() {
  const keys = new Set<string>();
  const keyListeners = new Map<string, (event: InspectKeyEvent) => void>();
  const blur = new Set<() => void>();
  const visibility = new Set<() => void>();
  let hidden = false;
  const target: InspectModifierTarget = {
    addKeyListener: (type, l) => {
      keys.add(type);
      keyListeners.set(type, l);
    },
    removeKeyListener: (type) => {
      keys.delete(type);
      keyListeners.delete(type);
    },
    addBlurListener: (l) => blur.add(l),
    removeBlurListener: (l) => blur.delete(l),
    addVisibilityListener: (l) => visibility.add(l),
    removeVisibilityListener: (l) => visibility.delete(l),
    documentHidden: () => hidden,
  };
  return {
    target,
    key: (altKey: boolean) => keyListeners.get(altKey ? "keydown" : "keyup")?.({ altKey }),
    event: (type: "keydown" | "keyup", event: InspectKeyEvent) => keyListeners.get(type)?.(event),
    blur: () => blur.forEach((l) => l()),
    hide: () => {
      hidden = true;
      visibility.forEach((l) => l());
    },
    attached: () => keys.size + blur.size + visibility.size,
  };
}

describe("inspect modifier", () => {
  it("follows Alt on key events and tells subscribers only of changes", () => {
    const page = fakeTarget();
    const modifier = createInspectModifier(page.target);
    let told = 0;
    const leave = modifier.subscribe(() => (told += 1));
    page.key(true);
    page.key(true);
    expect([modifier.isHeld(), told]).toEqual([true, 1]);
    page.key(false);
    expect([modifier.isHeld(), told]).toEqual([false, 2]);
    leave();
  });

  it.each([
    // Chromium: the Alt flag is already off on Alt's own release.
    { name: "Alt released (flag off)", events: [["keydown", { altKey: true, key: "Alt" }], ["keyup", { altKey: false, key: "Alt" }]], held: false },
    // WebKitGTK: the flag is still on on Alt's own release.
    { name: "Alt released (flag still on)", events: [["keydown", { altKey: true, key: "Alt" }], ["keyup", { altKey: true, key: "Alt" }]], held: false },
    { name: "another key released while Alt is held", events: [["keydown", { altKey: true, key: "Alt" }], ["keydown", { altKey: true, key: "x" }], ["keyup", { altKey: true, key: "x" }]], held: true },
    { name: "Alt pressed while another key is held", events: [["keydown", { altKey: false, key: "Shift" }], ["keydown", { altKey: true, key: "Alt" }]], held: true },
  ] as const)("key events: $name", ({ events, held }) => {
    const page = fakeTarget();
    const modifier = createInspectModifier(page.target);
    const leave = modifier.subscribe(() => {});
    for (const [type, event] of events) page.event(type, event);
    expect(modifier.isHeld()).toBe(held);
    leave();
  });

  it.each([
    ["the window loses focus", (p: ReturnType<typeof fakeTarget>) => p.blur()],
    ["the document is hidden", (p: ReturnType<typeof fakeTarget>) => p.hide()],
  ])("ends without a key-up when %s", (_name, leaveWindow) => {
    const page = fakeTarget();
    const modifier = createInspectModifier(page.target);
    const leave = modifier.subscribe(() => {});
    page.key(true);
    leaveWindow(page);
    expect(modifier.isHeld()).toBe(false);
    leave();
  });

  it("listens only while someone subscribes and resets when the last one leaves", () => {
    const page = fakeTarget();
    const modifier = createInspectModifier(page.target);
    const a = modifier.subscribe(() => {});
    const b = modifier.subscribe(() => {});
    expect(page.attached()).toBe(4);
    page.key(true);
    a();
    expect([page.attached(), modifier.isHeld()]).toEqual([4, true]);
    b();
    expect([page.attached(), modifier.isHeld()]).toEqual([0, false]);
  });
});

describe("tooltip texts", () => {
  it.each([
    ["seconds left out when 0", utc("2024-03-04T10:05:00Z"), "Mar 4, 2024 10:05"],
    ["seconds shown otherwise", utc("2024-12-25T12:00:30Z"), "Dec 25, 2024 12:00:30"],
    ["midnight", utc("2025-01-01T00:00:00Z"), "Jan 1, 2025 00:00"],
  ])("timestamp: %s", (_name, micros, text) => {
    expect(formatInspectTimestamp(micros)).toBe(text);
  });

  it.each([
    ["30 s at midnight", utc("2024-03-04T00:00:00Z"), 30_000_000, { start: "Mar 4, 2024 00:00", width: "30s" }],
    ["30 s at 12:00:30", utc("2024-03-04T12:00:30Z"), 30_000_000, { start: "Mar 4, 2024 12:00:30", width: "30s" }],
    ["90 minutes", utc("2024-03-04T12:00:00Z"), 90 * 60_000_000, { start: "Mar 4, 2024 12:00", width: "1.5h" }],
    ["one hour", utc("2024-03-04T12:00:00Z"), 3_600_000_000, { start: "Mar 4, 2024 12:00", width: "1h" }],
  ])("bucket label: %s", (_name, start, width, parts) => {
    expect(bucketLabelParts(start, width)).toEqual(parts);
  });
});

describe("rate circles", () => {
  it("legend stops give the radii of the scale", () => {
    expect(RATE_CIRCLE_LEGEND_STOPS.map((r) => Number(rateCircleRadius(r).toFixed(2)))).toEqual([2.58, 6.97, 12.96, 17.98, 22]);
  });

  it.each([
    [1000, 22], [5000, 22], [0, 0], [-1, 0], [Number.NaN, 0], [Number.POSITIVE_INFINITY, 0],
  ])("rate %d gives radius %d", (rate, radius) => {
    expect(rateCircleRadius(rate)).toBe(radius);
  });
});
