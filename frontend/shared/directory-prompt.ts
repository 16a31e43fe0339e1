// Choosing a project folder: the native folder picker in the desktop application; in a browser,
// which has no folder picker, a small dialog of the project switcher that takes the folder's path.
import { create } from "zustand";
import { backendCapabilities, loadPageBridge } from "./backend";

interface DirectoryPromptState {
  open: boolean;
  resolve: ((path: string | null) => void) | null;
  request: () => Promise<string | null>;
  answer: (path: string | null) => void;
}

export const useDirectoryPromptStore = create<DirectoryPromptState>()((set, get) => ({
  open: false,
  resolve: null,
  request: () =>
    new Promise((resolve) => {
      get().resolve?.(null);
      set({ open: true, resolve });
    }),
  answer: (path) => {
    const { resolve } = get();
    set({ open: false, resolve: null });
    const trimmed = path?.trim() ?? "";
    resolve?.(trimmed === "" ? null : trimmed);
  },
}));

export async function pickProjectDirectory(): Promise<string | null> {
  if (backendCapabilities.nativeProjectDirectoryPicker) {
    const [{ pickDirectoryWithBridge }, bridge] = await Promise.all([import("./page-bridge"), loadPageBridge()]);
    return pickDirectoryWithBridge(bridge);
  }
  return useDirectoryPromptStore.getState().request();
}
