import { Tooltip as BaseTooltip } from "@base-ui/react/tooltip";
import type { ComponentProps, FocusEvent, PointerEvent, ReactElement, ReactNode } from "react";
import { useEffect, useId, useState } from "react";
import { cn } from "./cn";

/** How far the tooltip stands from its trigger, in pixels. */
export const TOOLTIP_SIDE_OFFSET = 4;
/** How long the pointer rests on a trigger before its tooltip shows, in milliseconds. */
export const TOOLTIP_OPEN_DELAY = 300;
/** After a tooltip closes, another trigger reached within this time shows its tooltip at once. */
export const TOOLTIP_WARM_WINDOW = 400;

type Side = "top" | "bottom" | "left" | "right";
type Align = "start" | "center" | "end";

interface PopupProps {
  content: ReactNode;
  side: Side;
  align: Align;
  sideOffset: number;
  className?: string;
  /** Delegated: placed against this element, never under the pointer, hidden with its element. */
  anchor?: Element | null;
  id?: string;
  role?: string;
}

function TooltipPopup({ content, side, align, sideOffset, className, anchor, id, role }: PopupProps) {
  return (
    <BaseTooltip.Portal>
      <BaseTooltip.Positioner
        side={side}
        align={align}
        sideOffset={sideOffset}
        anchor={anchor}
        className={cn("isolate z-50", anchor !== undefined && "pointer-events-none data-[anchor-hidden]:invisible")}
      >
        <BaseTooltip.Popup
          data-slot="tooltip-content"
          id={id}
          role={role}
          className={cn(
            "relative w-fit max-w-80 rounded-md bg-foreground px-2 py-1 text-xs whitespace-pre-line text-background shadow-md",
            "[overflow-wrap:anywhere]",
            className,
          )}
        >
          {content}
          <BaseTooltip.Arrow
            data-slot="tooltip-arrow"
            className={cn(
              "size-2 rotate-45 rounded-[2px] bg-foreground",
              "data-[side=top]:-bottom-1 data-[side=bottom]:-top-1 data-[side=left]:-right-1 data-[side=right]:-left-1",
            )}
          />
        </BaseTooltip.Popup>
      </BaseTooltip.Positioner>
    </BaseTooltip.Portal>
  );
}

interface TooltipProps {
  /** The element that shows the tooltip on hover and focus; it must accept a ref and event props. */
  children: ReactElement;
  content: ReactNode;
  side?: Side;
  align?: Align;
  sideOffset?: number;
  className?: string;
}

/**
 * A small text tooltip beside its trigger (above and centred unless told otherwise), in a layer
 * above the page, in inverted colours, with an arrow pointing at the trigger.
 */
export function Tooltip({ children, content, side = "top", align = "center", sideOffset = TOOLTIP_SIDE_OFFSET, className }: TooltipProps) {
  return (
    <BaseTooltip.Root data-slot="tooltip">
      <BaseTooltip.Trigger data-slot="tooltip-trigger" render={children} delay={TOOLTIP_OPEN_DELAY} />
      <TooltipPopup content={content} side={side} align={align} sideOffset={sideOffset} className={className} />
    </BaseTooltip.Root>
  );
}

// ---- Delegated tooltips ----------------------------------------------------------------------
//
// A region where many elements carry a tooltip (a table's cells, say) shows them all through one
// popup: an element names its text in the `data-tooltip` attribute and the region listens for the
// pointer and focus events that bubble up to it. No element costs a component, and the popup reads
// the attribute again whenever the page changes, so its text follows the element's state.

/** The attribute that holds an element's tooltip text inside a `TooltipRegion`. */
export const TOOLTIP_ATTRIBUTE = "data-tooltip";

/** The props that give an element a tooltip inside a `TooltipRegion` (none for an empty text). */
export function tooltipAttributes(text: string | null | undefined): { "data-tooltip"?: string } {
  return text ? { [TOOLTIP_ATTRIBUTE]: text } : {};
}

/** What the delegated tooltip needs of an element. */
export interface TooltipAnchor {
  getAttribute(name: string): string | null;
  readonly isConnected: boolean;
}

export interface ShownTooltip<A extends TooltipAnchor> {
  anchor: A;
  text: string;
}

