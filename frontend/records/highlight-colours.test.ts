import { describe, expect, it } from "vitest";
import {
  HIGHLIGHT_PALETTE, MIN_HIGHLIGHT_DISTANCE, RECEIVED_TRANSMITTER_COLOR, assignHighlightColors, fnv1a32,
  normalizeHexColor,
} from "./highlight-colours";

const rgb = (hex: string) => [1, 3, 5].map((i) => Number.parseInt(hex.slice(i, i + 2), 16));
const distance = (a: string, b: string) => Math.hypot(...rgb(a).map((v, i) => v - rgb(b)[i]));
const ids = (n: number) => Array.from({ length: n }, (_, i) => `A69-1602-${1000 + i}`);

describe("highlight colours", () => {
  it.each([
    ["", 0x811c9dc5],
    ["a", 0xe40c292c],
    ["foobar", 0xbf9cf968],
  ])("fnv1a32(%j) is the published FNV-1a value", (text, hash) => {
    expect(fnv1a32(text)).toBe(hash);
  });

  it.each([
    [" #FFF ", "#ffffff"],
    ["#A1b2C3", "#a1b2c3"],
    ["#abcd", null],
    ["blue", null],
    [undefined, null],
  ])("normalizeHexColor(%j) = %j", (text, expected) => {
    expect(normalizeHexColor(text)).toBe(expected);
  });

  it("a single id takes the palette colour at its hash when it is far from the base", () => {
    const start = fnv1a32("a") % 12;
    expect(start).toBe(0xe40c292c % 12);
    expect(distance(HIGHLIGHT_PALETTE[start], RECEIVED_TRANSMITTER_COLOR)).toBeGreaterThanOrEqual(MIN_HIGHLIGHT_DISTANCE);
    expect(assignHighlightColors(["a"])).toEqual(new Map([["a", HIGHLIGHT_PALETTE[start]]]));
  });

  it("trims ids and skips blanks and repeats, keeping the given order", () => {
    expect([...assignHighlightColors([" b ", "", "a", "b", "  "]).keys()]).toEqual(["b", "a"]);
  });

  it("gives distinct colours far from the default blue until the far colours run out", () => {
    const usable = HIGHLIGHT_PALETTE.filter((c) => distance(c, RECEIVED_TRANSMITTER_COLOR) >= MIN_HIGHLIGHT_DISTANCE);
    expect(usable).toHaveLength(10);
    const colours = [...assignHighlightColors(ids(11)).values()];
    expect(new Set(colours.slice(0, 10)).size).toBe(10);
    expect(colours.every((c) => usable.includes(c))).toBe(true);
    // The eleventh id reuses the first far colour from its own hash.
    const start = fnv1a32(ids(11)[10]) % 12;
    const firstFar = [...HIGHLIGHT_PALETTE.slice(start), ...HIGHLIGHT_PALETTE.slice(0, start)].find((c) => usable.includes(c));
    expect(colours[10]).toBe(firstFar);
  });

  it("keeps away from the id's own colour in the colour map", () => {
    const id = ids(40).find((candidate) => HIGHLIGHT_PALETTE[fnv1a32(candidate) % 12] === "#ff2d55")!;
    expect(assignHighlightColors([id]).get(id)).toBe("#ff2d55");
    const colour = assignHighlightColors([id], new Map([[id, " #FF2D55 "]])).get(id)!;
    expect(distance(colour, "#ff2d55")).toBeGreaterThanOrEqual(MIN_HIGHLIGHT_DISTANCE);
    expect(colour).toBe("#bf5af2");
    // A colour-map entry that is not a hex colour counts as the default blue.
    expect(assignHighlightColors([id], new Map([[id, "red"]])).get(id)).toBe("#ff2d55");
  });
});
