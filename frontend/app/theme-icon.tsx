import { MoonIcon, SunIcon } from "lucide-react";
import { useThemeStore } from "../shared/theme";

/** The icon of the theme button: the moon in dark appearance, else the sun. */
export function ThemeIcon() {
  const resolved = useThemeStore((s) => s.resolved);
  return resolved === "dark" ? <MoonIcon /> : <SunIcon />;
}
