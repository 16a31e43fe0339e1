// The project switcher of the header: recent projects, a new folder, and closing the project.
import { FolderPlusIcon, LogOutIcon } from "lucide-react";
import type { FormEvent } from "react";
import { useState } from "react";
import { useDirectoryPromptStore } from "../shared/directory-prompt";
import { folderPathProblem, parentFolderPath, projectFolderName } from "../shared/project-paths";
import {
  CurrentProjectText, SwitcherFrame, SwitcherTriggerContent, switcherTriggerClass, useSwitcherState,
} from "./project-switcher-label";
import { Button } from "../shared/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../shared/ui/dialog";
import {
  DropdownMenu, DropdownMenuContent, DropdownMenuGroup, DropdownMenuItem, DropdownMenuLabel,
  DropdownMenuSeparator, DropdownMenuTrigger,
} from "../shared/ui/dropdown-menu";
import { useProjectStore } from "../shared/workspace";

// The store records every failure for the banner; the menu has nothing more to do with it.
const ignore = () => {};

export function ProjectSwitcher({ initialOpen = false }: { initialOpen?: boolean }) {
  const { root, opening, busy, enabled } = useSwitcherState();
  const error = useProjectStore((s) => s.error);
  const recentProjects = useProjectStore((s) => s.recentProjects);
  const canPickDirectory = useProjectStore((s) => s.canPickDirectory);
  const [open, setOpen] = useState(initialOpen);
  const recent = recentProjects.filter((path) => path !== root);
  const heading = root !== null ? "Change project" : "Open project";

  return (
    <SwitcherFrame title={error ?? root ?? "No project folder is open"}>
      <CurrentProjectText root={root} />
      <DropdownMenu open={open} onOpenChange={setOpen}>
        <DropdownMenuTrigger data-slot="button" className={switcherTriggerClass} disabled={!enabled}>
          <SwitcherTriggerContent root={root} opening={opening} />
        </DropdownMenuTrigger>
        <DropdownMenuContent align="center" className="w-80 max-w-[calc(100vw-2rem)]">
          <DropdownMenuGroup>
            <DropdownMenuLabel>{heading}</DropdownMenuLabel>
            {recent.length === 0 ? (
              <DropdownMenuItem disabled>No recent projects</DropdownMenuItem>
            ) : (
              recent.map((path) => (
                <DropdownMenuItem
                  key={path}
                  disabled={busy}
                  onClick={() => useProjectStore.getState().open(path).catch(ignore)}
                  className="flex-col items-start gap-0.5"
                >
                  <bdi className="w-full truncate">{projectFolderName(path)}</bdi>
                  <bdi className="w-full truncate text-xs text-muted-foreground">{parentFolderPath(path) || path}</bdi>
                </DropdownMenuItem>
              ))
            )}
          </DropdownMenuGroup>
          <DropdownMenuSeparator />
          <DropdownMenuItem
            disabled={!canPickDirectory || busy}
            onClick={() => useProjectStore.getState().pickOpen().catch(ignore)}
          >
            <FolderPlusIcon />
            Choose new directory…
          </DropdownMenuItem>
          {root !== null && (
            <>
              <DropdownMenuSeparator />
              <DropdownMenuItem disabled={busy} onClick={() => useProjectStore.getState().close().catch(ignore)}>
                <LogOutIcon />
                Close project
              </DropdownMenuItem>
            </>
          )}
        </DropdownMenuContent>
      </DropdownMenu>
      <ProjectFolderPathDialog />
    </SwitcherFrame>
  );
}

/** Browser mode has no folder picker: the folder's path is typed instead. */
function ProjectFolderPathDialog() {
  const open = useDirectoryPromptStore((s) => s.open);
  const answer = useDirectoryPromptStore((s) => s.answer);
  const [path, setPath] = useState("");
  const problem = folderPathProblem(path);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (problem !== null) return;
    answer(path);
    setPath("");
  };
  return (
    <Dialog open={open} onOpenChange={(next) => !next && answer(null)}>
      <DialogContent data-testid="project-folder-dialog">
        <form onSubmit={submit} className="grid gap-4">
          <DialogHeader>
            <DialogTitle>Open project folder</DialogTitle>
            <DialogDescription>Enter the full path of the project folder on this computer.</DialogDescription>
          </DialogHeader>
          <label className="grid gap-1.5 text-sm">
            <span className="font-medium">Project folder path</span>
            <input
              autoFocus
              value={path}
              onChange={(event) => setPath(event.target.value)}
              spellCheck={false}
              aria-invalid={problem !== null}
              aria-describedby={problem !== null ? "project-folder-path-problem" : undefined}
              className="h-9 rounded-lg border border-input bg-background px-3 font-table-mono text-sm outline-none focus-visible:ring-3 focus-visible:ring-ring/50"
            />
            {problem !== null && (
              <span id="project-folder-path-problem" data-testid="project-folder-path-problem" className="text-destructive">
                {problem}
              </span>
            )}
          </label>
          <DialogFooter>
            <Button variant="outline" onClick={() => answer(null)}>
              Cancel
            </Button>
            <Button type="submit" disabled={path.trim() === "" || problem !== null}>
              Open
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
