import { ChartColumnIcon } from "lucide-react";
import { TabPlaceholder } from "../app/tab-placeholder";

export function RecordsTab() {
  return <TabPlaceholder icon={ChartColumnIcon} title="Data Explorer" text="Detections of the open Dataset appear here." />;
}
