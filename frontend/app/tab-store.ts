import { create } from "zustand";

export type TabKey = "files" | "metadata" | "records";

export const TABS: readonly { key: TabKey; label: string }[] = [
  { key: "files", label: "File Manager" },
  { key: "metadata", label: "Metadata Composer" },
  { key: "records", label: "Data Explorer" },
];

export function isTabKey(value: unknown): value is TabKey {
  return value === "files" || value === "metadata" || value === "records";
}

interface TabState {
  activeTab: TabKey;
  /** The tab the user chose; persisted as `active_tab`. */
  preferredTab: TabKey | null;
  setActiveTab: (tab: TabKey, options?: { userInitiated?: boolean }) => void;
}

export const useTabStore = create<TabState>()((set) => ({
  activeTab: "files",
  preferredTab: null,
  setActiveTab: (tab, options) => {
    const userInitiated = options?.userInitiated ?? true;
    set(userInitiated ? { activeTab: tab, preferredTab: tab } : { activeTab: tab });
  },
}));
