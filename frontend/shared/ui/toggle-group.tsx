import { Toggle } from "@base-ui/react/toggle";
import { ToggleGroup as BaseToggleGroup } from "@base-ui/react/toggle-group";
import type { CSSProperties, ComponentProps } from "react";
import { createContext, useContext } from "react";
import { cn } from "./cn";

export type ToggleVariant = "default" | "outline";
export type ToggleSize = "default" | "sm" | "lg";

const VARIANTS: Record<ToggleVariant, string> = {
  default: "bg-transparent",
  outline: "border border-input bg-transparent shadow-xs",
};

const SIZES: Record<ToggleSize, string> = {
  default: "h-8 min-w-8 px-2.5 text-sm",
  sm: "h-7 min-w-7 px-2 text-xs",
  lg: "h-9 min-w-9 px-3 text-sm",
};

/** The classes of one toggle item of a variant and size; `joined` items touch their neighbours. */
export function toggleItemClassName(variant: ToggleVariant, size: ToggleSize, joined: boolean, vertical: boolean) {
  return cn(
    "inline-flex shrink-0 items-center justify-center gap-1 rounded-md font-medium whitespace-nowrap text-muted-foreground outline-none transition-colors",
    "hover:bg-muted hover:text-foreground focus-visible:z-10 focus-visible:ring-3 focus-visible:ring-ring/50",
    "disabled:pointer-events-none disabled:opacity-50 data-pressed:bg-muted data-pressed:text-foreground",
    "[&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-3.5",
    VARIANTS[variant],
    SIZES[size],
    joined && "rounded-none shadow-none",
    joined && !vertical && "first:rounded-l-md last:rounded-r-md",
    joined && vertical && "first:rounded-t-md last:rounded-b-md",
    joined && variant === "outline" && !vertical && "border-l-0 first:border-l",
    joined && variant === "outline" && vertical && "border-t-0 first:border-t",
  );
}

interface GroupStyle {
  variant: ToggleVariant;
  size: ToggleSize;
  joined: boolean;
  vertical: boolean;
}

const ToggleGroupStyle = createContext<GroupStyle>({ variant: "default", size: "default", joined: false, vertical: false });

type ToggleGroupProps = Omit<ComponentProps<typeof BaseToggleGroup>, "className" | "style"> & {
  className?: string;
  style?: CSSProperties;
  variant?: ToggleVariant;
  size?: ToggleSize;
  /** Room between the items in spacing steps of a quarter rem; 0 joins them into one strip. */
  spacing?: number;
};

/** A row (or column) of toggle items that share a variant and size. */
export function ToggleGroup({
  variant = "default", size = "default", spacing = 2, orientation = "horizontal", className, style, ...props
}: ToggleGroupProps) {
  const vertical = orientation === "vertical";
  const joined = spacing === 0;
  return (
    <ToggleGroupStyle.Provider value={{ variant, size, joined, vertical }}>
      <BaseToggleGroup
        data-slot="toggle-group"
        data-variant={variant}
        data-size={size}
        data-spacing={spacing}
        orientation={orientation}
        className={cn(
          "flex w-fit items-center gap-(--toggle-group-gap) rounded-md",
          vertical && "flex-col items-stretch",
          variant === "outline" && joined && "shadow-xs",
          className,
        )}
        style={{ "--toggle-group-gap": `${spacing * 0.25}rem`, ...style } as CSSProperties}
        {...props}
      />
    </ToggleGroupStyle.Provider>
  );
}

/** One item of a toggle group, drawn in the group's variant and size. */
export function ToggleGroupItem({ className, ...props }: Omit<ComponentProps<typeof Toggle>, "className"> & { className?: string }) {
  const { variant, size, joined, vertical } = useContext(ToggleGroupStyle);
  return (
    <Toggle
      data-slot="toggle-group-item"
      data-variant={variant}
      data-size={size}
      className={cn(toggleItemClassName(variant, size, joined, vertical), className)}
      {...props}
    />
  );
}
