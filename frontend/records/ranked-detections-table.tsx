// The transmitters (or receivers) detected in the visible range, ranked by count; virtualised rows,
// each a toggle that highlights its entity in the detail matrix.
import { useVirtualizer } from "@tanstack/react-virtual";
import { memo, useEffect, useRef } from "react";
import { cn } from "../shared/ui/cn";
import { RECEIVED_TRANSMITTER_COLOR, RECEIVER_BUILTIN_COLOR } from "./highlight-colours";
import type { RankMode, RankedRow } from "./ranked-paging";
import { RANKED_OVERSCAN, RANKED_ROW_HEIGHT, nearEnd } from "./ranked-paging";

export interface HoveredRankedEntity {
  kind: RankMode;
  id: string;
}

export interface RankedDetectionsTableProps {
  rows: readonly RankedRow[];
  rowCount: number;
  rankMode: RankMode;
  highlightedIds: ReadonlySet<string>;
  highlightColors: ReadonlyMap<string, string>;
  highlightKind: RankMode;
  onToggleHighlight: (kind: RankMode, id: string) => void;
  onClearHighlights: () => void;
  onHover: (entity: HoveredRankedEntity | null) => void;
  hasMore: boolean;
  loadingMore: boolean;
  onLoadMore: () => void;
}

// Hidden but laid out, with no height: the body's scroll offset falls back to the top, so the rows of
// a new range start there, as in a table made anew.
const HIDDEN_WHILE_EMPTY = { visibility: "hidden", position: "absolute", height: 0, overflow: "hidden" } as const;

const GRID = "grid grid-cols-[0.875rem_minmax(0,1fr)_5.75rem] items-center gap-2 px-2";

function Mark({ row, mode, ring }: { row: RankedRow; mode: RankMode; ring: string | undefined }) {
  if (mode === "receiver_serial") return <span aria-hidden className="mx-auto block size-2.5 border border-current" />;
  return (
    <span aria-hidden className="mx-auto flex size-3 items-center justify-center rounded-full border" style={{ borderColor: ring ?? "transparent" }}>
      <span className="block size-2.5 rounded-full" style={{ background: row.receiver_builtin ? RECEIVER_BUILTIN_COLOR : RECEIVED_TRANSMITTER_COLOR }} />
    </span>
  );
}

// Memoised: a commit of a new range re-renders the rail, but the rows stay until their answer changes.
// Without rows the table is hidden, not unmounted: each range of a drag empties it until its answer
// comes, and a table made anew each time would cost a layout of the whole page for its scroll set-up.
export const RankedDetectionsTable = memo(function RankedDetectionsTable(props: RankedDetectionsTableProps) {
  const { rows, rankMode } = props;
  const scrollRef = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => RANKED_ROW_HEIGHT,
    overscan: RANKED_OVERSCAN,
  });
  const items = virtualizer.getVirtualItems();
  const lastIndex = items.length > 0 ? items[items.length - 1].index : -1;
  const { hasMore, loadingMore, onLoadMore } = props;
  const empty = rows.length === 0;
  useEffect(() => {
    if (lastIndex >= 0 && nearEnd(lastIndex, rows.length) && hasMore && !loadingMore) onLoadMore();
  }, [lastIndex, rows.length, hasMore, loadingMore, onLoadMore]);

  return (
    <div role="table" aria-rowcount={props.rowCount} className="flex min-h-0 flex-1 flex-col text-xs" data-testid="records-ranked-table" style={empty ? HIDDEN_WHILE_EMPTY : undefined}>
      <div role="rowgroup">
        <div role="row" className={cn(GRID, "h-6 border-b text-[10px] font-medium tracking-wide text-muted-foreground uppercase")}>
          <span role="columnheader" aria-label="Mark" />
          <span role="columnheader">{rankMode === "transmitter_id" ? "Transmitter" : "Receiver"}</span>
          <span role="columnheader" className="text-right">
            Count
          </span>
        </div>
      </div>
      <div ref={scrollRef} role="rowgroup" className="records-matrix-scroll min-h-0 flex-1 overflow-y-auto">
        <div className="relative" style={{ height: virtualizer.getTotalSize() }}>
          {items.map((item) => {
            const row = rows[item.index];
            const highlighted = props.highlightedIds.has(row.id);
            const entity = { kind: props.highlightKind, id: row.id };
            return (
              <div
                key={row.id}
                role="row"
                aria-rowindex={item.index + 2}
                aria-selected={highlighted}
                tabIndex={0}
                data-testid="records-ranked-row"
                className={cn(
                  GRID,
                  "absolute right-0 left-0 cursor-pointer outline-none hover:bg-muted/70 focus-visible:ring-2 focus-visible:ring-ring/60 focus-visible:ring-inset",
                  highlighted && "bg-primary/12 ring-1 ring-primary/50 ring-inset",
                )}
                style={{ top: item.start, height: RANKED_ROW_HEIGHT }}
                onClick={() => props.onToggleHighlight(props.highlightKind, row.id)}
                onKeyDown={(event) => {
                  if (event.key === "Enter" || event.key === " ") {
                    event.preventDefault();
                    props.onToggleHighlight(props.highlightKind, row.id);
                  } else if (event.key === "Escape") {
                    event.preventDefault();
                    props.onClearHighlights();
                  }
                }}
                onPointerEnter={() => props.onHover(entity)}
                onPointerLeave={() => props.onHover(null)}
                onFocus={() => props.onHover(entity)}
                onBlur={() => props.onHover(null)}
              >
                <span role="cell">
                  <Mark row={row} mode={rankMode} ring={props.highlightColors.get(row.id)} />
                </span>
                <span role="cell" className="truncate font-table-mono" title={row.id}>
                  {row.id}
                </span>
                <span role="cell" className="text-right font-table-mono">
                  {row.count.toLocaleString()}
                </span>
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
});
