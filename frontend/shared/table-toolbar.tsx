// Building blocks of the strip of controls above a data table.
import { XIcon } from "lucide-react";
import type { ComponentProps, KeyboardEvent, Ref } from "react";
import { useId, useRef } from "react";
import { Button } from "./ui/button";
import { ToggleGroup, ToggleGroupItem } from "./ui/toggle-group";
import { cn } from "./ui/cn";
import { searchKeyAction } from "./table-toolbar-keys";

export function TableToolbar({ className, ref, ...props }: ComponentProps<"div">) {
  return <div ref={ref} className={cn("flex min-w-0 flex-wrap items-center gap-2", className)} {...props} />;
}

export function TableToolbarGroup({ className, ...props }: ComponentProps<"div">) {
  return <div className={cn("flex min-w-0 flex-wrap items-center gap-2", className)} {...props} />;
}

export function TableToolbarActions({ className, ...props }: ComponentProps<"div">) {
  return <div className={cn("ml-auto flex flex-wrap items-center justify-end gap-2", className)} {...props} />;
}

export function TableToolbarStatus({ className, ...props }: ComponentProps<"div">) {
  return <div className={cn("min-w-0 truncate text-xs text-muted-foreground", className)} {...props} />;
}

interface SearchProps {
  label: string;
  value: string;
  onValueChange: (value: string) => void;
  placeholder?: string;
  clearLabel?: string;
  inputId?: string;
  inputRef?: Ref<HTMLInputElement>;
  testId?: string;
  onClear?: () => void;
  onEscapeClear?: () => void;
  onKeyDown?: (event: KeyboardEvent<HTMLInputElement>) => void;
  onSubmit?: () => void;
  className?: string;
}

function assignRef<T>(ref: Ref<T> | undefined, value: T | null) {
  if (typeof ref === "function") ref(value);
  else if (ref) (ref as { current: T | null }).current = value;
}

export function TableToolbarSearch(props: SearchProps) {
  const { label, value, onValueChange, placeholder, clearLabel, inputId, inputRef, testId, className } = props;
  const generatedId = useId();
  const input = useRef<HTMLInputElement | null>(null);
  const id = inputId ?? generatedId;

  const clear = () => {
    if (props.onClear) return props.onClear();
    onValueChange("");
    requestAnimationFrame(() => input.current?.focus());
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    props.onKeyDown?.(event);
    const action = searchKeyAction(event.key, event.defaultPrevented, value, {
      submit: props.onSubmit !== undefined,
      escapeClear: props.onEscapeClear !== undefined,
    });
    if (action === "none") return;
    event.preventDefault();
    if (action === "submit") props.onSubmit?.();
    else if (action === "escape-clear") props.onEscapeClear?.();
    else clear();
  };

  return (
    <div className={cn("relative min-w-48 max-w-96 flex-1", className)}>
      <label htmlFor={id} className="sr-only">
        {label}
      </label>
      <input
        ref={(element) => {
          input.current = element;
          assignRef(inputRef, element);
        }}
        id={id}
        type="search"
        value={value}
        placeholder={placeholder ?? label}
        data-testid={testId}
        onChange={(event) => onValueChange(event.target.value)}
        onKeyDown={onKeyDown}
        className="h-8 w-full rounded-lg border border-input bg-background pr-8 pl-2.5 text-sm outline-none focus-visible:ring-3 focus-visible:ring-ring/50 search-field-input"
      />
      {value !== "" && (
        <Button
          variant="ghost"
          size="icon-xs"
          aria-label={clearLabel ?? `Clear ${label.toLowerCase()}`}
          className="absolute top-1/2 right-1 -translate-y-1/2"
          onMouseDown={(event) => event.preventDefault()}
          onClick={clear}
        >
          <XIcon />
        </Button>
      )}
    </div>
  );
}

interface ToggleOption {
  value: string;
  label: string;
  ariaLabel?: string;
  disabled?: boolean;
}

interface ToggleGroupProps {
  label: string;
  value: string[];
  onValueChange: (value: string[]) => void;
  options: ToggleOption[];
  labelId?: string;
  testId?: string;
  className?: string;
}

export function TableToolbarToggleGroup({ label, value, onValueChange, options, labelId, testId, className }: ToggleGroupProps) {
  const generatedId = useId();
  const id = labelId ?? generatedId;
  const known = new Set(options.map((option) => option.value));
  return (
    <div className={cn("flex h-8 items-center gap-2", className)}>
      <span id={id} className="text-xs font-medium text-muted-foreground">
        {label}
      </span>
      <ToggleGroup
        variant="outline"
        size="sm"
        spacing={0}
        aria-labelledby={id}
        data-testid={testId}
        value={value}
        onValueChange={(next: unknown[]) => onValueChange(next.map(String).filter((entry) => known.has(entry)))}
      >
        {options.map((option) => (
          <ToggleGroupItem key={option.value} value={option.value} aria-label={option.ariaLabel} disabled={option.disabled}>
            {option.label}
          </ToggleGroupItem>
        ))}
      </ToggleGroup>
    </div>
  );
}
