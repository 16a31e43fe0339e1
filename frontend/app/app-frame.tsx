// The application frame: header with the tab list, the project error banner and the active tab;
// the start-up sequence, the preferences autosave and the on-demand dialogs and toast host.
import { useEffect, useState } from "react";
import { syncProgressDialogModule } from "../files/files-dialogs";
import { useFilesStore } from "../files/files-store";
import { MediaCampaignBootstrap } from "./media-campaign/media-campaign-bootstrap";
import { AccessTokenBanner } from "./access-token-banner";
import { AppHeader } from "./app-header";
import { AppTabArea, AppTabList } from "./app-tabs";
import { recoveryDialogModule, toasterModule } from "./frame-modules";
import { useLazyModule } from "../shared/lazy-module";
import { ProjectOpenErrorBanner } from "./project-open-error-banner";
import { runStartupSequence } from "./startup";
import { frameStartupDependencies, preferencesLoadFailed } from "./startup-wiring";
import { useTabStore } from "./tab-store";
import { UiPreferencesAutosave } from "./ui-preferences-autosave";
import { useProjectStore } from "../shared/workspace";

function useDeferredToaster(): boolean {
  const [mounted, setMounted] = useState(false);
  useEffect(() => {
    const show = () => {
      toasterModule.load().then(() => setMounted(true), () => {});
    };
    if (typeof window.requestIdleCallback === "function") {
      const handle = window.requestIdleCallback(show, { timeout: 2000 });
      return () => window.cancelIdleCallback(handle);
    }
    const timer = window.setTimeout(show, 500);
    return () => window.clearTimeout(timer);
  }, []);
  return mounted;
}

function RecoveryDialogHost() {
  const pending = useProjectStore((s) => s.pendingRecordsRecovery !== null);
  const loaded = useLazyModule(recoveryDialogModule);
  useEffect(() => {
    if (pending) void recoveryDialogModule.load();
  }, [pending]);
  return loaded && pending ? <loaded.RecordsDatabaseRecoveryDialog /> : null;
}

function SyncProgressDialogHost() {
  const running = useFilesStore((s) => s.syncRunning);
  const loaded = useLazyModule(syncProgressDialogModule);
  useEffect(() => {
    if (running) void syncProgressDialogModule.load();
  }, [running]);
  return loaded && running ? <loaded.SyncProgressDialog /> : null;
}

export function AppFrame() {
  const [startupFinished, setStartupFinished] = useState(false);
  const preferredTab = useTabStore((s) => s.preferredTab);
  const toaster = useDeferredToaster();
  const Toaster = useLazyModule(toasterModule)?.Toaster;

  useEffect(() => {
    let mounted = true;
    runStartupSequence(frameStartupDependencies)
      .catch((error: unknown) => console.warn("Application startup failed", error))
      .finally(() => {
        if (mounted) setStartupFinished(true);
      });
    return () => {
      mounted = false;
    };
  }, []);

  return (
    <>
      <div className="flex h-full flex-col overflow-hidden bg-background text-foreground">
        <AppHeader left={<AppTabList />} />
        <AccessTokenBanner />
        <ProjectOpenErrorBanner />
        <main className="flex min-h-0 flex-1 flex-col">
          <AppTabArea />
        </main>
      </div>
      <UiPreferencesAutosave activeTab={preferredTab} enabled={startupFinished} holdFirstSave={preferencesLoadFailed()} />
      <MediaCampaignBootstrap enabled={startupFinished} />
      <RecoveryDialogHost />
      <SyncProgressDialogHost />
      {toaster && Toaster && <Toaster />}
    </>
  );
}
