import { TableIcon } from "lucide-react";
import { TabPlaceholder } from "../app/tab-placeholder";

export function MetadataTab() {
  return <TabPlaceholder icon={TableIcon} title="Metadata Composer" text="Stations, animals and devices of the open project appear here." />;
}
