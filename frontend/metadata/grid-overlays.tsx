// The layers the grid opens above the page: the cell action menu, the suggestion picker and its notices.
import { Menu } from "@base-ui/react/menu";
import { useVirtualizer } from "@tanstack/react-virtual";
import { useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuLabel, DropdownMenuSeparator } from "../shared/ui/dropdown-menu";
import { cn } from "../shared/ui/cn";
import type { GridActions, GridViewParts } from "./grid-actions";
import type { EditorState } from "./grid-controller";
import { highlightMatches } from "./grid-record-block";
import type { CellMenuEntry } from "./grid-menu";
import { pickerPlacement } from "./grid-suggestions";
import { useCellMenuFocus } from "./grid-view-hooks";
import type { CellSuggestion } from "./grid-types";

interface MenuProps {
  point: { x: number; y: number } | null;
  entries: CellMenuEntry[];
  onSelect: (id: string) => void;
  /** `refocus`: the menu was left with Escape, so the cell takes the focus back. */
  onClose: (refocus: boolean) => void;
}

/** "Metadata cell actions" at a point of the page. */
export function CellActionMenu({ point, entries, onSelect, onClose }: MenuProps) {
  useCellMenuFocus(point);
  const anchor = point
    ? { getBoundingClientRect: () => DOMRect.fromRect({ x: point.x, y: point.y, width: 0, height: 0 }) }
    : null;
  return (
    <DropdownMenu open={point !== null} onOpenChange={(open, details) => !open && onClose(details.reason === "escape-key")} modal={false}>
      <DropdownMenuContent anchor={anchor} side="bottom" align="start" sideOffset={0} aria-label="Metadata cell actions" data-testid="metadata-cell-actions" finalFocus={false} className="w-60">
        {entries.map((entry) => {
          if (entry.kind === "separator") return <DropdownMenuSeparator key={entry.id} />;
          if (entry.kind === "heading") {
            return (
              <Menu.Group key={entry.id}>
                <DropdownMenuLabel>{entry.label}</DropdownMenuLabel>
              </Menu.Group>
            );
          }
          return (
            <DropdownMenuItem
              key={entry.id}
              disabled={entry.disabled}
              variant={entry.destructive ? "destructive" : "default"}
              data-metadata-menu-item={entry.id}
              onClick={() => onSelect(entry.id)}
            >
              {entry.label}
            </DropdownMenuItem>
          );
        })}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}

const TABLE_ROW_HEIGHT = 36;
const TABLE_HEADER_HEIGHT = 30;

interface PickerProps {
  anchor: HTMLElement;
  matches: CellSuggestion[];
  query: string;
  highlight: number | null;
  listId: string;
  table: boolean;
  onHighlight: (index: number) => void;
  onChoose: (suggestion: CellSuggestion) => void;
}

function usePlacement(anchor: HTMLElement, table: boolean) {
  const [placement, setPlacement] = useState(() => pickerPlacement(anchor.getBoundingClientRect(), window.innerWidth, window.innerHeight, table));
  useLayoutEffect(() => {
    let frame = 0;
    const update = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => setPlacement(pickerPlacement(anchor.getBoundingClientRect(), window.innerWidth, window.innerHeight, table)));
    };
    window.addEventListener("resize", update);
    window.addEventListener("scroll", update, true);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener("resize", update);
      window.removeEventListener("scroll", update, true);
    };
  }, [anchor, table]);
  return placement;
}

