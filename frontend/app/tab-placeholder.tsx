import type { LucideIcon } from "lucide-react";
import { projectFolderName } from "../shared/project-paths";
import { useProjectStore } from "../shared/workspace";

/** What a tab shows until its own view exists: the project it would show, or that none is open. */
export function TabPlaceholder({ icon: Icon, title, text }: { icon: LucideIcon; title: string; text: string }) {
  const root = useProjectStore((s) => s.root);
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-3 p-8 text-center">
      <div className="flex size-11 items-center justify-center rounded-xl bg-muted text-muted-foreground">
        <Icon className="size-5" aria-hidden />
      </div>
      <div className="grid gap-1">
        <h2 className="text-base font-semibold">{root === null ? "No project open" : title}</h2>
        <p className="max-w-md text-sm text-muted-foreground">
          {root === null ? "Open a project folder from the header to begin." : text}
        </p>
        {root !== null && <p className="text-xs text-muted-foreground">Project: <bdi>{projectFolderName(root)}</bdi></p>}
      </div>
    </div>
  );
}
