import { describe, expect, it } from "vitest";
import {
  applyButtonDisabled,
  applyButtonLabel,
  dialogStatusText,
  normalizeMinimumDetections,
  previewSections,
  tabApplyBlockedReason,
} from "./find-devices-texts";
import { devicePreview } from "./metadata-test-fixtures";

const preview = devicePreview;

it.each([
  ["0", 1],
  ["-3", 1],
  ["", 1],
  ["abc", 2],
  ["2.9", 2],
  ["12", 12],
])("minimum %j normalises to %d", (text, expected) => {
  expect(normalizeMinimumDetections(text)).toBe(expected);
});

describe("apply button and status", () => {
  const base = { applyBlockedReason: null, canApply: true, refreshing: false, applying: false, fieldMinimum: 2 };
  it.each([
    ["no preview", null, {}, "Apply Changes", null, false],
    ["one conflict", preview({ conflict_count: 1 }), {}, "Resolve Conflicts First", "1 conflict must be resolved before applying.", false],
    ["six changes", preview({ receiver_device_create_count: 3, receiver_device_update_count: 1, anonymous_device_create_count: 2 }), {}, "Apply 6 Changes", "6 device changes ready.", false],
    ["one change", preview({ anonymous_device_create_count: 1 }), {}, "Apply 1 Change", "1 device change ready.", false],
    ["no change", preview(), {}, "No Changes To Apply", "Current Devices already represent this log evidence.", false],
    ["a changed minimum", preview({ anonymous_device_create_count: 1 }), { fieldMinimum: 5 }, "Apply 1 Change", "Refresh the preview for the selected minimum before applying.", true],
    ["refreshing", preview({ anonymous_device_create_count: 1 }), { refreshing: true }, "Apply 1 Change", "Wait for the refreshed preview before applying.", true],
    ["the tab's reason", preview(), { applyBlockedReason: "Metadata is still loading.", canApply: false }, "No Changes To Apply", "Metadata is still loading.", true],
  ])("%s", (_name, shown, overrides, label, status, disabled) => {
    const input = { ...base, ...overrides, preview: shown };
    expect(applyButtonLabel(shown, false)).toBe(label);
    expect(dialogStatusText(input)).toBe(status);
    expect(applyButtonDisabled(input)).toBe(disabled);
  });
  it("reads Applying... while applying", () => expect(applyButtonLabel(preview(), true)).toBe("Applying..."));
});

it.each([
  [{ devicesSheetActive: false }, "Open Devices to apply receiver-log changes."],
  [{ hasDraft: false }, "Metadata is still loading."],
  [{ unsavedEdits: true, busy: true }, "Save metadata before applying receiver-log changes."],
  [{ busy: true }, "Wait for the current metadata operation to finish."],
  [{ preview: null }, "Refresh the receiver-log device preview before applying."],
  [{ preview: preview({ conflict_count: 1200 }) }, "1,200 conflicts must be resolved before applying."],
  [{ preview: preview() }, "Current Devices already represent this log evidence."],
  [{}, null],
])("the tab blocks an apply: %j", (overrides, expected) => {
  const input = { devicesSheetActive: true, hasDraft: true, unsavedEdits: false, busy: false, preview: preview({ anonymous_device_create_count: 1 }), ...overrides };
  expect(tabApplyBlockedReason(input)).toBe(expected);
});

it("preview sections, their texts and conflict resolutions", () => {
  const sections = previewSections(
    preview({}, {
      receiver_devices: [{ serial_number: "123", transmitter_ids: [], receiver_transmission_count: 1, action: "already_represented" }],
      represented_transmitters: [{ transmitter_id: "A69-1", serial_number: "", external_detection_count: 1204, distinct_receiving_receiver_count: 2 }],
      conflicts: [
        { code: "duplicate_receiver_serial", message: "Two rows", serial_number: "123", transmitter_id: null },
        { code: "odd", message: "Odd" },
      ],
    }),
  );
  expect(sections.map((s) => [s.key, s.items.map((i) => [i.key, i.first, i.second, i.third])])).toEqual([
    ["receiver-devices", [["receiver-devices:123", "123", "No transmitter ID; 1 receiver transmission", "already represented"]]],
    ["already-represented", [["already-represented:A69-1:", "A69-1", "Anonymous", "1,204 detections"]]],
    [
      "conflicts",
      [
        ["conflicts:duplicate_receiver_serial:0", "123", "Two rows", "Merge or edit duplicate Device rows for this receiver serial (duplicate_receiver_serial)"],
        ["conflicts:odd:1", "odd", "Odd", "Review the conflicting metadata or receiver-log evidence before applying (odd)"],
      ],
    ],
  ]);
  expect(previewSections(preview())).toEqual([]);
});
