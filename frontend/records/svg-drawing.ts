// Small helpers for charts that draw SVG from plain TypeScript: element creation and attribute
// writes that touch the DOM only when a value changes (a brush moved on every pointer event).
const SVG_NS = "http://www.w3.org/2000/svg";

export type Attributes = Record<string, string | number | null | undefined>;

export function setAttributes(element: Element, attributes: Attributes): void {
  for (const [name, raw] of Object.entries(attributes)) {
    if (raw === null || raw === undefined) {
      if (element.hasAttribute(name)) element.removeAttribute(name);
      continue;
    }
    const value = typeof raw === "number" ? String(Math.round(raw * 100) / 100) : raw;
    if (element.getAttribute(name) !== value) element.setAttribute(name, value);
  }
}

export function svgElement<K extends keyof SVGElementTagNameMap>(
  tag: K,
  attributes: Attributes = {},
  parent?: Element,
): SVGElementTagNameMap[K] {
  const element = document.createElementNS(SVG_NS, tag);
  setAttributes(element, attributes);
  parent?.appendChild(element);
  return element;
}

export function svgText(text: string, attributes: Attributes, parent: Element): SVGTextElement {
  const element = svgElement("text", attributes, parent);
  element.textContent = text;
  return element;
}

/** Empties a group that is redrawn whole. */
export function clearGroup(group: Element): void {
  while (group.firstChild) group.removeChild(group.firstChild);
}

export interface TimeGridScene {
  plot: { left: number; top: number; width: number; height: number };
  x: (micros: number) => number;
  primaryTimes: readonly number[];
  secondaryTimes: readonly number[];
}

/**
 * The time grid that the time charts share: faint full-height lines at secondary markers (0.2),
 * stronger ones at primary markers (0.36), and a bottom axis with 4 px ticks at the primary markers.
 */
export function timeGridLines(scene: TimeGridScene): Attributes[] {
  const { plot, x } = scene;
  const bottom = plot.top + plot.height;
  const lines: Attributes[] = [];
  for (const time of scene.secondaryTimes) {
    const at = x(time);
    lines.push({ x1: at, x2: at, y1: plot.top, y2: bottom, stroke: "currentColor", "stroke-opacity": 0.2 });
  }
  for (const time of scene.primaryTimes) {
    const at = x(time);
    lines.push({ x1: at, x2: at, y1: plot.top, y2: bottom, stroke: "currentColor", "stroke-opacity": 0.36 });
    lines.push({ x1: at, x2: at, y1: bottom, y2: bottom + 4, stroke: "currentColor" });
  }
  lines.push({ x1: plot.left, x2: plot.left + plot.width, y1: bottom, y2: bottom, stroke: "currentColor" });
  return lines;
}

export function drawTimeGrid(group: Element, scene: TimeGridScene): void {
  for (const line of timeGridLines(scene)) svgElement("line", line, group);
}

const isLine = (node: ChildNode | null): node is SVGLineElement => node !== null && node.nodeType === 1 && (node as Element).localName === "line";

/**
 * Makes `group`'s children exactly these lines, in order, as a fresh draw would, but in place: the
 * elements there are kept and only their changed attributes written (those a line no longer has are
 * removed), and only the difference in number is added or removed at the end. A grid that follows a
 * moving domain then changes attributes on each frame, not the group's children.
 */
export function updateLines(group: Element, lines: readonly Attributes[]): void {
  let child: ChildNode | null = group.firstChild;
  for (const line of lines) {
    if (isLine(child)) {
      for (const name of Array.from(child.attributes, (a) => a.name)) {
        if (line[name] === undefined || line[name] === null) child.removeAttribute(name);
      }
      setAttributes(child, line);
      child = child.nextSibling;
    } else {
      const element = svgElement("line", line);
      group.insertBefore(element, child);
    }
  }
  while (child) {
    const next = child.nextSibling;
    group.removeChild(child);
    child = next;
  }
}
