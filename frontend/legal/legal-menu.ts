// The "Legal Information…" entry at the top of the native Help menu. Outside the desktop runtime
// there is no native menu: nothing is installed and the remover does nothing.
import { HELP_SUBMENU_ID, Menu, MenuItem, Submenu } from "../shared/native-menu";
import type { PageBridge } from "../shared/page-bridge";

export const LEGAL_MENU_ITEM_ID = "legal-information";
export const LEGAL_MENU_ITEM_TEXT = "Legal Information…";

export interface LegalMenuDeps {
  desktop: boolean;
  loadBridge: () => Promise<PageBridge>;
}

/** Installs the item; resolves to a remover that runs at most once. */
export async function installLegalInformationMenuItem(action: () => void, deps: LegalMenuDeps): Promise<() => Promise<void>> {
  if (!deps.desktop) return async () => {};
  const bridge = await deps.loadBridge();
  const menu = await Menu.default(bridge);
  let previous: Menu | null;
  try {
    const help = await menu.get(HELP_SUBMENU_ID);
    if (!(help instanceof Submenu)) throw new Error("The native Help menu is unavailable.");
    const item = await MenuItem.new(bridge, { id: LEGAL_MENU_ITEM_ID, text: LEGAL_MENU_ITEM_TEXT, action });
    await help.prepend(item);
    previous = await menu.setAsAppMenu();
  } catch (error) {
    await menu.close().catch(() => {});
    throw error;
  }
  let removed = false;
  return async () => {
    if (removed) return;
    removed = true;
    try {
      if (previous) await previous.setAsAppMenu();
    } finally {
      await menu.close();
    }
  };
}

/**
 * Installs for a mounted owner; the returned cleanup removes the item, also when it runs before the
 * installation finished (the item is then removed as soon as it is in). A failure is only a warning.
 */
export function installWhileMounted(
  action: () => void,
  deps: LegalMenuDeps,
  warn: (message: string, error: unknown) => void = (message, error) => console.warn(message, error),
): () => void {
  let unmounted = false;
  let remove: (() => Promise<void>) | null = null;
  installLegalInformationMenuItem(action, deps).then(
    (remover) => {
      if (unmounted) void remover().catch(() => {});
      else remove = remover;
    },
    (error: unknown) => warn("Unable to install the Legal Information menu item.", error),
  );
  return () => {
    unmounted = true;
    if (remove) void remove().catch(() => {});
  };
}
