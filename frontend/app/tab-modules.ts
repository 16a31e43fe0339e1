import type { ComponentType } from "react";
import type { LazyModule } from "../shared/lazy-module";
import { lazyModule } from "../shared/lazy-module";
import type { TabKey } from "./tab-store";

export const TAB_MODULES: Record<TabKey, LazyModule<ComponentType>> = {
  files: lazyModule(() => import("../files/files-tab").then((m) => m.FilesTab)),
  metadata: lazyModule(() => import("../metadata/metadata-tab").then((m) => m.MetadataTab)),
  records: lazyModule(() => import("../records/records-tab").then((m) => m.RecordsTab)),
};
