// The Records tab's frame: side columns around the main area, and the collapsible, resizable rows of
// the navigation panel (top) and the diagnostics panel (below the detail view). Other views of the
// tab (the detail matrix, the map) are placed into these pieces by the tab shell.
import type { CSSProperties, ReactNode } from "react";
import { useRef, useState } from "react";
import { ChevronDownIcon, ChevronUpIcon, PanelLeftCloseIcon, PanelLeftOpenIcon, PanelRightCloseIcon, PanelRightOpenIcon } from "lucide-react";
import { Button } from "../shared/ui/button";
import { cn } from "../shared/ui/cn";
import { useRecordsViewStore } from "./records-view-store";
import type { SizeLimits } from "./records-tab-model";
import {
  COLLAPSED_ROW_PX,
  DIAGNOSTICS_ROW_LIMITS,
  LEFT_COLUMN_LIMITS,
  OVERVIEW_ROW_LIMITS,
  RIGHT_COLUMN_LIMITS,
  clampSize,
  workspaceColumns,
} from "./records-tab-model";
import { useResizeDrag } from "./use-resize-drag";

function Separator({ label, orientation, className, value, limits, handlers, disabled }: {
  label: string;
  orientation: "vertical" | "horizontal";
  className: string;
  value: number;
  limits: SizeLimits;
  handlers: ReturnType<typeof useResizeDrag>;
  disabled?: boolean;
}) {
  return (
    <div
      role="separator"
      aria-label={label}
      aria-orientation={orientation}
      aria-valuenow={value}
      aria-valuemin={limits.min}
      aria-valuemax={limits.max}
      aria-disabled={disabled || undefined}
      tabIndex={disabled ? -1 : 0}
      className={cn(
        "absolute z-10 touch-none outline-none focus-visible:bg-ring/40 hover:bg-ring/25",
        orientation === "vertical" ? "top-0 bottom-0 w-1.5 cursor-col-resize" : "right-0 left-0 h-1.5 cursor-row-resize",
        disabled && "pointer-events-none",
        className,
      )}
      {...handlers}
    />
  );
}

interface SideColumnProps {
  side: "left" | "right";
  title: string;
  children: ReactNode;
  root: React.RefObject<HTMLDivElement | null>;
}

function SideColumn({ side, title, children, root }: SideColumnProps) {
  const layout = useRecordsViewStore((s) => s.workspaceLayout);
  const setWorkspaceLayout = useRecordsViewStore((s) => s.setWorkspaceLayout);
  const collapsed = side === "left" ? layout.leftCollapsed : layout.rightCollapsed;
  const width = side === "left" ? layout.leftWidth : layout.rightWidth;
  const limits = side === "left" ? LEFT_COLUMN_LIMITS : RIGHT_COLUMN_LIMITS;
  const name = side === "left" ? "controls sidebar" : "right sidebar";
  const setCollapsed = (value: boolean) =>
    setWorkspaceLayout((current) => (side === "left" ? { ...current, leftCollapsed: value } : { ...current, rightCollapsed: value }));
  const resize = useResizeDrag({
    target: root,
    property: side === "left" ? "--records-left-column" : "--records-right-column",
    size: clampSize(width, limits),
    limits,
    direction: side === "left" ? 1 : -1,
    axis: "x",
    keys: side === "left" ? { grow: "ArrowRight", shrink: "ArrowLeft" } : { grow: "ArrowLeft", shrink: "ArrowRight" },
    disabled: collapsed,
    onCommit: (size) =>
      setWorkspaceLayout((current) => (side === "left" ? { ...current, leftWidth: size } : { ...current, rightWidth: size })),
  });
  const border = side === "left" ? "border-r" : "border-l";
  if (collapsed) {
    const Open = side === "left" ? PanelLeftOpenIcon : PanelRightOpenIcon;
    return (
      <aside className={cn("flex min-h-0 flex-col items-center bg-sidebar py-2", border)}>
        <Button variant="ghost" size="icon-sm" aria-label={`Expand ${name}`} title={`Expand ${name}`} onClick={() => setCollapsed(false)}>
          <Open aria-hidden />
        </Button>
      </aside>
    );
  }
  const Close = side === "left" ? PanelLeftCloseIcon : PanelRightCloseIcon;
  return (
    <aside className={cn("relative flex min-h-0 min-w-0 flex-col bg-sidebar", border)} aria-label={title}>
      <div className="flex h-10 shrink-0 items-center justify-between gap-2 border-b px-3">
        <h2 className="truncate text-sm font-semibold">{title}</h2>
        <Button variant="ghost" size="icon-sm" aria-label={`Collapse ${name}`} title={`Collapse ${name}`} onClick={() => setCollapsed(true)}>
          <Close aria-hidden />
        </Button>
      </div>
      <div className={cn("min-h-0 flex-1", side === "left" ? "overflow-y-auto" : "overflow-hidden")}>{children}</div>
      <Separator
        label={side === "left" ? "Resize controls sidebar" : "Resize right sidebar"}
        orientation="vertical"
        className={side === "left" ? "-right-[3px]" : "-left-[3px]"}
        value={clampSize(width, limits)}
        limits={limits}
        handlers={resize}
      />
    </aside>
  );
}

