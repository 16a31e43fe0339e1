// The input primitives of the campaign's actions: a drawn pointer that glides between targets, and
// synthetic pointer, mouse, wheel, keyboard and input events dispatched to the page's own elements,
// with waits for what the interface shows. Timing goes through `campaignTiming`, which tests replace.

export const campaignTiming = {
  sleep: (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)),
  frame: () =>
    new Promise<void>((resolve) => {
      if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => resolve());
      else setTimeout(resolve, 16);
    }),
  now: () => performance.now(),
};

const POLL_MS = 50;
export const DEFAULT_UI_TIMEOUT_MS = 20_000;

/** Polls until `find` yields something; fails with the page's time-out text. */
export async function waitForUi<T>(find: () => T | null | undefined | false, timeoutMs = DEFAULT_UI_TIMEOUT_MS): Promise<T> {
  const deadline = campaignTiming.now() + timeoutMs;
  for (;;) {
    const found = find();
    if (found) return found;
    if (campaignTiming.now() >= deadline) throw new Error(`Timed out waiting for Corvantiline UI after ${timeoutMs} ms`);
    await campaignTiming.sleep(POLL_MS);
  }
}

// ---- finding elements ------------------------------------------------------------------------------

const attributeValue = (value: string) => `"${value.replace(/["\\]/g, "\\$&")}"`;

export function byTestId(id: string, root: ParentNode = document): HTMLElement | null {
  return root.querySelector<HTMLElement>(`[data-testid=${attributeValue(id)}]`);
}

export function byAttribute(name: string, value: string, root: ParentNode = document): HTMLElement | null {
  return root.querySelector<HTMLElement>(`[${name}=${attributeValue(value)}]`);
}

export function textOf(element: Element | null | undefined): string {
  return (element?.textContent ?? "").replace(/\s+/g, " ").trim();
}

/** The text a reader hears: the text without the nodes hidden from assistive technology (sort arrows). */
export function spokenText(element: Element): string {
  return Array.from(element.childNodes, spokenNodeText).join("").replace(/\s+/g, " ").trim();
}

const TEXT_NODE = 3;

function spokenNodeText(node: Node): string {
  if (node.nodeType === TEXT_NODE) return node.textContent ?? "";
  if ((node as Element).getAttribute?.("aria-hidden") === "true") return " ";
  return Array.from(node.childNodes, spokenNodeText).join("");
}

export function accessibleName(element: Element): string {
  const label = element.getAttribute("aria-label")?.trim();
  return label ? label : textOf(element);
}

export function elementsOfRole(role: string, root: ParentNode = document): HTMLElement[] {
  const selector = role === "button" ? `[role="button"], button` : `[role=${attributeValue(role)}]`;
  return Array.from(root.querySelectorAll<HTMLElement>(selector));
}

/** The first element of `role` named `name` (ignoring case), exactly or, with `contains`, in part. */
export function findByRole(role: string, name: string, contains = false): HTMLElement | null {
  const wanted = name.toLowerCase();
  return (
    elementsOfRole(role).find((element) => {
      const actual = accessibleName(element).toLowerCase();
      return contains ? actual.includes(wanted) : actual === wanted;
    }) ?? null
  );
}

export function byLabel(label: string): HTMLElement | null {
  return byAttribute("aria-label", label);
}

/** A toggle shows as pressed through either of the attributes toggles carry. */
export function isPressed(element: Element): boolean {
  return element.getAttribute("data-state") === "on" || element.getAttribute("aria-pressed") === "true";
}

// ---- the drawn pointer -------------------------------------------------------------------------------

const pointer = { x: 32, y: 32, element: null as HTMLElement | null };

const CURSOR_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="30" viewBox="0 0 24 30">' +
  '<path d="M2 2 L2 24 L8 18.5 L12.5 28 L16.5 26.2 L12 16.8 L20 16.8 Z" fill="#111827" stroke="#ffffff" ' +
  'stroke-width="1.8" stroke-linejoin="round" stroke-linecap="round"/></svg>';

function cursorElement(): HTMLElement {
  if (pointer.element?.isConnected) return pointer.element;
  const element = document.createElement("div");
  element.dataset.mediaCampaignCursor = "true";
  element.setAttribute("aria-hidden", "true");
  Object.assign(element.style, {
    position: "fixed",
    left: "0px",
    top: "0px",
    width: "24px",
    height: "30px",
    zIndex: "2147483647",
    pointerEvents: "none",
    filter: "drop-shadow(0 2px 3px rgba(0, 0, 0, 0.35))",
    transform: `translate(${pointer.x}px, ${pointer.y}px)`,
  });
  element.innerHTML = CURSOR_SVG;
  document.body.appendChild(element);
  pointer.element = element;
  return element;
}

function placeCursor(x: number, y: number): void {
  pointer.x = x;
  pointer.y = y;
  cursorElement().style.transform = `translate(${x}px, ${y}px)`;
}

export const smoothstep = (t: number) => t * t * (3 - 2 * t);

/** Glides the drawn pointer to (x, y) over `durationMs`, one position per animation frame. */
export async function movePointer(x: number, y: number, durationMs: number): Promise<void> {
  cursorElement();
  const fromX = pointer.x;
  const fromY = pointer.y;
  const start = campaignTiming.now();
  for (;;) {
    const t = durationMs <= 0 ? 1 : Math.min(1, (campaignTiming.now() - start) / durationMs);
    const eased = smoothstep(t);
    placeCursor(fromX + (x - fromX) * eased, fromY + (y - fromY) * eased);
    if (t >= 1) return;
    await campaignTiming.frame();
  }
}

