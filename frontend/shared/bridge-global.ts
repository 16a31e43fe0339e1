/** The name of the global object the desktop shell places on the window before the page runs. */
export const PAGE_BRIDGE_GLOBAL = "__CORVANTILINE__";

export function pageBridgeObject(): unknown {
  if (typeof window === "undefined") return undefined;
  const candidate = (window as unknown as Record<string, unknown>)[PAGE_BRIDGE_GLOBAL];
  return candidate && typeof candidate === "object" ? candidate : undefined;
}
