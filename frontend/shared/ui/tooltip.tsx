import { Tooltip as BaseTooltip } from "@base-ui/react/tooltip";
import type { ReactElement, ReactNode } from "react";
import { cn } from "./cn";

interface TooltipProps {
  /** The element that shows the tooltip on hover and focus; it must accept a ref and event props. */
  children: ReactElement;
  content: ReactNode;
  side?: "top" | "bottom" | "left" | "right";
  className?: string;
}

/** A small text tooltip beside its trigger, in a layer above the page. */
export function Tooltip({ children, content, side = "top", className }: TooltipProps) {
  return (
    <BaseTooltip.Root>
      <BaseTooltip.Trigger data-slot="tooltip-trigger" render={children} delay={300} />
      <BaseTooltip.Portal>
        <BaseTooltip.Positioner side={side} sideOffset={6} className="z-50">
          <BaseTooltip.Popup
            data-slot="tooltip-content"
            className={cn("max-w-80 rounded-md bg-foreground px-2 py-1 text-xs whitespace-pre-line text-background shadow-md", className)}
          >
            {content}
          </BaseTooltip.Popup>
        </BaseTooltip.Positioner>
      </BaseTooltip.Portal>
    </BaseTooltip.Root>
  );
}
