// The File Manager: scan the project folder, review every file, choose the Dataset's logs and update it.
import { FolderPlusIcon } from "lucide-react";
import { useDeferredValue, useEffect, useMemo } from "react";
import { lazyModule, preload, useLazyModule } from "../shared/lazy-module";
import { rescanProgressView } from "./rescan-progress";
import type { FilesRescanProgress } from "./files-store";
import { useProjectStore } from "../shared/workspace";
import type { FileRow } from "./file-rows";
import { buildSearchIndex, filterFileRows, sortFileRows } from "./files-sort-filter";
import { useFilesStore } from "./files-store";
import { canonicalFilesSortColumn, useFilesViewStore } from "./files-view-store";
import { FilesToolbar, ScanFilesButton, useSyncNeededForEmptyView } from "./files-toolbar";
import { ProgressBlock } from "./progress-bar";
import { TooltipRegion, tooltipAttributes } from "../shared/ui/tooltip";

const filesTableModule = lazyModule(() => import("./files-table"));

/** The rows to show: filtered by the search text, then sorted by the chosen column. */
export function useVisibleFiles(rows: readonly FileRow[]): { visibleFiles: FileRow[] } {
  const filter = useDeferredValue(useFilesViewStore((s) => s.filter));
  const sortColumn = useFilesViewStore((s) => s.sortColumn);
  const sortDirection = useFilesViewStore((s) => s.sortDirection);
  const rawData = useFilesViewStore((s) => s.rawData);
  const root = useProjectStore((s) => s.root);
  const index = useMemo(() => buildSearchIndex(rows, root), [rows, root]);
  const visibleFiles = useMemo(() => {
    const filtered = filterFileRows(rows, filter, index);
    return sortFileRows(filtered, canonicalFilesSortColumn(sortColumn), sortDirection, root, rawData ? "raw" : "standard");
  }, [rows, filter, index, sortColumn, sortDirection, root, rawData]);
  return { visibleFiles };
}

export function ScanProgressCard({ progress }: { progress: FilesRescanProgress | null }) {
  const view = rescanProgressView(progress);
  return (
    <div className="w-full max-w-md rounded-xl border bg-card p-4 text-left" data-testid="scan-progress-card">
      <ProgressBlock
        name={view.label}
        label={view.label}
        count={view.count}
        detail={view.detail}
        percent={view.percent}
        path={progress?.current_path ?? null}
      />
    </div>
  );
}

interface EmptyStateProps {
  root: string | null;
  scanRunning: boolean;
  scanProgress: FilesRescanProgress | null;
  offerScan: boolean;
}

export function FilesEmptyState({ root, scanRunning, scanProgress, offerScan }: EmptyStateProps) {
  let heading = "No project open";
  if (root !== null) heading = scanRunning ? rescanProgressView(scanProgress).label : "No files";
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-4 p-8 text-center" data-testid="files-empty-state">
      <div className="flex size-11 items-center justify-center rounded-xl bg-muted text-muted-foreground">
        <FolderPlusIcon className="size-5" aria-hidden />
      </div>
      <div className="grid gap-1">
        <h2 className="text-base font-semibold">{heading}</h2>
        <p className="max-w-md text-sm text-muted-foreground">
          {root === null
            ? "Open a project folder to review its files."
            : "Put receiver log files in this project folder, then scan it. New files appear here excluded from the Dataset. Nested folders are preserved; hidden folders and Corvantiline.project are ignored."}
        </p>
      </div>
      {root !== null && scanRunning && <ScanProgressCard progress={scanProgress} />}
      {root !== null && !scanRunning && offerScan && <ScanFilesButton size="default" />}
    </div>
  );
}

export const APP_VERSION = __APP_VERSION__;
export const RELEASE_TIMESTAMP = __RELEASE_TIMESTAMP__;

export function FilesFooter() {
  return (
    <div data-testid="files-footer" className="flex shrink-0 justify-end px-3 py-1 text-xs text-muted-foreground tabular-nums">
      <span data-testid="footer-build-version" tabIndex={0} {...tooltipAttributes(`Release Timestamp ${RELEASE_TIMESTAMP}`)}>
        v{APP_VERSION}
      </span>
    </div>
  );
}

function FilesTableArea({ files }: { files: FileRow[] }) {
  const loaded = useLazyModule(filesTableModule);
  const { visibleFiles } = useVisibleFiles(files);
  useEffect(() => preload(filesTableModule), []);
  if (!loaded) {
    return <div className="flex flex-1 items-center justify-center text-sm text-muted-foreground">Loading files…</div>;
  }
  return <loaded.FilesTable rows={visibleFiles} />;
}

export function FilesTab() {
  const files = useFilesStore((s) => s.files);
  const root = useProjectStore((s) => s.root);
  const rescanRunning = useFilesStore((s) => s.rescanRunning);
  const rescanProgress = useFilesStore((s) => s.rescanProgress);
  const toolbarAboveEmpty = useSyncNeededForEmptyView();
  // One tooltip serves every element of the tab that names one (the table's cells among them).
  if (files.length > 0) {
    return (
      <TooltipRegion className="flex min-h-0 flex-1 flex-col">
        <FilesToolbar />
        <div className="flex min-h-0 flex-1 flex-col p-2 pb-0">
          <FilesTableArea files={files} />
        </div>
        <FilesFooter />
      </TooltipRegion>
    );
  }
  const empty = <FilesEmptyState root={root} scanRunning={rescanRunning} scanProgress={rescanProgress} offerScan={!toolbarAboveEmpty} />;
  return (
    <TooltipRegion className="flex min-h-0 flex-1 flex-col">
      {toolbarAboveEmpty && <FilesToolbar />}
      {empty}
    </TooltipRegion>
  );
}
