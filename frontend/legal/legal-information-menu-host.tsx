// The legal dialog as the header mounts it: no trigger button, no language chosen at first, opened
// from the "Legal Information…" item the page puts at the top of the native Help menu.
import { useEffect, useState } from "react";
import { isDesktopRuntime, loadPageBridge } from "../shared/backend";
import { lazyModule, useLazyModule } from "../shared/lazy-module";
import { installWhileMounted } from "./legal-menu";

const legalDialogModule = lazyModule(() => import("./legal-information-dialog"));

/** The item lives while the component is mounted. */
export function useLegalInformationMenuItem(action: () => void): void {
  useEffect(() => installWhileMounted(action, { desktop: isDesktopRuntime, loadBridge: loadPageBridge }), [action]);
}

export function LegalInformationMenuHost() {
  const [open, setOpen] = useState(false);
  const [openDialog] = useState(() => () => {
    legalDialogModule.load().then(
      () => setOpen(true),
      (error: unknown) => console.warn("Unable to load the legal information dialog.", error),
    );
  });
  useLegalInformationMenuItem(openDialog);
  const loaded = useLazyModule(legalDialogModule);
  if (!loaded) return null;
  return <loaded.LegalInformationDialog initialLocale={null} showTrigger={false} open={open} onOpenChange={setOpen} />;
}
