// The Metadata Composer: the open project's stations, animals and devices in three sheets, saved on
// its own. This component loads the document, takes Ctrl+S and shows the empty, loading and failure
// states; the work view lays out the sheets. The draft follows the project in metadata-tab-store.
import { useEffect } from "react";
import { showErrorToast } from "../shared/toasts";
import { Button } from "../shared/ui/button";
import { useProjectStore } from "../shared/workspace";
import { useMetadataDocumentQuery } from "./metadata-api";
import { failureText } from "./metadata-draft-store";
import { commitOpenCellEditors } from "./metadata-grid";
import { useMetadataDraftStore } from "./metadata-tab-store";
import { MetadataWorkView } from "./metadata-work-view";

export function MetadataEmptyState({ title, text, action }: { title: string; text?: string; action?: React.ReactNode }) {
  return (
    <div className="flex flex-1 items-center justify-center p-8" data-testid="metadata-empty-state">
      <div className="grid max-w-md gap-2 text-center">
        <h2 className="text-base font-semibold">{title}</h2>
        {text && <p className="text-sm break-words text-muted-foreground">{text}</p>}
        {action && <div className="mt-2 flex justify-center">{action}</div>}
      </div>
    </div>
  );
}

/**
 * Ctrl+S or Cmd+S saves at once while the tab is shown, from anywhere in the window: the key is taken on
 * its way down, before a cell editor or a dialog can stop it; an open cell editor's text is committed
 * first, and the browser's own save never runs.
 */
function useSaveShortcut() {
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "s") {
        event.preventDefault();
        commitOpenCellEditors();
        useMetadataDraftStore.getState().saveMetadataNow();
      }
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, []);
}

/** The reset offered by the failure view; a failed reset is told in a toast, the view keeps the read's failure. */
async function resetMetadataFile() {
  const failure = await useMetadataDraftStore.getState().resetMetadataFile();
  if (failure !== null) showErrorToast(`Reset failed: ${failure}`);
}

export function MetadataTab() {
  const root = useProjectStore((s) => s.root);
  useSaveShortcut();
  const query = useMetadataDocumentQuery(root !== null, root);
  const hasDraft = useMetadataDraftStore((s) => s.draft !== null);
  const storeRoot = useMetadataDraftStore((s) => s.root);
  const resetting = useMetadataDraftStore((s) => s.resetting);

  useEffect(() => {
    if (query.data && storeRoot === root) useMetadataDraftStore.getState().receiveDocument(query.data, root);
  }, [query.data, root, storeRoot]);

  if (root === null) return <MetadataEmptyState title="No project open" text="Open a project folder to enter metadata." />;
  if (!hasDraft && query.isError) {
    return (
      <MetadataEmptyState
        title="Metadata query failed"
        text={failureText(query.error)}
        action={
          <Button variant="outline" disabled={resetting} onClick={() => void resetMetadataFile()}>
            {resetting ? "Resetting metadata..." : "Reset metadata file"}
          </Button>
        }
      />
    );
  }
  if (!hasDraft) return <MetadataEmptyState title="Reading metadata..." />;
  return <MetadataWorkView root={root} />;
}
