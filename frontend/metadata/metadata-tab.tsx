// The Metadata Composer: the open project's stations, animals and devices in three sheets, saved on
// its own. This component follows the project, loads the document, guards project changes and shows
// the empty, loading and failure states; the work view lays out the sheets.
import { useEffect } from "react";
import { Button } from "../app/ui/button";
import { addProjectChangeGuard } from "../app/project-change-guards";
import { useProjectStore } from "../app/workspace";
import { useMetadataDocumentQuery } from "./metadata-api";
import { failureText } from "./metadata-draft-store";
import { useMetadataDraftStore, useMetadataViewStore } from "./metadata-tab-store";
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

/** Unsaved edits are saved before the project changes; a failed save asks before discarding them. */
async function settleBeforeProjectChange(): Promise<boolean> {
  const outcome = await useMetadataDraftStore.getState().flushBeforeProjectChange();
  if (outcome.saved) return true;
  return window.confirm(`The metadata edits of this project were not saved (${outcome.message}).\n\nSwitch the project anyway and discard them?`);
}

function useProjectFollowing(root: string | null) {
  useEffect(() => {
    useMetadataDraftStore.getState().setProjectRoot(root);
    useMetadataViewStore.setState({ mergeRequest: null, focusRequest: null });
  }, [root]);
  useEffect(() => addProjectChangeGuard(settleBeforeProjectChange), []);
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === "s") {
        event.preventDefault();
        useMetadataDraftStore.getState().saveMetadataNow();
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);
}

export function MetadataTab() {
  const root = useProjectStore((s) => s.root);
  useProjectFollowing(root);
  const query = useMetadataDocumentQuery(root !== null, root);
  const hasDraft = useMetadataDraftStore((s) => s.draft !== null);
  const storeRoot = useMetadataDraftStore((s) => s.root);
  const resetting = useMetadataDraftStore((s) => s.resetting);
  const saveError = useMetadataDraftStore((s) => (s.saveState === "error" ? s.saveError : null));

  useEffect(() => {
    if (query.data && storeRoot === root) useMetadataDraftStore.getState().receiveDocument(query.data, root);
  }, [query.data, root, storeRoot]);

  if (root === null) return <MetadataEmptyState title="No project open" text="Open a project folder to enter metadata." />;
  if (!hasDraft && query.isError) {
    return (
      <MetadataEmptyState
        title="Metadata query failed"
        text={saveError ? `${failureText(query.error)} Reset failed: ${saveError}` : failureText(query.error)}
        action={
          <Button variant="outline" disabled={resetting} onClick={() => void useMetadataDraftStore.getState().resetMetadataFile()}>
            {resetting ? "Resetting metadata..." : "Reset metadata file"}
          </Button>
        }
      />
    );
  }
  if (!hasDraft) return <MetadataEmptyState title="Reading metadata..." />;
  return <MetadataWorkView root={root} />;
}
