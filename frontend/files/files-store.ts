// The Files view of the open project. This is the seam the File Manager builds on: the fields the
// frame reads exist with their initial values; reading and changing the view come with the tab.
import { create } from "zustand";

export interface FilesRescanProgress {
  phase: string;
  processed: number;
  total: number;
  current_path: string | null;
  message: string | null;
}

export interface FilesState {
  projection: unknown | null;
  files: unknown[];
  databaseBusy: boolean;
  membershipPending: boolean;
  syncRunning: boolean;
  syncProgress: unknown | null;
  rescanRunning: boolean;
  rescanProgress: FilesRescanProgress | null;
  refresh: () => Promise<void>;
  invalidateProjectRequests: () => void;
}

export const INITIAL_FILES_STATE = {
  projection: null,
  files: [],
  databaseBusy: false,
  membershipPending: false,
  syncRunning: false,
  syncProgress: null,
  rescanRunning: false,
  rescanProgress: null,
} as const;

export const useFilesStore = create<FilesState>()(() => ({
  ...INITIAL_FILES_STATE,
  files: [],
  refresh: async () => {},
  invalidateProjectRequests: () => {},
}));
