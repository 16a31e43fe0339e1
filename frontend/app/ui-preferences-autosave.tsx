import { useEffect, useMemo, useRef } from "react";
import { useShallow } from "zustand/react/shallow";
import { useFilesViewStore } from "../files/files-view-store";
import { useRecordsViewStore } from "../records/records-view-store";
import type { TabKey } from "./tab-store";
import { useThemeStore } from "../shared/theme";
import type { UiPreferences } from "./ui-preferences-schema";
import { buildUiPreferencesDocument, createAutosaveRound, saveUiPreferencesCoalesced } from "./ui-preferences";
import { useProjectStore } from "../shared/workspace";

/** The document of the persisted values; a new object only when one of them changes. */
export function useUiPreferencesDocument(preferredTab: TabKey | null): UiPreferences {
  const theme = useThemeStore((s) => s.theme);
  const projectRoot = useProjectStore((s) => s.root);
  const files = useFilesViewStore(
    useShallow((s) => ({
      fileColumnWidths: s.fileColumnWidths,
      autoSizeFilesColumns: s.autoSizeFilesColumns,
      filter: s.filter,
      sortColumn: s.sortColumn,
      sortDirection: s.sortDirection,
    })),
  );
  const records = useRecordsViewStore(
    useShallow((s) => ({
      workspaceLayout: s.workspaceLayout,
      perspective: s.perspective,
      metric: s.metric,
      eventLayerMode: s.eventLayerMode,
      transmitterIdScopeMode: s.transmitterIdScopeMode,
      transmitterIdScopeCriteria: s.transmitterIdScopeCriteria,
      overviewScale: s.overviewScale,
      densityPalette: s.densityPalette,
      pointModeBoundaryMicros: s.pointModeBoundaryMicros,
      heatmapScaleTopByMetric: s.heatmapScaleTopByMetric,
      rangeStartMicros: s.rangeStartMicros,
      rangeEndMicros: s.rangeEndMicros,
      diagnosticSerial: s.diagnosticSerial,
    })),
  );
  return useMemo(
    () => buildUiPreferencesDocument({ preferredTab, theme, files, records, projectRoot }),
    [preferredTab, theme, files, records, projectRoot],
  );
}

interface AutosaveProps {
  activeTab: TabKey | null;
  enabled: boolean;
  /** The stored preferences could not be read: do not write the defaults until the user changes something. */
  holdFirstSave?: boolean;
}

export function UiPreferencesAutosave({ activeTab, enabled, holdFirstSave = false }: AutosaveProps) {
  const document = useUiPreferencesDocument(activeTab);
  const heldDocument = useRef<UiPreferences | null>(null);
  const heldOnce = useRef(false);

  useEffect(() => {
    if (!enabled) return;
    if (holdFirstSave && !heldOnce.current) {
      heldOnce.current = true;
      heldDocument.current = document;
    }
    if (heldDocument.current === document) return;
    heldDocument.current = null;
    return createAutosaveRound(document, saveUiPreferencesCoalesced);
  }, [document, enabled, holdFirstSave]);

  return null;
}
