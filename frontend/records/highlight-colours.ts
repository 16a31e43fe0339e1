// Highlight colours of highlighted transmitters, shared by the detail matrix and the ranked table. An id
// keeps its colour from draw to draw (it starts from its hash), and each colour stands well apart from
// the colour the transmitter's points are drawn in.

/** Points of received transmitter ids without an entry in the colour map. */
export const RECEIVED_TRANSMITTER_COLOR = "#2563eb";
/** Points of a receiver's own built-in transmitter ids. */
export const RECEIVER_BUILTIN_COLOR = "#f59e0b";

export const HIGHLIGHT_PALETTE: readonly string[] = [
  "#ff2d55", "#bf5af2", "#64d2ff", "#30d158", "#ff375f", "#0a84ff",
  "#ff9f0a", "#c6f91f", "#ff4f9a", "#5e5ce6", "#f0abfc", "#00c7be",
];

/** Least Euclidean distance (0-255 RGB) between a highlight colour and the point colour it rings. */
export const MIN_HIGHLIGHT_DISTANCE = 110;

const utf8 = new TextEncoder();

/** 32-bit FNV-1a over the UTF-8 bytes of the text. */
export function fnv1a32(text: string): number {
  let hash = 0x811c9dc5;
  for (const byte of utf8.encode(text)) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash >>> 0;
}

/** "#rgb" or "#rrggbb" (surrounding blanks allowed) as lower-case "#rrggbb"; null for anything else. */
export function normalizeHexColor(text: string | undefined): string | null {
  const match = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec((text ?? "").trim());
  if (!match) return null;
  const digits = match[1].toLowerCase();
  return digits.length === 3 ? `#${[...digits].map((d) => d + d).join("")}` : `#${digits}`;
}

function rgbOf(hex: string): [number, number, number] {
  const value = Number.parseInt(hex.slice(1), 16);
  return [(value >> 16) & 255, (value >> 8) & 255, value & 255];
}

function colorDistance(a: string, b: string): number {
  const [x, y] = [rgbOf(a), rgbOf(b)];
  return Math.hypot(x[0] - y[0], x[1] - y[1], x[2] - y[2]);
}

/**
 * The highlight colour of each highlighted id (trimmed; blanks and repeats skipped), in the order given.
 * An id's base colour is its colour-map entry when that is a hex colour, else the received-transmitter
 * colour; its highlight colour is the first palette colour from its hash that is far enough from the base
 * and not yet taken, else the first far enough, else the one at its hash.
 */
export function assignHighlightColors(
  ids: Iterable<string>,
  colorMap: ReadonlyMap<string, string> = new Map(),
): Map<string, string> {
  const assigned = new Map<string, string>();
  const taken = new Set<string>();
  const n = HIGHLIGHT_PALETTE.length;
  for (const raw of ids) {
    const id = raw.trim();
    if (id === "" || assigned.has(id)) continue;
    const start = fnv1a32(id) % n;
    const base = normalizeHexColor(colorMap.get(id)) ?? RECEIVED_TRANSMITTER_COLOR;
    let free: string | undefined;
    let distant: string | undefined;
    for (let step = 0; step < n && free === undefined; step += 1) {
      const candidate = HIGHLIGHT_PALETTE[(start + step) % n];
      if (colorDistance(candidate, base) < MIN_HIGHLIGHT_DISTANCE) continue;
      distant ??= candidate;
      if (!taken.has(candidate)) free = candidate;
    }
    const color = free ?? distant ?? HIGHLIGHT_PALETTE[start];
    assigned.set(id, color);
    taken.add(color);
  }
  return assigned;
}
