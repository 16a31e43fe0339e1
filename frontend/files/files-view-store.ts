// View settings of the Files table; all but `rawData` are saved with the UI preferences.
import { create } from "zustand";

export const FILES_SORT_COLUMNS = [
  "included", "dataset_update", "file_name", "file_path", "file_size", "status", "source_file_name",
  "source_uuid", "source_type", "source_size", "source_state", "init_device_time", "init_time",
  "init_time_offset", "init_time_correction", "init_model", "serial_number", "init_prior_device_time",
  "external_time_zone", "firmware_version", "offload_device_time", "offload_time", "offload_time_offset",
  "offload_time_correction", "offload_model", "offload_serial_number", "offload_external_time",
  "offload_external_time_zone", "offload_hr_total_accepted_detections", "offload_ppm_total_accepted_detections",
  "memory_remaining", "battery_remaining", "offload_original_file", "filename", "receiver_serial",
] as const;
export type FilesSortColumn = (typeof FILES_SORT_COLUMNS)[number];
export type SortDirection = "asc" | "desc";

/** Older keys are renamed to the column they became. */
export function canonicalFilesSortColumn(key: FilesSortColumn | null): FilesSortColumn | null {
  if (key === "filename") return "file_name";
  if (key === "receiver_serial") return "offload_serial_number";
  return key;
}

export interface FilesViewState {
  filter: string;
  fileColumnWidths: Record<string, number>;
  autoSizeFilesColumns: boolean;
  rawData: boolean;
  sortColumn: FilesSortColumn | null;
  sortDirection: SortDirection;
  setFilter: (filter: string) => void;
  setFileColumnWidths: (widths: Record<string, number>) => void;
  setAutoSizeFilesColumns: (on: boolean) => void;
  setRawData: (on: boolean) => void;
  toggleSort: (column: FilesSortColumn) => void;
}

export const useFilesViewStore = create<FilesViewState>()((set, get) => ({
  filter: "",
  fileColumnWidths: {},
  autoSizeFilesColumns: true,
  rawData: false,
  sortColumn: null,
  sortDirection: "asc",
  setFilter: (filter) => set({ filter }),
  setFileColumnWidths: (fileColumnWidths) => set({ fileColumnWidths }),
  setAutoSizeFilesColumns: (autoSizeFilesColumns) => set({ autoSizeFilesColumns }),
  setRawData: (rawData) => set({ rawData }),
  toggleSort: (column) => {
    const { sortColumn, sortDirection } = get();
    if (sortColumn !== column) set({ sortColumn: column, sortDirection: "asc" });
    else if (sortDirection === "asc") set({ sortDirection: "desc" });
    else set({ sortColumn: null, sortDirection: "asc" });
  },
}));
