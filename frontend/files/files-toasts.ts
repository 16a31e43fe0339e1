// Raising the File Manager's outcome reports as toasts.
import { showErrorToast, showSuccessToast, showWarningToast } from "../shared/toasts";
import type { ToastReport } from "./files-texts";

/** A toast that the user closes: in effect never dismissed by itself. */
export const STAYS_UNTIL_CLOSED = 2147483647;

const SHOW = { success: showSuccessToast, error: showErrorToast, warning: showWarningToast } as const;

export function showReport(report: ToastReport | null): void {
  if (report === null) return;
  void SHOW[report.kind](report.title, {
    description: report.description,
    ...(report.sticky ? { duration: STAYS_UNTIL_CLOSED, closeButton: true } : {}),
  });
}
