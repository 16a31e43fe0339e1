// Dataset membership check boxes: one per file and one for all shown files.
import { CheckIcon, MinusIcon } from "lucide-react";
import { useEffect, useRef } from "react";
import { useProjectStore } from "../shared/workspace";
import { cn } from "../shared/ui/cn";
import { tooltipAttributes } from "../shared/ui/tooltip";
import type { FileRow } from "./file-rows";
import { useFilesStore } from "./files-store";
import { canBeSet, fileNameOf, isIncluded, isToggleable } from "./files-table-column-model";
import { headerMembershipTooltip, membershipErrorReport, membershipWaitText, rowMembershipTooltip } from "./files-texts";
import { showReport } from "./files-toasts";

function useMembershipWait(): string | null {
  const membershipPending = useFilesStore((s) => s.membershipPending);
  const rescanRunning = useFilesStore((s) => s.rescanRunning);
  const databaseBusy = useFilesStore((s) => s.databaseBusy);
  return membershipWaitText({ membershipPending, rescanRunning, databaseBusy });
}

function changeMembership(paths: string[], included: boolean, root: string | null) {
  useFilesStore
    .getState()
    .setIncluded(paths, included, root)
    .then(
      (result) => {
        if (result?.refreshWarning) {
          showReport({ kind: "warning", title: "Membership changed; refresh needed", description: result.refreshWarning, sticky: false });
        }
      },
      (error: unknown) => showReport(membershipErrorReport(error)),
    );
}

interface RoundCheckProps {
  checked: boolean;
  indeterminate?: boolean;
  disabled: boolean;
  label: string;
  tooltip: string;
  onChange: () => void;
  testId?: string;
}

/**
 * A box changed from the keyboard or the pointer is disabled while its change is pending, which
 * takes the focus from it; it gets the focus back once enabled, unless the focus went elsewhere.
 */
function useFocusKeptWhileDisabled(disabled: boolean) {
  const input = useRef<HTMLInputElement | null>(null);
  const hadFocus = useRef(false);
  useEffect(() => {
    const element = input.current;
    if (disabled || !hadFocus.current || element === null) return;
    hadFocus.current = false;
    const active = document.activeElement;
    if (active === null || active === document.body) element.focus({ preventScroll: true });
  }, [disabled]);
  const noteFocus = () => {
    hadFocus.current = input.current !== null && document.activeElement === input.current;
  };
  return { input, noteFocus };
}

function RoundCheck({ checked, indeterminate = false, disabled, label, tooltip, onChange, testId }: RoundCheckProps) {
  const { input, noteFocus } = useFocusKeptWhileDisabled(disabled);
  // The tooltip belongs to the wrapper: a disabled box lets the pointer through to it, since a
  // disabled control is not sent pointer events everywhere.
  return (
    <span
      className={cn("relative inline-flex size-4 shrink-0 items-center justify-center", disabled && "cursor-not-allowed")}
      {...tooltipAttributes(tooltip)}
    >
      <input
        type="checkbox"
        aria-label={label}
        data-testid={testId}
        checked={checked}
        disabled={disabled}
        ref={(element) => {
          input.current = element;
          if (element) element.indeterminate = indeterminate;
        }}
        onChange={() => {
          noteFocus();
          onChange();
        }}
        className={cn(
          "peer size-4 cursor-pointer appearance-none rounded-full border border-muted-foreground/60 bg-background outline-none",
          "checked:border-emerald-600 checked:bg-emerald-600 indeterminate:border-emerald-600 indeterminate:bg-emerald-600",
          "focus-visible:ring-3 focus-visible:ring-ring/50 disabled:pointer-events-none disabled:opacity-40",
        )}
      />
      {(checked || indeterminate) && (
        <span aria-hidden className="pointer-events-none absolute inset-0 flex items-center justify-center text-white">
          {indeterminate ? <MinusIcon className="size-3" strokeWidth={3} /> : <CheckIcon className="size-3" strokeWidth={3} />}
        </span>
      )}
    </span>
  );
}

export function RowMembershipControl({ row }: { row: FileRow }) {
  const root = useProjectStore((s) => s.root);
  const wait = useMembershipWait();
  const included = isIncluded(row);
  const name = fileNameOf(row.entry.path);
  const disabled = wait !== null || !isToggleable(row);
  return (
    <span className="flex items-center gap-1.5">
      <RoundCheck
        checked={included}
        disabled={disabled}
        label={`${included ? "Exclude" : "Include"} ${name} in Dataset`}
        tooltip={rowMembershipTooltip(wait, included)}
        testId="file-membership"
        onChange={() => changeMembership([row.entry.path], !included, root)}
      />
      {included && <span>Included</span>}
    </span>
  );
}

export function membershipHeaderState(rows: readonly FileRow[]) {
  const toggleable = rows.filter(isToggleable);
  const includedCount = toggleable.filter(isIncluded).length;
  const allIncluded = toggleable.length > 0 && includedCount === toggleable.length;
  const someIncluded = includedCount > 0 && !allIncluded;
  const target = !allIncluded;
  const candidates = rows.filter((row) => canBeSet(row, target)).map((row) => row.entry.path);
  return { allIncluded, someIncluded, target, candidates };
}

export function MembershipHeaderControl({ rows }: { rows: FileRow[] }) {
  const root = useProjectStore((s) => s.root);
  const wait = useMembershipWait();
  const { allIncluded, someIncluded, target, candidates } = membershipHeaderState(rows);
  const label = target ? "Include all shown files in Dataset" : "Exclude all shown files from Dataset";
  return (
    <span data-file-registry-header-control className="flex items-center" onClick={(event) => event.stopPropagation()}>
      <RoundCheck
        checked={allIncluded}
        indeterminate={someIncluded}
        disabled={wait !== null || candidates.length === 0}
        label={label}
        tooltip={headerMembershipTooltip(wait, candidates.length, label)}
        testId="files-membership-all"
        onChange={() => changeMembership(candidates, target, root)}
      />
    </span>
  );
}
