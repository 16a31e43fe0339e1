// The File Manager's dialogs the frame shows whatever tab is open, fetched on first need.
import { lazyModule } from "../shared/lazy-module";

export const syncProgressDialogModule = lazyModule(() => import("./sync-progress-dialog"));
