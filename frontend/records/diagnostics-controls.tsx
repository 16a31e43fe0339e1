import { memo } from "react";
// The receiver and the two series of the diagnostics chart, in the sidebar's Diagnostics tab.
import { Checkbox } from "../shared/ui/checkbox";
import { SimpleSelect } from "../shared/ui/select";
import type { DiagnosticQuantity } from "./diagnostics-model";
import { DIAGNOSTICS_COLORS, receiverOptions } from "./diagnostics-model";
import { ControlRow, FieldLegend, FieldSet } from "./form-fields";

export const NO_RIGHT_QUANTITY = "__none__";

export interface DiagnosticsControlsProps {
  serial: string | null;
  serials: readonly string[];
  quantities: readonly DiagnosticQuantity[];
  leftKey: string | null;
  rightKey: string | null;
  showLeftRange: boolean;
  showRightRange: boolean;
  onSerialChange: (serial: string) => void;
  onLeftKeyChange: (key: string) => void;
  /** null: the user chose no right quantity. */
  onRightKeyChange: (key: string | null) => void;
  onShowLeftRangeChange: (show: boolean) => void;
  onShowRightRangeChange: (show: boolean) => void;
}

const Dot = ({ color }: { color: string }) => <span aria-hidden className="size-2 shrink-0 rounded-full" style={{ background: color }} />;

export const DiagnosticsControls = memo(function DiagnosticsControls(props: DiagnosticsControlsProps) {
  const { quantities, leftKey, rightKey } = props;
  const options = receiverOptions(props.serials, props.serial);
  const labelOf = (key: string | null) => quantities.find((q) => q.key === key)?.label ?? "None";
  const receiverDescription =
    "Selects the receiver used for diagnostic records. " +
    (props.serial !== null ? `Current: ${props.serial}. ` : "") +
    "Click a receiver label in the detection matrix to select it, or drag through labels to scrub. Press Escape while dragging to cancel.";
  return (
    <div className="grid gap-3">
      <ControlRow id="diagnostics-chart-receiver" label="Receiver" description={receiverDescription}>
        <SimpleSelect
          id="diagnostics-chart-receiver"
          aria-label="Diagnostic receiver"
          className="font-table-mono"
          itemClassName="font-table-mono"
          value={props.serial}
          options={options.map((serial) => ({ value: serial, label: serial }))}
          onValueChange={props.onSerialChange}
          placeholder={options.length === 0 ? "No receivers" : "Select receiver"}
          disabled={options.length === 0}
        />
      </ControlRow>
      <FieldSet>
        <FieldLegend>Series</FieldLegend>
        {quantities.length === 0 ? (
          <p className="text-xs text-muted-foreground">No diagnostic series available.</p>
        ) : (
          <>
            <ControlRow
              id="diagnostics-chart-left-axis"
              label="Left axis"
              description={`Selects the diagnostic quantity plotted against the left axis. Current: ${labelOf(leftKey)}.`}
            >
              <SimpleSelect
                id="diagnostics-chart-left-axis"
                value={leftKey}
                leading={<Dot color={DIAGNOSTICS_COLORS.left} />}
                options={quantities.filter((q) => q.key !== rightKey).map((q) => ({ value: q.key, label: q.label }))}
                onValueChange={props.onLeftKeyChange}
              />
            </ControlRow>
            <ControlRow
              id="diagnostics-chart-left-aggregate-range"
              label="Show left min/max"
              description="Shows the dataset minimum and maximum values at each timestamp for the left-axis quantity."
              dimmed={leftKey === null}
            >
              <Checkbox
                id="diagnostics-chart-left-aggregate-range"
                aria-label="Show min/max series"
                checked={props.showLeftRange && leftKey !== null}
                disabled={leftKey === null}
                onCheckedChange={props.onShowLeftRangeChange}
              />
            </ControlRow>
            <ControlRow
              id="diagnostics-chart-right-axis"
              label="Right axis"
              description={`Selects the diagnostic quantity plotted against the right axis. Current: ${labelOf(rightKey)}.`}
            >
              <SimpleSelect
                id="diagnostics-chart-right-axis"
                value={rightKey ?? NO_RIGHT_QUANTITY}
                leading={<Dot color={DIAGNOSTICS_COLORS.right} />}
                options={[
                  { value: NO_RIGHT_QUANTITY, label: "None" },
                  ...quantities.filter((q) => q.key !== leftKey).map((q) => ({ value: q.key, label: q.label })),
                ]}
                onValueChange={(value) => props.onRightKeyChange(value === NO_RIGHT_QUANTITY ? null : value)}
              />
            </ControlRow>
            <ControlRow
              id="diagnostics-chart-right-aggregate-range"
              label="Show right min/max"
              description="Shows the dataset minimum and maximum values at each timestamp for the right-axis quantity."
              dimmed={rightKey === null}
            >
              <Checkbox
                id="diagnostics-chart-right-aggregate-range"
                aria-label="Show min/max series"
                checked={props.showRightRange && rightKey !== null}
                disabled={rightKey === null}
                onCheckedChange={props.onShowRightRangeChange}
              />
            </ControlRow>
          </>
        )}
      </FieldSet>
    </div>
  );
});
