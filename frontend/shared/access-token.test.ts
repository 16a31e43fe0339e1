import { describe, expect, it, vi } from "vitest";
import { type TokenVerdict, checkTokenWithServer, startAccessToken } from "./access-token";

function memoryStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return {
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
    removeItem: (key: string) => void items.delete(key),
    items,
  };
}

const KEY = "corvantiline.accessToken";

/** The server's check: it takes `real` only (`unknown` for the tokens in `away`). */
function server(real = "abc", away: string[] = []) {
  return vi.fn(async (token: string): Promise<TokenVerdict> => (away.includes(token) ? "unknown" : token === real ? "accepted" : "refused"));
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
    ["http://127.0.0.1:5/?token=abc", "/"],
    ["http://127.0.0.1:5/?project=x&token=abc#top", "/?project=x#top"],
  ])("%s is dropped from the address at once, checked, then kept; the address becomes %s", async (href, address) => {
    const page = tab(href);
    const check = server();
    const token = startAccessToken({ ...page, openChannel: null, check });
    expect(page.history.replaceState).toHaveBeenCalledWith({ kept: 1 }, "", address);
    expect(page.storage.items.has(KEY)).toBe(false);
    await expect(token.current()).resolves.toBe("abc");
    expect(check.mock.calls).toEqual([["abc"]]);
    expect(page.storage.items.get(KEY)).toBe("abc");
  });

  it("a made-up token is neither kept nor handed to another tab", async () => {
    const hub = channelHub();
    const check = server();
    const forged = tab("http://127.0.0.1:5/?token=made-up");
    const first = startAccessToken({ ...forged, openChannel: hub, check, waitMs: 20 });
    await expect(first.current()).resolves.toBeNull();
    expect(forged.storage.items.has(KEY)).toBe(false);
    const second = startAccessToken({ ...tab("http://127.0.0.1:5/"), openChannel: hub, check, waitMs: 20 });
    await expect(second.current()).resolves.toBeNull();
    expect(check.mock.calls).toEqual([["made-up"]]);
  });

  it("a made-up token in the address leaves the tab's checked token in place", async () => {
    const page = tab("http://127.0.0.1:5/?token=made-up", memoryStorage({ [KEY]: "abc" }));
    const token = startAccessToken({ ...page, openChannel: null, check: server() });
    await expect(token.current()).resolves.toBe("abc");
    expect(page.storage.items.get(KEY)).toBe("abc");
  });

  it("a token the server cannot be asked about (it is away) is kept", async () => {
    const page = tab("http://127.0.0.1:5/?token=xyz");
    await expect(startAccessToken({ ...page, openChannel: null, check: server("abc", ["xyz"]) }).current()).resolves.toBe("xyz");
    expect(page.storage.items.get(KEY)).toBe("xyz");
  });

  it("a reload finds the token in the tab's storage without touching the address or asking the server", async () => {
    const page = tab("http://127.0.0.1:5/", memoryStorage({ [KEY]: "abc" }));
    const check = server();
    await expect(startAccessToken({ ...page, openChannel: null, check }).current()).resolves.toBe("abc");
    expect(page.history.replaceState).not.toHaveBeenCalled();
    expect(check).not.toHaveBeenCalled();
  });
});

describe("a second tab", () => {
  it("gets the token from an open page of the same origin, checked once", async () => {
    const hub = channelHub();
    const check = server();
    await startAccessToken({ ...tab("http://127.0.0.1:5/?token=abc"), openChannel: hub, check }).current();
    const second = tab("http://127.0.0.1:5/");
    const token = startAccessToken({ ...second, openChannel: hub, check, waitMs: 1000 });
    await expect(token.current()).resolves.toBe("abc");
    expect(second.storage.items.get(KEY)).toBe("abc");
    expect(check.mock.calls).toEqual([["abc"], ["abc"]]);
  });

  it("passes over a made-up token offered first and takes the open page's", async () => {
    const hub = channelHub();
    const check = server();
    // Another page of the origin, there first, answers every ask at once with a token of its own making.
    const hostile = hub();
    hostile.addEventListener("message", (event) => {
      if ((event as MessageEvent).data?.kind === "ask") hostile.postMessage({ kind: "token", token: "made-up" });
    });
    await startAccessToken({ ...tab("http://127.0.0.1:5/?token=abc"), openChannel: hub, check }).current();
    const second = tab("http://127.0.0.1:5/");
    const token = startAccessToken({ ...second, openChannel: hub, check, waitMs: 1000 });
    await expect(token.current()).resolves.toBe("abc");
    expect(check).toHaveBeenCalledWith("made-up");
    expect(second.storage.items.get(KEY)).toBe("abc");
  });

  it("with no page holding the token resolves to null once the wait is over", async () => {
    const hub = channelHub();
    startAccessToken({ ...tab("http://127.0.0.1:5/"), openChannel: hub, check: server() });
    const token = startAccessToken({ ...tab("http://127.0.0.1:5/"), openChannel: hub, check: server(), waitMs: 20 });
    await expect(token.current()).resolves.toBeNull();
  });
});

describe("a token the server refuses on a call", () => {
  it("is dropped from the tab and its storage, and the tab then looks for another", async () => {
    const page = tab("http://127.0.0.1:5/", memoryStorage({ [KEY]: "old" }));
    const token = startAccessToken({ ...page, openChannel: channelHub(), check: server(), waitMs: 20 });
    const dropped = vi.fn();
    token.onDropped(dropped);
    await expect(token.current()).resolves.toBe("old");
    token.refused("other");
    expect(dropped).not.toHaveBeenCalled();
    token.refused("old");
    expect(dropped).toHaveBeenCalledOnce();
    expect(page.storage.items.has(KEY)).toBe(false);
    await expect(token.current()).resolves.toBeNull();
  });
});

describe("the check with the server", () => {
  const answer = (status: number, body: unknown) => async () => new Response(JSON.stringify(body), { status });
  it.each<[string, () => Promise<Response>, TokenVerdict]>([
    ["an answer", answer(200, null), "accepted"],
    ["the token's refusal", answer(403, { error: "forbidden" }), "refused"],
    ["another refusal", answer(403, { error: "forbidden origin" }), "unknown"],
    ["a server error", answer(500, { error: "internal error: x" }), "unknown"],
    ["no server", async () => Promise.reject(new TypeError("Failed to fetch")), "unknown"],
  ])("%s gives %s", async (_label, respond, verdict) => {
    const fetcher = vi.fn(respond);
    await expect(checkTokenWithServer(fetcher as unknown as typeof fetch, "abc")).resolves.toBe(verdict);
    expect(fetcher).toHaveBeenCalledOnce();
    const [path, init] = fetcher.mock.calls[0] as unknown as [string, RequestInit];
    expect(path).toBe("/invoke");
    expect(init.headers).toMatchObject({ "X-Corvantiline-Token": "abc" });
    expect(JSON.parse(String(init.body))).toEqual({ cmd: "media_campaign_context", args: {} });
  });
});
