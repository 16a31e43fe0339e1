// Toast helpers: the toast library is fetched on first use; the host is mounted by the frame.
import type { ExternalToast } from "sonner";

type ToastKind = "success" | "error" | "warning";

function show(kind: ToastKind, message: string, options?: ExternalToast): Promise<void> {
  return import("sonner").then(({ toast }) => {
    toast[kind](message, options);
  });
}

export const showSuccessToast = (message: string, options?: ExternalToast) => show("success", message, options);
export const showErrorToast = (message: string, options?: ExternalToast) => show("error", message, options);
export const showWarningToast = (message: string, options?: ExternalToast) => show("warning", message, options);
