// The closed state shared by the project switcher and its light placeholder in the header.
import { ChevronDownIcon, Loader2Icon } from "lucide-react";
import type { ComponentProps, ReactNode } from "react";
import { useFilesStore } from "../files/files-store";
import { projectFolderName } from "../shared/project-paths";
import { buttonClassName } from "../shared/ui/button";
import { useProjectStore } from "../shared/workspace";

export function useSwitcherState() {
  const root = useProjectStore((s) => s.root);
  const opening = useProjectStore((s) => s.opening);
  const canPickDirectory = useProjectStore((s) => s.canPickDirectory);
  const recentCount = useProjectStore((s) => s.recentProjects.length);
  const databaseBusy = useFilesStore((s) => s.databaseBusy);
  const busy = opening || databaseBusy;
  const enabled = !busy && (canPickDirectory || recentCount > 0 || root !== null);
  return { root, opening, busy, enabled };
}

export function CurrentProjectText({ root }: { root: string | null }) {
  return (
    <span className="min-w-0 truncate text-sm">
      {root === null ? (
        <span className="text-muted-foreground">No current project</span>
      ) : (
        <>
          <span className="text-muted-foreground">Current project: </span>
          <bdi className="font-medium">{projectFolderName(root)}</bdi>
        </>
      )}
    </span>
  );
}

export function SwitcherFrame({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div data-testid="project-switcher" title={title} className="flex max-w-[32rem] min-w-0 items-center gap-3">
      {children}
    </div>
  );
}

export const switcherTriggerClass = buttonClassName("outline", "sm", "shrink-0");

export function SwitcherTriggerContent({ root, opening }: { root: string | null; opening: boolean }) {
  return (
    <>
      {opening && <Loader2Icon data-icon="inline-start" className="animate-spin" />}
      {root !== null ? "Change project" : "Open project"}
      <ChevronDownIcon data-icon="inline-end" className="text-muted-foreground" />
    </>
  );
}

export type SwitcherButtonProps = ComponentProps<"button">;