export const pointerPosition = () => ({ x: pointer.x, y: pointer.y });

// ---- events --------------------------------------------------------------------------------------------

type EventInit = Record<string, unknown>;

function construct(kind: "PointerEvent" | "MouseEvent" | "WheelEvent" | "KeyboardEvent" | "InputEvent" | "Event", type: string, init: EventInit): Event {
  const scope = globalThis as unknown as Record<string, new (type: string, init: EventInit) => Event>;
  const Constructor = scope[kind] ?? (kind === "PointerEvent" ? scope.MouseEvent : undefined) ?? scope.Event;
  return new Constructor(type, { bubbles: true, cancelable: true, composed: true, ...init });
}

export function pointerInit(x: number, y: number, extra: EventInit = {}): EventInit {
  return { clientX: x, clientY: y, pointerId: 1, pointerType: "mouse", isPrimary: true, button: 0, buttons: 0, view: window, ...extra };
}

export function dispatch(target: EventTarget, kind: Parameters<typeof construct>[0], type: string, init: EventInit = {}): boolean {
  return target.dispatchEvent(construct(kind, type, init));
}

export function centreOf(element: Element, rx = 0.5, ry = 0.5): { x: number; y: number } {
  const box = element.getBoundingClientRect();
  return { x: box.left + box.width * rx, y: box.top + box.height * ry };
}

/** Moves there, pointer-enter and move without buttons, press, release and the element's click. */
export async function clickElement(element: HTMLElement): Promise<void> {
  const { x, y } = centreOf(element);
  await movePointer(x, y, 420);
  dispatch(element, "PointerEvent", "pointerenter", { ...pointerInit(x, y), bubbles: false });
  dispatch(element, "PointerEvent", "pointermove", pointerInit(x, y));
  dispatch(element, "MouseEvent", "mousemove", pointerInit(x, y));
  await campaignTiming.sleep(60);
  element.focus?.();
  dispatch(element, "PointerEvent", "pointerdown", pointerInit(x, y, { buttons: 1 }));
  dispatch(element, "MouseEvent", "mousedown", pointerInit(x, y, { buttons: 1 }));
  dispatch(element, "PointerEvent", "pointerup", pointerInit(x, y));
  dispatch(element, "MouseEvent", "mouseup", pointerInit(x, y));
  element.click();
  await campaignTiming.sleep(120);
}

/** Moves to a point of the element, moves there with the pointer and the mouse, and stays. */
export async function hoverElement(element: HTMLElement, rx: number, ry: number, stayMs: number, moveMs = 420): Promise<void> {
  const { x, y } = centreOf(element, rx, ry);
  await movePointer(x, y, moveMs);
  await campaignTiming.sleep(60);
  dispatch(element, "PointerEvent", "pointermove", pointerInit(x, y));
  dispatch(element, "MouseEvent", "mousemove", pointerInit(x, y));
  await campaignTiming.sleep(stayMs);
}

/** Scrolls the element to the vertical centre and presses it with the multi-select and shift flags. */
export async function pressWithModifiers(element: HTMLElement, options: { multi: boolean; shift: boolean }): Promise<void> {
  element.scrollIntoView?.({ block: "center" });
  const { x, y } = centreOf(element);
  await movePointer(x, y, 300);
  const flags = { metaKey: options.multi, ctrlKey: options.multi, shiftKey: options.shift };
  dispatch(element, "PointerEvent", "pointerdown", pointerInit(x, y, { buttons: 1, ...flags }));
  dispatch(element, "PointerEvent", "pointerup", pointerInit(x, y, flags));
  await campaignTiming.sleep(120);
}

export function wheelAt(element: HTMLElement, x: number, y: number, deltaX: number, deltaY: number): void {
  dispatch(element, "WheelEvent", "wheel", { clientX: x, clientY: y, deltaX, deltaY, deltaMode: 0, view: window });
}

export function keyDown(target: EventTarget, key: string, init: EventInit = {}): void {
  dispatch(target, "KeyboardEvent", "keydown", { key, ...init });
}

/** Sets the value as the user's typing would (so controlled inputs see it), then input and change. */
export async function typeInto(element: HTMLElement, value: string): Promise<void> {
  element.focus?.();
  const prototype = Object.getPrototypeOf(element) as object;
  const setter = Object.getOwnPropertyDescriptor(prototype, "value")?.set;
  if (setter) setter.call(element, value);
  else (element as HTMLInputElement).value = value;
  dispatch(element, "InputEvent", "input", { inputType: "insertText", data: value });
  dispatch(element, "Event", "change");
  await campaignTiming.sleep(120);
}

// ---- the inspect modifier ------------------------------------------------------------------------------

const inspect = { held: false };

export function holdInspectModifier(): void {
  if (inspect.held) return;
  keyDown(window, "Alt", { code: "AltLeft", location: 1, altKey: true });
  inspect.held = true;
}

/** Runs the gesture with the Alt key down (and up after), unless the key is held for the run. */
export async function withInspectModifier<T>(gesture: () => Promise<T>): Promise<T> {
  if (inspect.held) return gesture();
  keyDown(window, "Alt", { code: "AltLeft", location: 1, altKey: true });
  await campaignTiming.frame();
  try {
    return await gesture();
  } finally {
    dispatch(window, "KeyboardEvent", "keyup", { key: "Alt", code: "AltLeft", location: 1 });
  }
}

/** For tests: the pointer and the modifier as a fresh page has them. */
export function resetCampaignInput(): void {
  pointer.x = 32;
  pointer.y = 32;
  pointer.element = null;
  inspect.held = false;
}
