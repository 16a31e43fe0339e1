// Shared by the tab modules: the command client, the query-cache hook and the natural order.
export { invokeBackend, isBrowserMode } from "./backend";
export { useQuery } from "@tanstack/react-query";
export { compareNatural } from "./natural-order";
