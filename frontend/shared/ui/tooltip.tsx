import { Tooltip as BaseTooltip } from "@base-ui/react/tooltip";
import type { ReactElement, ReactNode } from "react";
import { cn } from "./cn";

/** How far the tooltip stands from its trigger, in pixels. */
export const TOOLTIP_SIDE_OFFSET = 4;

interface TooltipProps {
  /** The element that shows the tooltip on hover and focus; it must accept a ref and event props. */
  children: ReactElement;
  content: ReactNode;
  side?: "top" | "bottom" | "left" | "right";
  align?: "start" | "center" | "end";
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
      <BaseTooltip.Trigger data-slot="tooltip-trigger" render={children} delay={300} />
      <BaseTooltip.Portal>
        <BaseTooltip.Positioner side={side} align={align} sideOffset={sideOffset} className="isolate z-50">
          <BaseTooltip.Popup
            data-slot="tooltip-content"
            className={cn(
              "relative w-fit max-w-80 rounded-md bg-foreground px-2 py-1 text-xs whitespace-pre-line text-background shadow-md",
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
    </BaseTooltip.Root>
  );
}
