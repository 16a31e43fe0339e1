// Form primitives of the Records tab's side panels: thin styled wrappers, each marked with the
// data-slot of its part, and the labelled control row (a 7rem label whose description is its tooltip).
import type { ComponentProps, ReactNode } from "react";
import { cn } from "../shared/ui/cn";

export const Label = ({ className, ...props }: ComponentProps<"label">) => (
  <label data-slot="label" className={cn("text-xs leading-none font-medium select-none", className)} {...props} />
);

export const FieldSet = ({ className, ...props }: ComponentProps<"fieldset">) => (
  <fieldset data-slot="field-set" className={cn("grid min-w-0 gap-2 border-0 p-0", className)} {...props} />
);

export const FieldLegend = ({ className, ...props }: ComponentProps<"legend">) => (
  <legend data-slot="field-legend" className={cn("mb-1 text-[10px] font-semibold tracking-wide text-muted-foreground uppercase", className)} {...props} />
);

export const Field = ({ className, ...props }: ComponentProps<"div">) => (
  <div data-slot="field" role="group" className={cn("grid grid-cols-[7rem_minmax(0,1fr)] items-center gap-2", className)} {...props} />
);

export const FieldContent = ({ className, ...props }: ComponentProps<"div">) => (
  <div data-slot="field-content" className={cn("flex min-w-0 items-center gap-2", className)} {...props} />
);

export const FieldLabel = ({ className, ...props }: ComponentProps<"label">) => (
  <label data-slot="field-label" className={cn("text-xs leading-tight text-muted-foreground select-none", className)} {...props} />
);

export const FieldDescription = ({ className, ...props }: ComponentProps<"p">) => (
  <p data-slot="field-description" className={cn("text-[11px] leading-snug text-muted-foreground", className)} {...props} />
);

/** A labelled control: the label column carries the description as its tooltip. */
export function ControlRow({ id, label, description, children, dimmed }: {
  id: string;
  label: string;
  description: string;
  children: ReactNode;
  dimmed?: boolean;
}) {
  return (
    <Field className={cn(dimmed && "opacity-60")}>
      <FieldLabel htmlFor={id} title={description}>
        {label}
      </FieldLabel>
      <FieldContent>{children}</FieldContent>
    </Field>
  );
}
