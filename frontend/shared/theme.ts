// Light, dark or system appearance: a `dark` class and the color-scheme of the root element.
import { create } from "zustand";

export type ThemeSetting = "light" | "dark" | "system";
export type ResolvedTheme = "light" | "dark";

const DARK_QUERY = "(prefers-color-scheme: dark)";

function darkQuery(): MediaQueryList | null {
  return typeof window !== "undefined" && typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null;
}

export function resolveTheme(setting: ThemeSetting): ResolvedTheme {
  if (setting !== "system") return setting;
  return darkQuery()?.matches ? "dark" : "light";
}

/**
 * The root's class switches every token; its color-scheme tells the browser how to draw its own parts
 * (scrollbars, form controls): the chosen theme, or both when the system decides. The window's shell
 * reads the same color-scheme to pick GTK's light or dark variant.
 */
export function applyTheme(setting: ThemeSetting, resolved: ResolvedTheme): void {
  if (typeof document === "undefined") return;
  const root = document.documentElement;
  root.classList.toggle("dark", resolved === "dark");
  root.style.colorScheme = setting === "system" ? "light dark" : resolved;
}

interface ThemeState {
  theme: ThemeSetting;
  resolved: ResolvedTheme;
  setTheme: (theme: ThemeSetting) => void;
}

export const useThemeStore = create<ThemeState>()((set) => ({
  theme: "system",
  resolved: resolveTheme("system"),
  setTheme: (theme) => {
    const resolved = resolveTheme(theme);
    applyTheme(theme, resolved);
    set({ theme, resolved });
  },
}));

let initialized = false;

/** Applies the current setting and follows the system scheme while the setting is `system`. */
export function initializeTheme(): void {
  if (initialized || typeof window === "undefined") return;
  initialized = true;
  const { theme } = useThemeStore.getState();
  const resolved = resolveTheme(theme);
  applyTheme(theme, resolved);
  useThemeStore.setState({ resolved });
  darkQuery()?.addEventListener("change", (event) => {
    if (useThemeStore.getState().theme !== "system") return;
    const next: ResolvedTheme = event.matches ? "dark" : "light";
    applyTheme("system", next);
    useThemeStore.setState({ resolved: next });
  });
}
