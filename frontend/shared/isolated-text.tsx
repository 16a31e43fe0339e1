// File names and paths are shown isolated from the text around them: a name that carries
// bidirectional controls (a right-to-left override, say) reorders only itself, never the words,
// extension or path parts beside it.
import type { ReactNode } from "react";

/** `text` with each occurrence of `name` in its own isolate. */
export function withIsolatedName(text: string, name: string | null): ReactNode {
  if (name === null || name === "" || !text.includes(name)) return text;
  const parts = text.split(name);
  return parts.flatMap((part, i) => (i === 0 ? [part] : [<bdi key={i}>{name}</bdi>, part]));
}

/**
 * `text` for a native tooltip, each occurrence of `name` between first-strong and pop isolate marks:
 * an attribute cannot hold an element, and the marks isolate it as an element would.
 */
export function isolatedInTitle(text: string, name: string | null): string {
  if (name === null || name === "") return text;
  return text.split(name).join(`\u2068${name}\u2069`);
}
