// A small stand-in for the page's DOM, enough for the campaign actions in Vitest: elements with
// attributes, text, boxes and children; compound attribute selectors; events recorded per element.

type Condition = (element: FakeElement) => boolean;

function parseSimple(selector: string): Condition {
  const tag = /^[a-z]+/i.exec(selector)?.[0]?.toLowerCase();
  const conditions: Condition[] = tag ? [(element) => element.tagName.toLowerCase() === tag] : [];
  for (const [, name, operator, quoted] of selector.matchAll(/\[([\w-]+)(?:([\^$]?=)"((?:[^"\\]|\\.)*)")?\]/g)) {
    const value = quoted?.replace(/\\(.)/g, "$1");
    conditions.push((element) => {
      const actual = element.getAttribute(name);
      if (actual === null) return false;
      if (operator === "=") return actual === value;
      if (operator === "^=") return actual.startsWith(value!);
      if (operator === "$=") return actual.endsWith(value!);
      return true;
    });
  }
  return (element) => conditions.every((condition) => condition(element));
}

const matcher = (selector: string): Condition => {
  const parts = selector.split(",").map((part) => parseSimple(part.trim()));
  return (element) => parts.some((part) => part(element));
};

export interface RecordedEvent {
  type: string;
  init: Record<string, unknown>;
}

export class FakeEvent {
  constructor(
    readonly type: string,
    readonly init: Record<string, unknown> = {},
  ) {}
}

export class FakeElement {
  attributes = new Map<string, string>();
  children: FakeElement[] = [];
  parent: FakeElement | null = null;
  events: RecordedEvent[] = [];
  clicks = 0;
  ownText = "";
  box = { left: 0, top: 0, width: 100, height: 20 };
  style: Record<string, string> = {};
  dataset: Record<string, string> = {};
  scrollTop = 0;
  scrollHeight = 0;
  clientHeight = 0;
  value = "";
  onEvent: ((event: RecordedEvent) => void) | null = null;

  constructor(readonly tagName: string, attributes: Record<string, string> = {}, text = "") {
    for (const [name, value] of Object.entries(attributes)) this.attributes.set(name, value);
    this.ownText = text;
  }

  get isConnected() {
    return true;
  }
  readonly nodeType = 1;
  get textContent(): string {
    return [this.ownText, ...this.children.map((child) => child.textContent)].join(" ");
  }
  /** The element's own text comes first, as one text node, then its child elements. */
  get childNodes(): (FakeElement | { nodeType: 3; textContent: string })[] {
    return [{ nodeType: 3, textContent: `${this.ownText} ` }, ...this.children];
  }
  set innerHTML(_html: string) {}
  getAttribute(name: string) {
    return this.attributes.get(name) ?? null;
  }
  setAttribute(name: string, value: string) {
    this.attributes.set(name, value);
  }
  hasAttribute(name: string) {
    return this.attributes.has(name);
  }
  append(...children: FakeElement[]) {
    for (const child of children) {
      child.parent = this;
      this.children.push(child);
    }
    return this;
  }
  appendChild(child: FakeElement) {
    this.append(child);
    return child;
  }
  descendants(): FakeElement[] {
    return this.children.flatMap((child) => [child, ...child.descendants()]);
  }
  querySelectorAll(selector: string) {
    return this.descendants().filter(matcher(selector));
  }
  querySelector(selector: string) {
    return this.querySelectorAll(selector)[0] ?? null;
  }
  matches(selector: string) {
    return matcher(selector)(this);
  }
  closest(selector: string): FakeElement | null {
    if (this.matches(selector)) return this;
    return this.parent ? this.parent.closest(selector) : null;
  }
  getBoundingClientRect() {
    return { ...this.box, right: this.box.left + this.box.width, bottom: this.box.top + this.box.height };
  }
  dispatchEvent(event: FakeEvent) {
    const recorded = { type: event.type, init: event.init };
    this.events.push(recorded);
    this.onEvent?.(recorded);
    return true;
  }
  click() {
    this.clicks += 1;
    this.onEvent?.({ type: "click", init: {} });
  }
  focus() {}
  blur() {}
  scrollIntoView() {}
}

/** Installs a document whose body is returned, and the event classes, as globals. */
export function installFakeDom(): { body: FakeElement; window: FakeElement } {
  const body = new FakeElement("body");
  const window = new FakeElement("window");
  const document = {
    body,
    querySelector: (selector: string) => body.querySelector(selector),
    querySelectorAll: (selector: string) => body.querySelectorAll(selector),
    getElementById: (id: string) => body.querySelector(`[id="${id}"]`),
    createElement: (tag: string) => new FakeElement(tag),
  };
  const scope = globalThis as Record<string, unknown>;
  for (const name of GLOBALS) saved.set(name, scope[name]);
  scope.document = document;
  scope.window = window;
  for (const name of GLOBALS.slice(2)) scope[name] = FakeEvent;
  return { body, window };
}

const GLOBALS = ["document", "window", "Event", "MouseEvent", "PointerEvent", "WheelEvent", "KeyboardEvent", "InputEvent"];
const saved = new Map<string, unknown>();

export function removeFakeDom(): void {
  const scope = globalThis as Record<string, unknown>;
  for (const name of GLOBALS) {
    if (saved.get(name) === undefined) delete scope[name];
    else scope[name] = saved.get(name);
  }
}
