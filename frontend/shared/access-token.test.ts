import { describe, expect, it, vi } from "vitest";
import { startAccessToken, takeTokenFromAddress } from "./access-token";

function memoryStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return { getItem: (key: string) => items.get(key) ?? null, setItem: (key: string, value: string) => void items.set(key, value), items };
}

function tab(href: string, storage = memoryStorage()) {
  const history = { state: { kept: 1 }, replaceState: vi.fn() };
  return { location: { href }, history, storage };
}

/** Broadcast channels of one origin: a message reaches every other open channel. */
function channelHub() {
  const open: EventTarget[] = [];
  return () => {
    const target = new EventTarget();
    open.push(target);
    return {
      addEventListener: target.addEventListener.bind(target),
      removeEventListener: target.removeEventListener.bind(target),
      postMessage: (data: unknown) => {
        for (const other of open) if (other !== target) queueMicrotask(() => other.dispatchEvent(new MessageEvent("message", { data })));
      },
    };
  };
}

describe("the access token taken from the address", () => {
  it.each([
    ["http://127.0.0.1:5/?token=abc", "/", "abc"],
    ["http://127.0.0.1:5/?project=x&token=abc#top", "/?project=x#top", "abc"],
  ])("%s is kept and the address becomes %s", (href, address, token) => {
    const page = tab(href);
    expect(takeTokenFromAddress(page)).toBe(token);
    expect(page.history.replaceState).toHaveBeenCalledWith({ kept: 1 }, "", address);
    expect(page.storage.items.get("corvantiline.accessToken")).toBe(token);
  });

  it("a reload finds the token in the tab's storage without touching the address", () => {
    const page = tab("http://127.0.0.1:5/", memoryStorage({ "corvantiline.accessToken": "abc" }));
    expect(takeTokenFromAddress(page)).toBe("abc");
    expect(page.history.replaceState).not.toHaveBeenCalled();
  });
});

describe("a second tab", () => {
  it("gets the token from an open page of the same origin", async () => {
    const hub = channelHub();
    startAccessToken({ ...tab("http://127.0.0.1:5/?token=abc"), openChannel: hub });
    const second = tab("http://127.0.0.1:5/");
    const token = startAccessToken({ ...second, openChannel: hub, waitMs: 1000 });
    await expect(token()).resolves.toBe("abc");
    expect(second.storage.items.get("corvantiline.accessToken")).toBe("abc");
  });

  it("with no page holding the token resolves to null once the wait is over", async () => {
    const hub = channelHub();
    startAccessToken({ ...tab("http://127.0.0.1:5/"), openChannel: hub });
    const token = startAccessToken({ ...tab("http://127.0.0.1:5/"), openChannel: hub, waitMs: 20 });
    await expect(token()).resolves.toBeNull();
  });
});
