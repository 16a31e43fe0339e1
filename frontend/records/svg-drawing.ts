// Small helpers for charts that draw SVG from plain TypeScript: element creation and attribute
// writes that touch the DOM only when a value changes (a brush moved on every pointer event).
const SVG_NS = "http://www.w3.org/2000/svg";

type Attributes = Record<string, string | number | null | undefined>;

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
export function drawTimeGrid(group: Element, scene: TimeGridScene): void {
  const { plot, x } = scene;
  const bottom = plot.top + plot.height;
  for (const time of scene.secondaryTimes) {
    const at = x(time);
    svgElement("line", { x1: at, x2: at, y1: plot.top, y2: bottom, stroke: "currentColor", "stroke-opacity": 0.2 }, group);
  }
  for (const time of scene.primaryTimes) {
    const at = x(time);
    svgElement("line", { x1: at, x2: at, y1: plot.top, y2: bottom, stroke: "currentColor", "stroke-opacity": 0.36 }, group);
    svgElement("line", { x1: at, x2: at, y1: bottom, y2: bottom + 4, stroke: "currentColor" }, group);
  }
  svgElement("line", { x1: plot.left, x2: plot.left + plot.width, y1: bottom, y2: bottom, stroke: "currentColor" }, group);
}
