// The frame's parts fetched on first need.
import { lazyModule } from "../shared/lazy-module";

export const projectSwitcherModule = lazyModule(() => import("./project-switcher"));
export const themeToggleModule = lazyModule(() => import("./theme-toggle"));
export const toasterModule = lazyModule(() => import("./toaster"));
export const recoveryDialogModule = lazyModule(() => import("./records-database-recovery-dialog"));
