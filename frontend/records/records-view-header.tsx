import { memo } from "react";
import { ChartColumnIcon, MapIcon } from "lucide-react";
import { ToggleGroup, ToggleGroupItem } from "../shared/ui/toggle-group";
import type { Metric, Perspective } from "./records-view-store";
import type { RenderMode, ViewMode } from "./records-tab-model";
import { viewHeaderTitle } from "./records-tab-model";

export interface RecordsViewHeaderProps {
  viewMode: ViewMode;
  renderMode: RenderMode;
  perspective: Perspective;
  metric: Metric;
  onViewModeChange: (mode: ViewMode) => void;
  /** The user points at or focuses the map button: its module may start loading. */
  onMapIntent: () => void;
}

export const RecordsViewHeader = memo(function RecordsViewHeader(props: RecordsViewHeaderProps) {
  const title = viewHeaderTitle(props.viewMode, props.renderMode, props.perspective, props.metric);
  return (
    <div className="flex h-10 shrink-0 items-center justify-between gap-3 border-b px-3">
      <h2 className="truncate text-sm font-semibold" title={title} data-testid="records-view-title">
        {title}
      </h2>
      <ToggleGroup
        variant="outline"
        size="sm"
        spacing={0}
        aria-label="Data Explorer view"
        value={[props.viewMode]}
        onValueChange={(value) => {
          const next = value[0];
          if (next === "charts" || next === "map") props.onViewModeChange(next);
        }}
      >
        <ToggleGroupItem value="charts" aria-label="Show charts">
          <ChartColumnIcon aria-hidden />
          Charts
        </ToggleGroupItem>
        <ToggleGroupItem value="map" aria-label="Show map" onPointerEnter={props.onMapIntent} onFocus={props.onMapIntent}>
          <MapIcon aria-hidden />
          Map
        </ToggleGroupItem>
      </ToggleGroup>
    </div>
  );
});
