import type { LucideIcon } from "lucide-react";
import type { ReactNode } from "react";
import { cn } from "./cn";

/** The full-width strip that announces a failure above a view: a destructive icon, then its text. */
export function AlertBanner({
  testId,
  icon: Icon,
  className,
  iconClassName,
  children,
}: {
  testId: string;
  icon: LucideIcon;
  className?: string;
  iconClassName?: string;
  children: ReactNode;
}) {
  return (
    <div
      role="alert"
      data-testid={testId}
      className={cn(
        "flex shrink-0 items-start gap-3 border-b border-destructive/30 bg-destructive/8 px-4 py-2.5 text-sm dark:bg-destructive/15",
        className,
      )}
    >
      <Icon className={cn("mt-0.5 size-4 shrink-0 text-destructive", iconClassName)} aria-hidden />
      {children}
    </div>
  );
}
