import { MonitorIcon, MoonIcon, SunIcon } from "lucide-react";
import { useState } from "react";
import type { ThemeSetting } from "../shared/theme";
import { useThemeStore } from "../shared/theme";
import { ThemeIcon } from "./theme-icon";
import { buttonClassName } from "../shared/ui/button";
import { DropdownMenu, DropdownMenuContent, DropdownMenuRadioGroup, DropdownMenuRadioItem, DropdownMenuTrigger } from "../shared/ui/dropdown-menu";

const CHOICES: { value: ThemeSetting; label: string; Icon: typeof SunIcon }[] = [
  { value: "light", label: "Light", Icon: SunIcon },
  { value: "dark", label: "Dark", Icon: MoonIcon },
  { value: "system", label: "System", Icon: MonitorIcon },
];

export function ThemeToggle({ initialOpen = false }: { initialOpen?: boolean }) {
  const theme = useThemeStore((s) => s.theme);
  const setTheme = useThemeStore((s) => s.setTheme);
  const [open, setOpen] = useState(initialOpen);
  return (
    <DropdownMenu open={open} onOpenChange={setOpen}>
      <DropdownMenuTrigger data-slot="button" aria-label="Change theme" className={buttonClassName("ghost", "icon-sm")}>
        <ThemeIcon />
      </DropdownMenuTrigger>
      <DropdownMenuContent align="end" className="min-w-36">
        <DropdownMenuRadioGroup
          value={theme}
          onValueChange={(value: ThemeSetting) => {
            setTheme(value);
            setOpen(false);
          }}
        >
          {CHOICES.map(({ value, label, Icon }) => (
            <DropdownMenuRadioItem key={value} value={value}>
              <Icon />
              {label}
            </DropdownMenuRadioItem>
          ))}
        </DropdownMenuRadioGroup>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
