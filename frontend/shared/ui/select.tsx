import { Select as BaseSelect } from "@base-ui/react/select";
import { CheckIcon, ChevronDownIcon, ChevronUpIcon } from "lucide-react";
import type { ComponentProps, ReactNode } from "react";
import { cn } from "./cn";

export const Select = BaseSelect.Root;

export function SelectTrigger({ className, children, ...props }: ComponentProps<typeof BaseSelect.Trigger>) {
  return (
    <BaseSelect.Trigger
      data-slot="select-trigger"
      className={cn(
        "flex h-7 w-full min-w-0 items-center justify-between gap-1.5 rounded-md border bg-background px-2 text-xs whitespace-nowrap outline-none",
        "focus-visible:ring-3 focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-50 dark:bg-input/30",
        "hover:bg-muted/60 data-popup-open:bg-muted/60",
        className,
      )}
      {...props}
    >
      {children}
      <BaseSelect.Icon className="shrink-0 text-muted-foreground">
        <ChevronDownIcon className="size-3.5" aria-hidden />
      </BaseSelect.Icon>
    </BaseSelect.Trigger>
  );
}

export function SelectValue({ className, ...props }: ComponentProps<typeof BaseSelect.Value>) {
  return <BaseSelect.Value data-slot="select-value" className={cn("min-w-0 truncate text-left", className)} {...props} />;
}

export function SelectContent({ className, children, ...props }: ComponentProps<typeof BaseSelect.Popup>) {
  return (
    <BaseSelect.Portal>
      <BaseSelect.Positioner className="z-50 outline-none" sideOffset={4} alignItemWithTrigger={false}>
        <BaseSelect.ScrollUpArrow
          data-slot="select-scroll-up-button"
          className="flex h-4 w-full items-center justify-center rounded-t-md border bg-popover text-muted-foreground"
        >
          <ChevronUpIcon className="size-3" aria-hidden />
        </BaseSelect.ScrollUpArrow>
        <BaseSelect.Popup
          data-slot="select-content"
          className={cn(
            "max-h-(--available-height) min-w-(--anchor-width) overflow-y-auto rounded-md border bg-popover p-1 text-xs text-popover-foreground shadow-md outline-none",
            className,
          )}
          {...props}
        >
          {children}
        </BaseSelect.Popup>
        <BaseSelect.ScrollDownArrow
          data-slot="select-scroll-down-button"
          className="flex h-4 w-full items-center justify-center rounded-b-md border bg-popover text-muted-foreground"
        >
          <ChevronDownIcon className="size-3" aria-hidden />
        </BaseSelect.ScrollDownArrow>
      </BaseSelect.Positioner>
    </BaseSelect.Portal>
  );
}

export const SelectGroup = (props: ComponentProps<typeof BaseSelect.Group>) => (
  <BaseSelect.Group data-slot="select-group" {...props} />
);

export function SelectItem({ className, children, ...props }: ComponentProps<typeof BaseSelect.Item>) {
  return (
    <BaseSelect.Item
      data-slot="select-item"
      className={cn(
        "relative flex cursor-default items-center gap-2 rounded-sm py-1 pr-7 pl-2 outline-none select-none",
        "data-highlighted:bg-muted data-disabled:pointer-events-none data-disabled:opacity-50",
        className,
      )}
      {...props}
    >
      <BaseSelect.ItemText className="min-w-0 truncate">{children}</BaseSelect.ItemText>
      <BaseSelect.ItemIndicator className="absolute right-2 flex items-center">
        <CheckIcon className="size-3.5" aria-hidden />
      </BaseSelect.ItemIndicator>
    </BaseSelect.Item>
  );
}

export interface SelectOption {
  value: string;
  label: ReactNode;
}

interface SimpleSelectProps {
  id?: string;
  value: string | null;
  options: readonly SelectOption[];
  onValueChange: (value: string) => void;
  placeholder?: string;
  disabled?: boolean;
  "aria-label"?: string;
  className?: string;
  itemClassName?: string;
  leading?: ReactNode;
}

/** A select of plain text values; the trigger shows the chosen option's label, else the placeholder. */
export function SimpleSelect({
  id,
  value,
  options,
  onValueChange,
  placeholder,
  disabled,
  className,
  itemClassName,
  leading,
  ...rest
}: SimpleSelectProps) {
  const items = options.map((option) => ({ value: option.value, label: option.label }));
  return (
    <Select
      items={items}
      value={value}
      disabled={disabled}
      onValueChange={(next) => {
        if (typeof next === "string") onValueChange(next);
      }}
    >
      <SelectTrigger id={id} aria-label={rest["aria-label"]} className={className}>
        <span className="flex min-w-0 items-center gap-1.5">
          {leading}
          <SelectValue placeholder={placeholder} />
        </span>
      </SelectTrigger>
      <SelectContent>
        {options.map((option) => (
          <SelectItem key={option.value} value={option.value} className={itemClassName}>
            {option.label}
          </SelectItem>
        ))}
      </SelectContent>
    </Select>
  );
}
