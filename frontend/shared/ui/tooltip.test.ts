import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ShownTooltip, TooltipAnchor } from "./tooltip";
import { DelegatedTooltip, TOOLTIP_OPEN_DELAY, TOOLTIP_WARM_WINDOW, tooltipAttributes } from "./tooltip";

class Anchor implements TooltipAnchor {
  isConnected = true;
  constructor(
    public text: string | null,
    readonly name = text ?? "",
  ) {}
  getAttribute(name: string) {
    return name === "data-tooltip" ? this.text : null;
  }
}

/** A controller whose shown text (or null) is read after each step. */
function setUp() {
  let shown: ShownTooltip<Anchor> | null = null;
  const changes: (string | null)[] = [];
  const tooltip = new DelegatedTooltip<Anchor>((next) => {
    shown = next;
    changes.push(next?.text ?? null);
  });
  return { tooltip, changes, text: () => (shown as ShownTooltip<Anchor> | null)?.text ?? null, anchor: () => (shown as ShownTooltip<Anchor> | null)?.anchor ?? null };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("a delegated tooltip under the pointer", () => {
  it("shows after the pointer rests, not when it only passes, and switches at once between elements", () => {
    const { tooltip, text, changes } = setUp();
    const first = new Anchor("Included in the Dataset.");
    const second = new Anchor("Previous: 1.5 KB");
    tooltip.pointerOver(first);
    vi.advanceTimersByTime(TOOLTIP_OPEN_DELAY - 1);
    expect(text()).toBeNull();
    tooltip.pointerOver(null);
    vi.advanceTimersByTime(TOOLTIP_OPEN_DELAY);
    expect(changes).toEqual([]);

    tooltip.pointerOver(first);
    vi.advanceTimersByTime(TOOLTIP_OPEN_DELAY);
    expect(text()).toBe("Included in the Dataset.");
    tooltip.pointerOver(second);
    expect(text()).toBe("Previous: 1.5 KB");
  });

  it("a neighbour reached soon after the tooltip hid shows at once; later it waits again", () => {
    const { tooltip, text } = setUp();
    const [a, b, c] = [new Anchor("a"), new Anchor("b"), new Anchor("c")];
    tooltip.pointerOver(a);
    vi.advanceTimersByTime(TOOLTIP_OPEN_DELAY);
    tooltip.pointerOver(null); // the border between two cells
    tooltip.pointerOver(b);
    expect(text()).toBe("b");
    tooltip.pointerLeave();
    vi.advanceTimersByTime(TOOLTIP_WARM_WINDOW);
    tooltip.pointerOver(c);
    expect(text()).toBeNull();
    vi.advanceTimersByTime(TOOLTIP_OPEN_DELAY);
    expect(text()).toBe("c");
  });

  it("a press hides it, and the pressed element stays quiet until the pointer leaves it", () => {
    const { tooltip, text } = setUp();
    const box = new Anchor("Included in the Dataset.");
    tooltip.pointerOver(box);
    vi.advanceTimersByTime(TOOLTIP_OPEN_DELAY);
    tooltip.press(box);
    expect(text()).toBeNull();
    box.text = "Excluded from the Dataset.";
    tooltip.refresh();
    vi.advanceTimersByTime(TOOLTIP_OPEN_DELAY * 2);
    expect(text()).toBeNull();

    tooltip.pointerOver(null);
    tooltip.pointerOver(box);
    vi.advanceTimersByTime(TOOLTIP_OPEN_DELAY);
    expect(text()).toBe("Excluded from the Dataset.");
  });

  it("a press before the delay ends cancels the pending tooltip", () => {
    const { tooltip, changes } = setUp();
    const box = new Anchor("Included in the Dataset.");
    tooltip.pointerOver(box);
    tooltip.press(box);
    vi.advanceTimersByTime(TOOLTIP_OPEN_DELAY * 2);
    expect(changes).toEqual([]);
  });
});

describe("a delegated tooltip from keyboard focus", () => {
  it("shows at once for keyboard focus only, and outlives the pointer's comings and goings", () => {
    const { tooltip, text } = setUp();
    const badge = new Anchor("Inspection failed: unsupported header");
    tooltip.focus(badge, false);
    expect(text()).toBeNull();
    tooltip.focus(badge, true);
    expect(text()).toBe("Inspection failed: unsupported header");
    tooltip.pointerLeave();
    expect(text()).toBe("Inspection failed: unsupported header");
    tooltip.blur();
    expect(text()).toBeNull();
  });

  it("focus moving to an element without a tooltip hides it; a blur leaves a pointer tooltip alone", () => {
    const { tooltip, text } = setUp();
    const [footer, cell] = [new Anchor("Release Timestamp 2025-01-01T00:00:00Z"), new Anchor("Previous: Unavailable")];
    tooltip.focus(footer, true);
    tooltip.focus(null, true);
    expect(text()).toBeNull();
    tooltip.pointerOver(cell);
    vi.advanceTimersByTime(TOOLTIP_OPEN_DELAY);
    tooltip.blur();
    expect(text()).toBe("Previous: Unavailable");
  });
});

describe("a shown delegated tooltip follows the page", () => {
  it("takes its element's new text, and hides when the element loses its text or leaves the page", () => {
    const { tooltip, text, changes } = setUp();
    const box = new Anchor("Included in the Dataset.");
    tooltip.focus(box, true);
    box.text = "Wait for the current Membership change to finish.";
    tooltip.refresh();
    box.text = "Excluded from the Dataset.";
    tooltip.refresh();
    tooltip.refresh();
    expect(changes).toEqual(["Included in the Dataset.", "Wait for the current Membership change to finish.", "Excluded from the Dataset."]);

    box.text = null;
    tooltip.refresh();
    expect(text()).toBeNull();

    const row = new Anchor("Previous: 2 KB");
    tooltip.pointerOver(row);
    vi.advanceTimersByTime(TOOLTIP_OPEN_DELAY);
    row.isConnected = false; // scrolled out of the virtual rows
    tooltip.refresh();
    expect(text()).toBeNull();
  });

  it("a menu opening over it dismisses it; the element under the pointer shows it again only after a leave", () => {
    const { tooltip, text, anchor } = setUp();
    const [cell, other] = [new Anchor("Previous: 2 KB"), new Anchor("Update Dataset will add records from this file to the Dataset.")];
    tooltip.pointerOver(cell);
    vi.advanceTimersByTime(TOOLTIP_OPEN_DELAY);
    expect(anchor()).toBe(cell);
    tooltip.dismiss();
    expect(text()).toBeNull();
    vi.advanceTimersByTime(TOOLTIP_OPEN_DELAY * 2);
    expect(text()).toBeNull();
    // Not warm: a dismissed tooltip does not hand over to the next element at once.
    tooltip.pointerOver(other);
    expect(text()).toBeNull();
    vi.advanceTimersByTime(TOOLTIP_OPEN_DELAY);
    expect(text()).toBe("Update Dataset will add records from this file to the Dataset.");
  });
});

it("an empty tooltip text gives no attribute", () => {
  expect(tooltipAttributes("")).toEqual({});
  expect(tooltipAttributes(null)).toEqual({});
  expect(tooltipAttributes("Sort Name ascending")).toEqual({ "data-tooltip": "Sort Name ascending" });
});
