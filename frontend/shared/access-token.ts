// Browser mode's access token. The server prints the page's address with `?token=T`; the page takes
// the token from the address once, drops it from the address and the history entry, and keeps it in
// this tab's session storage (so a reload keeps working). The token travels only in the
// `X-Corvantiline-Token` header of the page's own calls, never in a cookie, so no other listener on
// the loopback address ever receives it.
//
// A second tab opened on the bare address asks the open pages of the same origin (same port) over a
// broadcast channel; any page that holds the token hands it over.
//
// Any page can open the address with a token of its own making, and any page of the origin can answer
// on the channel, so a token from the address or from another tab is checked with one call before the
// tab keeps it or hands it on: one the server refuses is dropped. A token the server refuses later
// (the server was started again) is dropped as well, and the tab then has none.

import { httpError, TokenRefusedError } from "./answer-reading";

export const TOKEN_HEADER = "X-Corvantiline-Token";
const STORAGE_KEY = "corvantiline.accessToken";
const CHANNEL_NAME = "corvantiline.accessToken";
const HANDOVER_WAIT_MS = 400;

export const MISSING_TOKEN_MESSAGE =
  "This page has no access token. Open the address that corvantiline --serve printed, or keep one page of it open and open this tab again.";

interface TokenMessage {
  kind: "ask" | "token";
  token?: string;
}

/**
 * What the server says of a token: `refused` only on its token refusal; `unknown` when the check
 * could not be made (the server is away), which keeps the token, as nothing shows it to be wrong.
 */
export type TokenVerdict = "accepted" | "refused" | "unknown";

export interface AccessTokenDeps {
  location: { href: string };
  history: { state: unknown; replaceState(state: unknown, unused: string, url: string): void };
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem"> | null;
  openChannel: (() => Pick<BroadcastChannel, "postMessage" | "addEventListener" | "removeEventListener">) | null;
  /** The one call that checks a token with the server. */
  check: (token: string) => Promise<TokenVerdict>;
  waitMs?: number;
}

export interface AccessToken {
  /** This tab's token, asking the other tabs when it holds none; null when none is to be had. */
  current: () => Promise<string | null>;
  /** The server refused `token` on a call: the tab forgets it, if it is still the one it holds. */
  refused: (token: string) => void;
  /** Calls `listener` whenever the tab forgets its token; answers the unsubscribe. */
  onDropped: (listener: () => void) => () => void;
}

/** The token offered in the address, which is dropped from the address and the history entry at once. */
export function takeTokenFromAddress(deps: Pick<AccessTokenDeps, "location" | "history">): string | null {
  const url = new URL(deps.location.href);
  const offered = url.searchParams.get("token");
  if (offered === null) return null;
  url.searchParams.delete("token");
  deps.history.replaceState(deps.history.state, "", url.pathname + url.search + url.hash);
  return offered === "" ? null : offered;
}

/** One call that shows whether the server takes `token`: the campaign context, answered at once, logged nowhere. */
export async function checkTokenWithServer(fetcher: typeof fetch, token: string): Promise<TokenVerdict> {
  try {
    const response = await fetcher("/invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json", [TOKEN_HEADER]: token },
      body: JSON.stringify({ cmd: "media_campaign_context", args: {} }),
    });
    if (response.ok) return "accepted";
    return (await httpError(response)) instanceof TokenRefusedError ? "refused" : "unknown";
  } catch {
    return "unknown";
  }
}

/**
 * Starts the tab's token keeping: checks a token offered in the address, answers other tabs' requests
 * with a token it holds, and resolves to this tab's token (asking the other tabs when it holds none),
 * or null.
 */
export function startAccessToken(deps: AccessTokenDeps): AccessToken {
  const offered = takeTokenFromAddress(deps);
  let token: string | null = null;
  const dropped = new Set<() => void>();
  const store = (value: string | null) => {
    try {
      if (value === null) deps.storage?.removeItem(STORAGE_KEY);
      else deps.storage?.setItem(STORAGE_KEY, value);
    } catch {
      // storage refused (private mode, quota): the token lives in memory for this page
    }
  };
  const keep = (value: string) => {
    token = value;
    store(value);
  };
  const check = (value: string) => deps.check(value).catch((): TokenVerdict => "unknown");

  let stored: string | null = null;
  try {
    stored = deps.storage?.getItem(STORAGE_KEY) ?? null;
  } catch {
    stored = null;
  }
  // A token of the address replaces the stored one only once the server takes it.
  const ready: Promise<void> =
    offered === null
      ? Promise.resolve(void (token = stored))
      : check(offered).then((verdict) => {
          if (verdict === "refused") token = stored;
          else keep(offered);
        });

  let channel: ReturnType<NonNullable<AccessTokenDeps["openChannel"]>> | null = null;
  try {
    channel = deps.openChannel?.() ?? null;
  } catch {
    channel = null;
  }
  channel?.addEventListener("message", (event: MessageEvent<TokenMessage>) => {
    if (event.data?.kind === "ask" && token !== null) channel?.postMessage({ kind: "token", token } satisfies TokenMessage);
  });

  let pending: Promise<string | null> | null = null;
  // The first offered token the server does not refuse; null when the wait ends with none.
  const askOthers = (): Promise<string | null> =>
    new Promise((resolve) => {
      if (!channel) return resolve(null);
      const open = channel;
      const seen = new Set<string>();
      let checking = 0;
      let waited = false;
      let done = false;
      const finish = (value: string | null) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        open.removeEventListener("message", onMessage);
        resolve(value);
      };
      const onMessage = (event: MessageEvent<TokenMessage>) => {
        const received = event.data;
        if (received?.kind !== "token" || typeof received.token !== "string" || received.token === "") return;
        const candidate = received.token;
        if (seen.has(candidate)) return;
        seen.add(candidate);
        checking += 1;
        void check(candidate).then((verdict) => {
          checking -= 1;
          if (done) return;
          if (verdict !== "refused") {
            keep(candidate);
            finish(candidate);
          } else if (waited && checking === 0) {
            finish(null);
          }
        });
      };
      // The wait ends the asking; a token still being checked then has its answer awaited.
      const timer = setTimeout(() => {
        waited = true;
        if (checking === 0) finish(null);
      }, deps.waitMs ?? HANDOVER_WAIT_MS);
      open.addEventListener("message", onMessage);
      open.postMessage({ kind: "ask" } satisfies TokenMessage);
    });

  return {
    current: async () => {
      await ready;
      if (token !== null) return token;
      // One hand-over at a time; a tab that found nothing asks again on its next call.
      pending ??= askOthers().finally(() => (pending = null));
      return pending;
    },
    refused: (value) => {
      if (token !== value) return;
      token = null;
      store(null);
      for (const listener of dropped) listener();
    },
    onDropped: (listener) => {
      dropped.add(listener);
      return () => void dropped.delete(listener);
    },
  };
}

function sessionStorageOrNull(): Storage | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

/** The page's token keeping in browser mode. */
export function pageAccessToken(): AccessToken {
  if (typeof window === "undefined") {
    return { current: () => Promise.resolve(null), refused: () => {}, onDropped: () => () => {} };
  }
  return startAccessToken({
    location: window.location,
    history: window.history,
    storage: sessionStorageOrNull(),
    openChannel: typeof BroadcastChannel === "function" ? () => new BroadcastChannel(CHANNEL_NAME) : null,
    check: (token) => checkTokenWithServer((input, init) => globalThis.fetch(input, init), token),
  });
}