/**
 * When the one popup of a region shows, for which element and with what text. The pointer shows
 * an element's tooltip after it rests there a moment (at once when another tooltip just showed),
 * keyboard focus shows it at once; leaving, blurring, pressing the element, Escape or a dismissal
 * (a menu opening, the window losing focus) hide it. A pressed or dismissed element shows its
 * tooltip again only once the pointer has left it.
 */
export class DelegatedTooltip<A extends TooltipAnchor> {
  private shown: (ShownTooltip<A> & { via: "pointer" | "focus" }) | null = null;
  private hovered: A | null = null;
  private focused: A | null = null;
  private quiet: A | null = null;
  private pending: ReturnType<typeof setTimeout> | null = null;
  private warmUntil = -Infinity;

  constructor(private readonly onChange: (shown: ShownTooltip<A> | null) => void) {}

  /** The pointer is now over `anchor` (null: over no element with a tooltip). */
  pointerOver(anchor: A | null) {
    if (anchor === this.hovered) return;
    this.hovered = anchor;
    this.cancelPending();
    if (anchor !== this.quiet) this.quiet = null;
    if (anchor === null || anchor === this.quiet) {
      if (this.shown?.via === "pointer") this.hide();
      return;
    }
    if (this.shown !== null || Date.now() < this.warmUntil) {
      this.show(anchor, "pointer");
      return;
    }
    this.pending = setTimeout(() => {
      this.pending = null;
      if (this.hovered === anchor) this.show(anchor, "pointer");
    }, TOOLTIP_OPEN_DELAY);
  }

  /** The pointer left the region. */
  pointerLeave() {
    this.pointerOver(null);
  }

  /** The pointer pressed `anchor`: its tooltip hides until the pointer leaves it. */
  press(anchor: A | null) {
    this.cancelPending();
    if (anchor === null) return;
    this.quiet = anchor;
    if (this.shown !== null) this.hide();
  }

  /** Focus moved onto `anchor`; `visible` when it came from the keyboard. */
  focus(anchor: A | null, visible: boolean) {
    this.focused = anchor;
    if (anchor !== null && visible) {
      this.cancelPending();
      this.show(anchor, "focus");
    } else if (this.shown?.via === "focus") {
      this.hide();
    }
  }

  /** Focus left the region's elements. */
  blur() {
    this.focused = null;
    if (this.shown?.via === "focus") this.hide();
  }

  /** Escape, a menu opening over the page, the window losing focus: hide and stay hidden here. */
  dismiss() {
    this.cancelPending();
    this.quiet = this.hovered;
    if (this.shown !== null) this.hide(false);
  }

  /** The page changed: follow the shown element's text, or hide when it is gone or has none. */
  refresh() {
    if (this.shown === null) return;
    const { anchor } = this.shown;
    const text = anchor.isConnected ? anchor.getAttribute(TOOLTIP_ATTRIBUTE) : null;
    if (!text) {
      if (this.hovered === anchor) this.hovered = null;
      if (this.focused === anchor) this.focused = null;
      this.hide();
    } else if (text !== this.shown.text) {
      this.shown = { ...this.shown, text };
      this.onChange({ anchor, text });
    }
  }

  dispose() {
    this.cancelPending();
  }

  private show(anchor: A, via: "pointer" | "focus") {
    const text = anchor.isConnected ? anchor.getAttribute(TOOLTIP_ATTRIBUTE) : null;
    if (!text) return;
    if (this.shown?.anchor === anchor && this.shown.text === text) {
      this.shown.via = via;
      return;
    }
    this.shown = { anchor, text, via };
    this.onChange({ anchor, text });
  }

  private hide(warm = true) {
    this.shown = null;
    this.warmUntil = warm ? Date.now() + TOOLTIP_WARM_WINDOW : -Infinity;
    this.onChange(null);
  }

  private cancelPending() {
    if (this.pending !== null) clearTimeout(this.pending);
    this.pending = null;
  }
}

const ANCHOR_SELECTOR = `[${TOOLTIP_ATTRIBUTE}]`;

function anchorOf(region: Element, target: EventTarget | null): Element | null {
  if (!(target instanceof Element)) return null;
  const anchor = target.closest(ANCHOR_SELECTOR);
  return anchor !== null && region.contains(anchor) ? anchor : null;
}

function addsMenu(records: MutationRecord[]): boolean {
  return records.some((record) =>
    [...record.addedNodes].some((node) => node instanceof Element && (node.matches('[role="menu"]') || node.querySelector('[role="menu"]') !== null)),
  );
}

