import { CircleIcon, Loader2Icon } from "lucide-react";
import type { ReactNode } from "react";
import { useState } from "react";
import { useFilesStore } from "../files/files-store";
import { LegalInformationMenuHost } from "../legal/legal-information-menu-host";
import type { LazyModule } from "./lazy-module";
import { preload, projectSwitcherModule, themeToggleModule, useLazyModule } from "./lazy-module";
import {
  CurrentProjectText, SwitcherFrame, SwitcherTriggerContent, switcherTriggerClass, useSwitcherState,
} from "./project-switcher-label";
import { rescanProgressView } from "./rescan-progress";
import { Button } from "./ui/button";

/** Loads a header menu's module when its placeholder is pressed, then shows the menu open. */
// A press on the stand-in button asks for the menu at pointer-down already: when the module arrives
// between the press and its release, the stand-in is replaced and its click never comes.
function useRequestedMenu(module: LazyModule<unknown>) {
  const [requested, setRequested] = useState(false);
  const request = () => {
    setRequested(true);
    module.load().catch(() => setRequested(false));
  };
  return { requested, request };
}

function ProjectSwitcherSlot() {
  const loaded = useLazyModule(projectSwitcherModule);
  const { requested, request } = useRequestedMenu(projectSwitcherModule);
  const [initialOpen] = useState(() => loaded === undefined);
  const { root, opening, enabled } = useSwitcherState();
  if (loaded) return <loaded.ProjectSwitcher initialOpen={initialOpen && requested} />;
  return (
    <SwitcherFrame title={root ?? "No project folder is open"}>
      <CurrentProjectText root={root} />
      <button
        type="button"
        data-slot="button"
        className={switcherTriggerClass}
        disabled={!enabled}
        onPointerEnter={() => preload(projectSwitcherModule)}
        onFocus={() => preload(projectSwitcherModule)}
        onPointerDown={request}
        onClick={request}
      >
        <SwitcherTriggerContent root={root} opening={opening} />
      </button>
    </SwitcherFrame>
  );
}

function ThemeSlot() {
  const loaded = useLazyModule(themeToggleModule);
  const { requested, request } = useRequestedMenu(themeToggleModule);
  const [initialOpen] = useState(() => loaded === undefined);
  if (loaded) return <loaded.ThemeToggle initialOpen={initialOpen && requested} />;
  return (
    <Button
      variant="ghost"
      size="icon-sm"
      aria-label="Change theme"
      onPointerEnter={() => preload(themeToggleModule)}
      onFocus={() => preload(themeToggleModule)}
      onPointerDown={request}
      onClick={request}
    >
      <CircleIcon className="size-3.5" />
    </Button>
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
