import { afterEach, describe, expect, it, vi } from "vitest";

/** A window whose colour-scheme query can be switched, with a root element's class list. */
function fakePage(dark: boolean) {
  const listeners: ((event: { matches: boolean }) => void)[] = [];
  const query = {
    matches: dark,
    addEventListener: (_type: string, listener: (event: { matches: boolean }) => void) => listeners.push(listener),
  };
  const classes = new Set<string>();
  const style = { colorScheme: "" };
  vi.stubGlobal("window", { matchMedia: () => query });
  vi.stubGlobal("document", {
    documentElement: { classList: { toggle: (name: string, on: boolean) => (on ? classes.add(name) : classes.delete(name)) }, style },
  });
  const setSystemDark = (next: boolean) => {
    query.matches = next;
    listeners.forEach((listener) => listener({ matches: next }));
  };
  return { classes, style, listeners, setSystemDark };
}

async function freshTheme() {
  vi.resetModules();
  return import("./theme");
}

afterEach(() => vi.unstubAllGlobals());

describe("theme", () => {
  it("system follows the scheme without changing the setting; light ignores it", async () => {
    const page = fakePage(false);
    const { initializeTheme, useThemeStore } = await freshTheme();
    initializeTheme();
    page.setSystemDark(true);
    expect(useThemeStore.getState()).toMatchObject({ theme: "system", resolved: "dark" });
    expect(page.classes.has("dark")).toBe(true);
    expect(page.style.colorScheme).toBe("light dark");
    useThemeStore.getState().setTheme("light");
    page.setSystemDark(false);
    page.setSystemDark(true);
    expect(useThemeStore.getState()).toMatchObject({ theme: "light", resolved: "light" });
    expect(page.classes.has("dark")).toBe(false);
    expect(page.style.colorScheme).toBe("light");
    useThemeStore.getState().setTheme("dark");
    expect(page.style.colorScheme).toBe("dark");
  });

  it("choosing System while the system is dark resolves to dark at once", async () => {
    const page = fakePage(true);
    const { useThemeStore } = await freshTheme();
    useThemeStore.getState().setTheme("light");
    useThemeStore.getState().setTheme("system");
    expect(useThemeStore.getState().resolved).toBe("dark");
    expect(page.classes.has("dark")).toBe(true);
  });

  it("a second initialisation registers no second listener", async () => {
    const page = fakePage(false);
    const { initializeTheme } = await freshTheme();
    initializeTheme();
    initializeTheme();
    expect(page.listeners).toHaveLength(1);
  });
});