/** Keeps the tooltip's text, and hides it when a menu opens, the window loses focus or Escape is pressed. */
function useShownTooltipWatch(controller: DelegatedTooltip<Element>, anchor: Element | null) {
  useEffect(() => {
    if (anchor === null) return;
    const observer = new MutationObserver((records) => {
      if (addsMenu(records)) controller.dismiss();
      else controller.refresh();
    });
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: [TOOLTIP_ATTRIBUTE] });
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") controller.dismiss();
    };
    const onBlur = () => controller.dismiss();
    document.addEventListener("keydown", onKey, true);
    window.addEventListener("blur", onBlur);
    return () => {
      observer.disconnect();
      document.removeEventListener("keydown", onKey, true);
      window.removeEventListener("blur", onBlur);
    };
  }, [controller, anchor]);
}

const FOCUSABLE = "input, button, select, textarea, a[href], [tabindex]";

/**
 * While the tooltip shows, its element (or the control inside it) is described by it, as a title
 * would describe it; not when the tooltip only repeats the control's name.
 */
function useDescribedBy(anchor: Element | null, text: string, popupId: string) {
  useEffect(() => {
    if (anchor === null) return;
    const target = anchor.matches(FOCUSABLE) ? anchor : (anchor.querySelector(FOCUSABLE) ?? anchor);
    if (target.getAttribute("aria-label") === text) return;
    const before = target.getAttribute("aria-describedby");
    target.setAttribute("aria-describedby", before ? `${before} ${popupId}` : popupId);
    return () => {
      if (before === null) target.removeAttribute("aria-describedby");
      else target.setAttribute("aria-describedby", before);
    };
  }, [anchor, text, popupId]);
}

interface TooltipRegionProps extends ComponentProps<"div"> {
  side?: Side;
  align?: Align;
}

/**
 * A block whose elements show the kit's tooltip for their `data-tooltip` text: one popup for the
 * whole region, shown on pointer rest and on keyboard focus.
 */
export function TooltipRegion({ side = "top", align = "center", children, onPointerOver, onPointerLeave, onPointerDown, onFocus, onBlur, ...props }: TooltipRegionProps) {
  // The last text and element stay with the popup while it closes.
  const [view, setView] = useState<{ open: boolean; anchor: Element | null; text: string }>({ open: false, anchor: null, text: "" });
  const [controller] = useState(
    () => new DelegatedTooltip<Element>((shown) => setView((before) => (shown ? { open: true, ...shown } : { ...before, open: false }))),
  );
  const popupId = useId();
  const shownAnchor = view.open ? view.anchor : null;
  useEffect(() => () => controller.dispose(), [controller]);
  useShownTooltipWatch(controller, shownAnchor);
  useDescribedBy(shownAnchor, view.text, popupId);

  return (
    <div
      data-slot="tooltip"
      {...props}
      onPointerOver={(event: PointerEvent<HTMLDivElement>) => {
        onPointerOver?.(event);
        if (event.pointerType !== "touch") controller.pointerOver(anchorOf(event.currentTarget, event.target));
      }}
      onPointerLeave={(event: PointerEvent<HTMLDivElement>) => {
        onPointerLeave?.(event);
        controller.pointerLeave();
      }}
      onPointerDown={(event: PointerEvent<HTMLDivElement>) => {
        onPointerDown?.(event);
        controller.press(anchorOf(event.currentTarget, event.target));
      }}
      onFocus={(event: FocusEvent<HTMLDivElement>) => {
        onFocus?.(event);
        const target = event.target;
        controller.focus(anchorOf(event.currentTarget, target), target.matches(":focus-visible"));
      }}
      onBlur={(event: FocusEvent<HTMLDivElement>) => {
        onBlur?.(event);
        if (!(event.relatedTarget instanceof Node) || !event.currentTarget.contains(event.relatedTarget)) controller.blur();
      }}
    >
      {children}
      <BaseTooltip.Root
        open={view.open}
        onOpenChange={(open) => {
          if (!open) controller.dismiss();
        }}
      >
        <TooltipPopup
          content={view.text}
          anchor={view.anchor}
          side={side}
          align={align}
          sideOffset={TOOLTIP_SIDE_OFFSET}
          id={popupId}
          role="tooltip"
        />
      </BaseTooltip.Root>
    </div>
  );
}
