// Reading a browser-mode answer: its JSON within what a page can hold, or the error it carries. Shared
// by the page's calls and the worker that sends the diagnostics calls (nothing here needs a document).

/**
 * The largest answer the page reads: a browser's longest string is about 512 MiB, and the text is
 * parsed once more into values, so an answer past this is refused before it is read.
 */
export const LARGEST_READABLE_ANSWER_BYTES = 256 * 1024 * 1024;

/** An answer too large for the page to read; the view says so instead of a bare failure. */
export class AnswerTooLargeError extends Error {
  constructor(command: string, bytes: number | null) {
    const size = bytes === null ? "" : ` (${Math.round(bytes / (1024 * 1024))} MiB)`;
    super(`${command}: the answer${size} is too large for the page to read; choose a shorter range.`);
    this.name = "AnswerTooLargeError";
  }
}

/**
 * The answer's JSON (or what `read` makes of the body), or AnswerTooLargeError when it is past what the
 * page can read.
 */
export async function readAnswer(command: string, response: Response, read?: (command: string, response: Response) => Promise<unknown>): Promise<unknown> {
  const declared = response.headers.get("Content-Length");
  const length = declared === null ? NaN : Number(declared);
  if (Number.isFinite(length) && length > LARGEST_READABLE_ANSWER_BYTES) {
    void response.body?.cancel().catch(() => {});
    throw new AnswerTooLargeError(command, length);
  }
  try {
    return (await (read ? read(command, response) : response.json())) as unknown;
  } catch (error) {
    // The engine's own limit on a string's length, met before ours.
    if (error instanceof RangeError) throw new AnswerTooLargeError(command, Number.isFinite(length) ? length : null);
    throw error;
  }
}

export function abortError(): Error {
  return typeof DOMException === "function"
    ? new DOMException("Aborted", "AbortError")
    : Object.assign(new Error("Aborted"), { name: "AbortError" });
}

/** The server's text when it refuses a browser-mode call's access token (with status 403). */
export const REFUSED_TOKEN_TEXT = "forbidden";

/** The server refused the call's access token: the call did not run, and the token is of no use. */
export class TokenRefusedError extends Error {
  constructor() {
    super(REFUSED_TOKEN_TEXT);
    this.name = "TokenRefusedError";
  }
}

/**
 * The error a failed call answered with: its `error` text, else the HTTP status; the refusal of the
 * token (not of the call's Host or Origin) as TokenRefusedError.
 */
export async function httpError(response: Response): Promise<Error> {
  let message = `HTTP ${response.status}`;
  try {
    const body: unknown = await response.json();
    if (body && typeof body === "object" && "error" in body) {
      const text = (body as { error: unknown }).error;
      if (typeof text === "string" && text !== "") message = text;
    }
  } catch {
    // not JSON: keep the status text
  }
  return response.status === 403 && message === REFUSED_TOKEN_TEXT ? new TokenRefusedError() : new Error(message);
}
