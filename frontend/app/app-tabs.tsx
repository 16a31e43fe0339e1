import type { KeyboardEvent } from "react";
import { useEffect, useRef, useState } from "react";
import { cn } from "../shared/ui/cn";
import { preload, useLazyModule } from "../shared/lazy-module";
import { TabErrorBoundary, TabErrorPanel } from "./tab-error-boundary";
import { TAB_MODULES } from "./tab-modules";
import type { TabKey } from "./tab-store";
import { TABS, useTabStore } from "./tab-store";

/** The tab a navigation key selects, wrapping around; null for other keys. */
export function tabForKey(current: TabKey, key: string): TabKey | null {
  const index = TABS.findIndex((tab) => tab.key === current);
  switch (key) {
    case "ArrowLeft":
      return TABS[(index - 1 + TABS.length) % TABS.length].key;
    case "ArrowRight":
      return TABS[(index + 1) % TABS.length].key;
    case "Home":
      return TABS[0].key;
    case "End":
      return TABS[TABS.length - 1].key;
    default:
      return null;
  }
}

export function AppTabList() {
  const activeTab = useTabStore((s) => s.activeTab);
  const setActiveTab = useTabStore((s) => s.setActiveTab);
  const buttons = useRef(new Map<TabKey, HTMLButtonElement>());

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>, key: TabKey) => {
    const next = tabForKey(key, event.key);
    if (!next) return;
    event.preventDefault();
    setActiveTab(next);
    buttons.current.get(next)?.focus();
  };

  return (
    <div
      role="tablist"
      aria-label="Application sections"
      className="inline-flex h-9 items-center gap-0.5 rounded-lg bg-muted p-0.75 text-muted-foreground"
    >
      {TABS.map((tab) => {
        const active = tab.key === activeTab;
        return (
          <button
            key={tab.key}
            ref={(element) => {
              if (element) buttons.current.set(tab.key, element);
              else buttons.current.delete(tab.key);
            }}
            type="button"
            role="tab"
            id={`${tab.key}-tab`}
            aria-controls={`${tab.key}-panel`}
            aria-selected={active}
            data-active={active ? "" : undefined}
            tabIndex={active ? 0 : -1}
            onPointerEnter={() => preload(TAB_MODULES[tab.key])}
            onFocus={() => preload(TAB_MODULES[tab.key])}
            onClick={() => setActiveTab(tab.key)}
            onKeyDown={(event) => onKeyDown(event, tab.key)}
            className={cn(
              "inline-flex h-full items-center rounded-md px-3 text-sm font-medium whitespace-nowrap transition-colors outline-none",
              "hover:text-foreground focus-visible:ring-3 focus-visible:ring-ring/50",
              "data-active:bg-background data-active:text-foreground data-active:shadow-sm dark:data-active:ring-1 dark:data-active:ring-border",
            )}
          >
            {tab.label}
          </button>
        );
      })}
    </div>
  );
}

function AppTabPanel({ tabKey, label }: { tabKey: TabKey; label: string }) {
  const Tab = useLazyModule(TAB_MODULES[tabKey]);
  const [loadError, setLoadError] = useState<{ error: unknown } | null>(null);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let current = true;
    TAB_MODULES[tabKey].load().catch((error: unknown) => {
      if (current) setLoadError({ error });
    });
    return () => {
      current = false;
    };
  }, [tabKey, attempt]);
  const retryLoad = () => {
    setLoadError(null);
    setAttempt((n) => n + 1);
  };
  return (
    <section
      id={`${tabKey}-panel`}
      role="tabpanel"
      aria-labelledby={`${tabKey}-tab`}
      className="flex min-h-0 flex-1 flex-col"
    >
      {Tab ? (
        <TabErrorBoundary label={label}>
          <Tab />
        </TabErrorBoundary>
      ) : loadError ? (
        <TabErrorPanel label={label} error={loadError.error} onRetry={retryLoad} />
      ) : (
        <div className="flex flex-1 items-center justify-center text-sm text-muted-foreground">Loading {label}...</div>
      )}
    </section>
  );
}

export function AppTabArea() {
  const activeTab = useTabStore((s) => s.activeTab);
  const tab = TABS.find((entry) => entry.key === activeTab) ?? TABS[0];
  return <AppTabPanel key={tab.key} tabKey={tab.key} label={tab.label} />;
}