export interface RecordsWorkspaceLayoutProps {
  left?: ReactNode;
  main: ReactNode;
  right?: ReactNode;
  rightTitle?: string;
}

/** Side columns (widths from the view store's workspace layout) around the main area. */
export function RecordsWorkspaceLayout({ left, main, right, rightTitle = "" }: RecordsWorkspaceLayoutProps) {
  const layout = useRecordsViewStore((s) => s.workspaceLayout);
  const root = useRef<HTMLDivElement>(null);
  const style = {
    "--records-left-column": `${clampSize(layout.leftWidth, LEFT_COLUMN_LIMITS)}px`,
    "--records-right-column": `${clampSize(layout.rightWidth, RIGHT_COLUMN_LIMITS)}px`,
    gridTemplateColumns: workspaceColumns(left !== undefined, right !== undefined, layout),
  } as CSSProperties;
  return (
    <div ref={root} className="grid min-h-0 flex-1 overflow-hidden" style={style} data-testid="records-workspace">
      {left !== undefined && <SideColumn side="left" title="Controls" root={root}>{left}</SideColumn>}
      <div className="flex min-h-0 min-w-0 flex-col">{main}</div>
      {right !== undefined && <SideColumn side="right" title={rightTitle} root={root}>{right}</SideColumn>}
    </div>
  );
}

interface RowSplitProps {
  /** Section name, collapsed bar text and button names follow it ("overview panel", "diagnostics panel"). */
  kind: "overview" | "diagnostics";
  collapsed: boolean;
  onCollapsedChange: (collapsed: boolean) => void;
  children: ReactNode;
  /** Header controls shown at the panel's top right, beside the collapse button. */
  className?: string;
}

const ROW_SPLITS = {
  overview: { property: "--records-overview-row", limits: OVERVIEW_ROW_LIMITS, title: "Overview", section: "Navigation", edge: "bottom" },
  diagnostics: { property: "--records-diagnostics-row", limits: DIAGNOSTICS_ROW_LIMITS, title: "Diagnostics", section: "Diagnostics", edge: "top" },
} as const;

/**
 * A row panel of the main area with its own height: the overview (resized at its bottom edge, dragging
 * down grows it) or the diagnostics panel (resized at its top edge, dragging up grows it). Collapsed it is
 * a 36 px bar and its content is not mounted.
 */
export function RowSplitPanel({ kind, collapsed, onCollapsedChange, children, className }: RowSplitProps) {
  const config = ROW_SPLITS[kind];
  const [height, setHeight] = useState<number>(config.limits.initial);
  const panel = useRef<HTMLElement>(null);
  const top = config.edge === "top";
  const resize = useResizeDrag({
    target: panel,
    property: config.property,
    size: height,
    limits: config.limits,
    direction: top ? -1 : 1,
    axis: "y",
    keys: top ? { grow: "ArrowUp", shrink: "ArrowDown" } : { grow: "ArrowDown", shrink: "ArrowUp" },
    onCommit: setHeight,
  });
  const name = kind === "overview" ? "overview panel" : "diagnostics panel";
  if (collapsed) {
    return (
      <section aria-label={config.section} className={cn("flex shrink-0 items-center justify-between border-b px-3", top && "border-t", className)} style={{ height: COLLAPSED_ROW_PX }}>
        <span className="text-sm font-semibold">{config.title}</span>
        <Button variant="ghost" size="icon-xs" aria-label={`Expand ${name}`} title={`Expand ${name}`} onClick={() => onCollapsedChange(false)}>
          {top ? <ChevronUpIcon aria-hidden /> : <ChevronDownIcon aria-hidden />}
        </Button>
      </section>
    );
  }
  return (
    <section
      ref={panel}
      aria-label={config.section}
      className={cn("relative flex shrink-0 flex-col", top ? "border-t" : "border-b", className)}
      style={{ [config.property]: `${height}px`, height: `var(${config.property})` } as CSSProperties}
    >
      <Button
        variant="ghost"
        size="icon-xs"
        className="absolute top-1.5 right-2 z-10"
        aria-label={`Collapse ${name}`}
        title={`Collapse ${name}`}
        onClick={() => onCollapsedChange(true)}
      >
        {top ? <ChevronDownIcon aria-hidden /> : <ChevronUpIcon aria-hidden />}
      </Button>
      <div className="min-h-0 flex-1">{children}</div>
      <Separator
        label={kind === "overview" ? "Resize overview panel" : "Resize diagnostics panel"}
        orientation="horizontal"
        className={top ? "-top-[3px]" : "-bottom-[3px]"}
        value={height}
        limits={config.limits}
        handlers={resize}
      />
    </section>
  );
}

/** A quiet placeholder for a view that is not there yet (or has nothing to show). */
export function QuietEmptyState({ title, body, testId }: { title: string; body?: string; testId?: string }) {
  return (
    <div className="flex h-full min-h-0 flex-1 flex-col items-center justify-center gap-1 p-6 text-center" data-testid={testId}>
      <p className="text-sm font-medium text-muted-foreground">{title}</p>
      {body && <p className="max-w-sm text-xs text-muted-foreground/80">{body}</p>}
    </div>
  );
}