/** The autocomplete list of a cell being edited; the editor keeps the focus. */
export function SuggestionPicker({ anchor, matches, query, highlight, listId, table, onHighlight, onChoose }: PickerProps) {
  const placement = usePlacement(anchor, table);
  const needle = query.trim().toLocaleLowerCase();
  const listRef = useRef<HTMLDivElement | null>(null);
  // Table rows (every match of a device list) are virtualised; a plain list holds at most 20.
  const rows = useVirtualizer({ count: table ? matches.length : 0, getScrollElement: () => listRef.current, estimateSize: () => TABLE_ROW_HEIGHT, overscan: 8 });
  useLayoutEffect(() => {
    if (highlight === null) return;
    if (table) rows.scrollToIndex(highlight, { align: "auto" });
    else document.getElementById(`${listId}-option-${highlight}`)?.scrollIntoView({ block: "nearest" });
  }, [highlight, listId, table, rows]);
  const row = (suggestion: CellSuggestion, index: number, start = 0) => {
    const cells = table
      ? [suggestion.tableCells?.serialNumber ?? suggestion.label ?? suggestion.value, suggestion.tableCells?.transmitterIdSummary ?? "", suggestion.tableCells?.otherHosts ?? suggestion.detail ?? ""]
      : null;
    return (
      <div
        key={`${suggestion.value}-${index}`}
        id={`${listId}-option-${index}`}
        role="option"
        aria-selected={highlight === index}
        onPointerEnter={() => onHighlight(index)}
        onClick={() => onChoose(suggestion)}
        style={table ? { position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${start}px)` } : undefined}
        className={cn("cursor-default rounded-md px-2 text-sm", table ? "grid h-9 grid-cols-[8rem_13rem_minmax(10rem,1fr)] items-center gap-2" : "py-1", highlight === index && "bg-muted")}
      >
        {cells ? (
          cells.map((text, cell) => (
            <span key={cell} className="truncate">
              {highlightMatches(text, needle)}
            </span>
          ))
        ) : (
          <>
            <div className="truncate">{highlightMatches(suggestion.label ?? suggestion.value, needle)}</div>
            {suggestion.detail && <div className="truncate text-xs text-muted-foreground">{highlightMatches(suggestion.detail, needle)}</div>}
          </>
        )}
      </div>
    );
  };
  return createPortal(
    <div
      onPointerDown={(event) => event.preventDefault()}
      style={{ left: placement.left, top: placement.top, width: placement.width, maxHeight: placement.height }}
      className="fixed z-50 flex flex-col overflow-hidden rounded-lg border bg-popover p-1 text-popover-foreground shadow-md"
    >
      {table && (
        <div className="grid min-h-[30px] grid-cols-[8rem_13rem_minmax(10rem,1fr)] items-center gap-2 border-b px-2 text-xs font-medium text-muted-foreground">
          <span>Serial Number</span>
          <span>Transmitter IDs</span>
          <span>Other Attachments</span>
        </div>
      )}
      <div
        id={listId}
        ref={listRef}
        role="listbox"
        className="relative min-h-0 overflow-y-auto"
        style={table ? { height: Math.max(TABLE_ROW_HEIGHT, placement.height - TABLE_HEADER_HEIGHT) } : undefined}
      >
        {matches.length === 0 ? (
          <div className="px-2 py-1 text-sm text-muted-foreground">No matches</div>
        ) : table ? (
          <div style={{ height: rows.getTotalSize(), position: "relative" }}>{rows.getVirtualItems().map((item) => row(matches[item.index], item.index, item.start))}</div>
        ) : (
          matches.map((suggestion, index) => row(suggestion, index))
        )}
      </div>
    </div>,
    document.body,
  );
}

/** A notice of the grid (the second step of a clear or delete), at the bottom left of its body. */
export function GridNotice({ testId, notice }: { testId: string; notice: string | null }) {
  if (!notice) return null;
  return (
    <div role="status" data-testid={`${testId}-notice`} className="absolute bottom-2 left-2 z-20 rounded-md border bg-popover px-2.5 py-1 text-xs text-popover-foreground shadow-md">
      {notice}
    </div>
  );
}

interface GridPopupsProps<R, V> {
  parts: GridViewParts<R, V>;
  actions: GridActions<R, V>;
  editing: EditorState | null;
  /** The open editor's suggestions matching its text, or null when its column offers none. */
  matches: CellSuggestion[] | null;
  table: boolean;
}

/** A grid's cell action menu and the suggestion picker of its open editor. */
export function GridPopups<R, V>({ parts, actions, editing, matches, table }: GridPopupsProps<R, V>) {
  const { controller, menu, listId, cellElement } = parts;
  const { menuEntries, onMenuSelect, closeMenu, commit, focusDom, setEditing } = actions;
  const editingAnchor = editing ? cellElement(editing.address) : null;
  return (
    <>
      <CellActionMenu point={menu ? { x: menu.x, y: menu.y } : null} entries={menuEntries()} onSelect={onMenuSelect} onClose={closeMenu} />
      {editing && matches && editingAnchor && (
        <SuggestionPicker
          anchor={editingAnchor}
          matches={matches}
          query={editing.text}
          highlight={editing.highlight}
          listId={listId}
          table={table}
          onHighlight={(index) => controller.state.editing && setEditing({ ...controller.state.editing, highlight: index })}
          onChoose={(suggestion) => {
            const address = editing.address;
            commit(suggestion.value);
            focusDom(address);
          }}
        />
      )}
    </>
  );
}
