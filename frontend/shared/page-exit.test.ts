import { describe, expect, it, vi } from "vitest";
import { addPageExitSaver, installPageExitHandlers } from "./page-exit";
import type { PageExitSaver } from "./page-exit";

/** A window, its document and a desktop shell whose events the test fires by hand. */
function page() {
  const listeners = new Map<string, (event: Event) => void>();
  const target = { addEventListener: (type: string, listener: (event: Event) => void) => listeners.set(type, listener) };
  const doc = { ...target, visibilityState: "visible" };
  let beforeClose: (() => Promise<unknown>) | null = null;
  installPageExitHandlers(target, doc, { onBeforeClose: (handler) => (beforeClose = handler) });
  const fire = (type: string) => {
    const event = { type, defaultPrevented: false, returnValue: undefined as unknown, preventDefault: () => (event.defaultPrevented = true) };
    listeners.get(type)?.(event as unknown as Event);
    return event;
  };
  return { fire, doc, close: () => beforeClose?.() };
}

function saver(pending: boolean) {
  return {
    pending: vi.fn(() => pending),
    saveNow: vi.fn(() => {}),
    sendOnTheWayOut: vi.fn(() => {}),
    settle: vi.fn(async (): Promise<unknown> => undefined),
  } satisfies PageExitSaver;
}

describe("page exit", () => {
  it("asks before leaving only with pending work, and starts that save at once", () => {
    const { fire } = page();
    const idle = saver(false);
    const remove = addPageExitSaver(idle);
    expect(fire("beforeunload").defaultPrevented).toBe(false);
    const busy = saver(true);
    const removeBusy = addPageExitSaver(busy);
    const asked = fire("beforeunload");
    expect([asked.defaultPrevented, asked.returnValue]).toEqual([true, ""]);
    expect(busy.saveNow).toHaveBeenCalledTimes(1);
    expect(idle.saveNow).not.toHaveBeenCalled();
    remove();
    removeBusy();
  });

  it("sends on pagehide, saves when hidden, and settles every saver before the window closes", async () => {
    const { fire, doc, close } = page();
    const one = saver(true);
    const remove = addPageExitSaver(one);
    fire("pagehide");
    expect(one.sendOnTheWayOut).toHaveBeenCalledTimes(1);
    fire("visibilitychange");
    expect(one.saveNow).not.toHaveBeenCalled();
    doc.visibilityState = "hidden";
    fire("visibilitychange");
    expect(one.saveNow).toHaveBeenCalledTimes(1);
    const failing = { ...saver(true), settle: vi.fn(async () => Promise.reject(new Error("gone"))) };
    const removeFailing = addPageExitSaver(failing);
    await expect(close()).resolves.toBeUndefined();
    expect([one.settle, failing.settle].map((f) => f.mock.calls.length)).toEqual([1, 1]);
    remove();
    removeFailing();
  });
});
