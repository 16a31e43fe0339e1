import { Loader2Icon } from "lucide-react";
import type { ReactNode } from "react";
import { useFilesStore } from "../files/files-store";
import { LegalInformationMenuHost } from "../legal/legal-information-menu-host";
import { projectSwitcherModule, themeToggleModule } from "./frame-modules";
import { LazyMenuSlot } from "./lazy-menu-slot";
import {
  CurrentProjectText, SwitcherFrame, SwitcherTriggerContent, switcherTriggerClass, useSwitcherState,
} from "./project-switcher-label";
import { rescanProgressView } from "../files/rescan-progress";
import { ThemeIcon } from "./theme-icon";
import { Button } from "../shared/ui/button";

function ProjectSwitcherSlot() {
  const { root, opening, enabled } = useSwitcherState();
  return (
    <LazyMenuSlot
      module={projectSwitcherModule}
      menu={(loaded, initialOpen) => <loaded.ProjectSwitcher initialOpen={initialOpen} />}
      standIn={(handlers) => (
        <SwitcherFrame title={root ?? "No project folder is open"}>
          <CurrentProjectText root={root} />
          <button type="button" data-slot="button" className={switcherTriggerClass} disabled={!enabled} {...handlers}>
            <SwitcherTriggerContent root={root} opening={opening} />
          </button>
        </SwitcherFrame>
      )}
    />
  );
}

function ThemeSlot() {
  return (
    <LazyMenuSlot
      module={themeToggleModule}
      menu={(loaded, initialOpen) => <loaded.ThemeToggle initialOpen={initialOpen} />}
      // The stand-in shows the same icon as the menu it stands for, so the button does not change
      // when the menu's module arrives.
      standIn={(handlers) => (
        <Button variant="ghost" size="icon-sm" aria-label="Change theme" {...handlers}>
          <ThemeIcon />
        </Button>
      )}
    />
  );
}

function ScanStatus() {
  const running = useFilesStore((s) => s.rescanRunning);
  const progress = useFilesStore((s) => s.rescanProgress);
  if (!running) return null;
  const view = rescanProgressView(progress);
  return (
    <div className="flex min-w-0 items-center gap-1.5 text-xs">
      <Loader2Icon className="size-3.5 shrink-0 animate-spin text-muted-foreground" aria-hidden />
      <span data-testid="header-database-state" className="truncate text-muted-foreground">
        {view.compactLabel}
      </span>
      <span role="status" aria-live="polite" aria-atomic="true" className="sr-only">
        Scan status: {view.label}.
      </span>
    </div>
  );
}

export function AppHeader({ left }: { left: ReactNode }) {
  return (
    <header
      data-testid="app-header"
      className="grid h-12 shrink-0 grid-cols-[minmax(max-content,1fr)_minmax(0,auto)_minmax(max-content,1fr)] items-center gap-4 border-b bg-card px-4"
    >
      <div className="flex items-center">{left}</div>
      <div className="flex min-w-0 items-center justify-center">
        <ProjectSwitcherSlot />
      </div>
      <div className="flex min-w-0 items-center justify-end gap-3">
        <ScanStatus />
        <ThemeSlot />
      </div>
      <LegalInformationMenuHost />
    </header>
  );
}
