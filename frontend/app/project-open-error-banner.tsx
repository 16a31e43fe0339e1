import { CircleAlertIcon, XIcon } from "lucide-react";
import { AlertBanner } from "../shared/ui/alert-banner";
import { projectFolderName, stripExtendedPathPrefix } from "../shared/project-paths";
import type { StatusAfterFailure } from "../shared/project-store";
import { withIsolatedName } from "../shared/isolated-text";
import { Button } from "../shared/ui/button";
import { useProjectStore } from "../shared/workspace";

export function describeProjectOpenFailure(failedPath: string | null, state: StatusAfterFailure): string {
  if (failedPath === null) return "Project close did not finish cleanly";
  return state === "closed" ? "Project could not be opened" : "Project open did not finish cleanly";
}

export function projectFailureResult(state: StatusAfterFailure, root: string | null): string {
  const shown = root === null ? null : stripExtendedPathPrefix(root);
  switch (state) {
    case "closed":
      return "No project is currently open.";
    case "open":
      return shown === null
        ? "A project remains open; refresh its status before continuing."
        : `The current project remains open at ${shown}; some workspace data may be stale.`;
    case "unknown":
      return shown === null
        ? "Current project status could not be confirmed."
        : `The project may still be open at ${shown}; current status could not be confirmed.`;
  }
}

export function ProjectOpenErrorBanner() {
  const error = useProjectStore((s) => s.error);
  const root = useProjectStore((s) => s.root);
  const failedPath = useProjectStore((s) => s.failedOpenProjectPath);
  const statusAfterFailure = useProjectStore((s) => s.statusAfterFailure);
  const clearError = useProjectStore((s) => s.clearError);
  if (error === null) return null;
  const state = statusAfterFailure ?? (root === null ? "closed" : "open");
  const shownPath = failedPath === null ? null : stripExtendedPathPrefix(failedPath);
  return (
    <AlertBanner testId="project-open-error" icon={CircleAlertIcon}>
      <div className="grid min-w-0 flex-1 gap-0.5 break-all">
        <p className="font-semibold text-destructive">{describeProjectOpenFailure(failedPath, state)}</p>
        {shownPath !== null && (
          <p>
            Project: <bdi>{projectFolderName(shownPath)}</bdi> <span className="text-muted-foreground">/</span> Path:{" "}
            <bdi>{shownPath}</bdi>
          </p>
        )}
        <p>Result: {withIsolatedName(projectFailureResult(state, root), root === null ? null : stripExtendedPathPrefix(root))}</p>
        <p>Backend error details: {error}</p>
      </div>
      <Button variant="ghost" size="icon-xs" aria-label="Dismiss project open error" onClick={clearError}>
        <XIcon />
      </Button>
    </AlertBanner>
  );
}
