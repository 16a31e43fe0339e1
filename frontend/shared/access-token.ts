// Browser mode's access token. The server prints the page's address with `?token=T`; the page takes
// the token from the address once, drops it from the address and the history entry, and keeps it in
// this tab's session storage (so a reload keeps working). The token travels only in the
// `X-Corvantiline-Token` header of the page's own calls, never in a cookie, so no other listener on
// the loopback address ever receives it.
//
// A second tab opened on the bare address asks the open pages of the same origin (same port) over a
// broadcast channel; any page that holds the token hands it over.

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

export interface AccessTokenDeps {
  location: { href: string };
  history: { state: unknown; replaceState(state: unknown, unused: string, url: string): void };
  storage: Pick<Storage, "getItem" | "setItem"> | null;
  openChannel: (() => Pick<BroadcastChannel, "postMessage" | "addEventListener" | "removeEventListener">) | null;
  waitMs?: number;
}

/** Takes the token out of the address (and the history entry), else out of this tab's storage. */
export function takeTokenFromAddress(deps: Pick<AccessTokenDeps, "location" | "history" | "storage">): string | null {
  const url = new URL(deps.location.href);
  const offered = url.searchParams.get("token");
  if (offered !== null) {
    url.searchParams.delete("token");
    deps.history.replaceState(deps.history.state, "", url.pathname + url.search + url.hash);
    if (offered !== "") {
      try {
        deps.storage?.setItem(STORAGE_KEY, offered);
      } catch {
        // storage refused (private mode, quota): the token lives in memory for this page
      }
      return offered;
    }
  }
  try {
    return deps.storage?.getItem(STORAGE_KEY) ?? null;
  } catch {
    return null;
  }
}

/**
 * Starts the tab's token keeping: answers other tabs' requests for the token, and resolves to this
 * tab's token (asking the other tabs when the address and storage hold none), or null.
 */
export function startAccessToken(deps: AccessTokenDeps): () => Promise<string | null> {
  let token = takeTokenFromAddress(deps);
  let channel: ReturnType<NonNullable<AccessTokenDeps["openChannel"]>> | null = null;
  try {
    channel = deps.openChannel?.() ?? null;
  } catch {
    channel = null;
  }
  const keep = (received: string) => {
    token = received;
    try {
      deps.storage?.setItem(STORAGE_KEY, received);
    } catch {
      // in memory only
    }
  };
  channel?.addEventListener("message", (event: MessageEvent<TokenMessage>) => {
    if (event.data?.kind === "ask" && token !== null) channel?.postMessage({ kind: "token", token } satisfies TokenMessage);
  });
  let pending: Promise<string | null> | null = null;
  const askOthers = (): Promise<string | null> =>
    new Promise((resolve) => {
      if (!channel) return resolve(null);
      const open = channel;
      const finish = (value: string | null) => {
        clearTimeout(timer);
        open.removeEventListener("message", onMessage);
        resolve(value);
      };
      const onMessage = (event: MessageEvent<TokenMessage>) => {
        const received = event.data;
        if (received?.kind === "token" && typeof received.token === "string" && received.token !== "") {
          keep(received.token);
          finish(received.token);
        }
      };
      const timer = setTimeout(() => finish(null), deps.waitMs ?? HANDOVER_WAIT_MS);
      open.addEventListener("message", onMessage);
      open.postMessage({ kind: "ask" } satisfies TokenMessage);
    });
  return () => {
    if (token !== null) return Promise.resolve(token);
    // One hand-over at a time; a tab that found nothing asks again on its next call.
    pending ??= askOthers().finally(() => (pending = null));
    return pending;
  };
}

function sessionStorageOrNull(): Storage | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

/** The page's token source in browser mode. */
export function pageAccessToken(): () => Promise<string | null> {
  if (typeof window === "undefined") return () => Promise.resolve(null);
  return startAccessToken({
    location: window.location,
    history: window.history,
    storage: sessionStorageOrNull(),
    openChannel: typeof BroadcastChannel === "function" ? () => new BroadcastChannel(CHANNEL_NAME) : null,
  });
}
