// Light, dark or system appearance: a `dark` class on the root element switches every token.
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

export function applyResolvedTheme(resolved: ResolvedTheme): void {
  if (typeof document === "undefined") return;
  document.documentElement.classList.toggle("dark", resolved === "dark");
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
    applyResolvedTheme(resolved);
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
  applyResolvedTheme(resolved);
  useThemeStore.setState({ resolved });
  darkQuery()?.addEventListener("change", (event) => {
    if (useThemeStore.getState().theme !== "system") return;
    const next: ResolvedTheme = event.matches ? "dark" : "light";
    applyResolvedTheme(next);
    useThemeStore.setState({ resolved: next });
  });
}
