export type SearchKeyAction = "none" | "submit" | "escape-clear" | "clear";

/** What a key does in a table search field after the caller's own key handler has run. */
export function searchKeyAction(
  key: string,
  defaultPrevented: boolean,
  value: string,
  handlers: { submit: boolean; escapeClear: boolean },
): SearchKeyAction {
  if (defaultPrevented) return "none";
  if (key === "Enter" && handlers.submit) return "submit";
  if (key === "Escape" && handlers.escapeClear) return "escape-clear";
  if (key === "Escape" && value !== "") return "clear";
  return "none";
}
