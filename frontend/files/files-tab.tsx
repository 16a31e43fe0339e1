import { FolderOpenIcon } from "lucide-react";
import { TabPlaceholder } from "../app/tab-placeholder";

export function FilesTab() {
  return <TabPlaceholder icon={FolderOpenIcon} title="File Manager" text="Receiver log files of the open project appear here." />;
}
