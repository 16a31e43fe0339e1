import { describe, expect, it } from "vitest";
import { applyDeviceMergePlan, defaultMergeSerialChoice, mergedDevicesMessage, planDeviceMerge } from "./device-merge";

import { emptyMetadataDocument, blankAttachment } from "./metadata-document";
import type { DeviceMetadata, ExpandedMetadataFile } from "./metadata-document";

const device = (serial: string, ids: string[] = [], model: string | null = null): DeviceMetadata => ({
  serial_number: serial,
  model,
  notes: null,
  transmitter_ids: ids.map((transmitter_id) => ({ transmitter_id })),
});

function documentWith(devices: DeviceMetadata[], attachedSerials: string[][] = []): ExpandedMetadataFile {
  const document = emptyMetadataDocument();
  document.devices = devices;
  document.stations.push({
    name: "North",
    deployments: attachedSerials.map((serials) => ({
      start_time: null,
      end_time: null,
      positions: [],
      device_attachments: serials.map((device_serial) => ({ ...blankAttachment(), device_serial })),
    })),
  });
  return document;
}

describe("planDeviceMerge", () => {
  it.each([
    ["two anonymous devices", [device("", ["B"]), device("", ["A"])], [0, 1], "", { survivingSerial: "", transmitterIds: ["A", "B"], rewrittenAttachmentCount: 0, blockedReason: null }],
    ["one shared serial", [device("S1", ["A"]), device(" S1", ["B"])], [0, 1], "", { survivingSerial: "S1", survivorIndex: 0, removedCount: 1, blockedReason: null }],
    ["S2 also held outside the selection", [device("S1"), device("S2"), device("S2")], [0, 1], "S1", { blockedReason: "Select every Device row that owns the serial numbers being merged." }],
    ["models M1 and M2", [device("S1", [], "M1"), device("S1", [], "M2")], [0, 1], "", {
      blockedReason: "Resolve conflicting device fields before merging.",
      fieldConflicts: [{ field: "model", label: "Device Model", values: ["M1", "M2"] }],
    }],
    ["a blank choice of two serials", [device("S1"), device("S2")], [1, 0, 0, 7], " ", { deviceIndexes: [0, 1], blockedReason: "Choose which existing serial number survives." }],
    ["a single row", [device("S1"), device("S2")], [1], "", { removedCount: 0, blockedReason: "Select at least two devices to merge." }],
  ])("%s", (_name, devices, deviceIndexes, serialChoice, expected) => {
    const plan = planDeviceMerge(documentWith(devices), { deviceIndexes, serialChoice });
    expect(plan).toMatchObject(expected);
    expect(plan.canApply).toBe(expected.blockedReason === null);
  });

  it("lists every reference of a merged-away serial, matched trimmed, and rewrites them all", () => {
    const document = documentWith([device("S1", ["A69-1"], "M1"), device("S2", ["A69-2"]), device("S0")], [["S0"], ["S0", "S1", " S2 "]]);
    document.animals.push({ name: "", deployments: [{ start_time: null, end_time: null, device_attachments: [{ ...blankAttachment(), device_serial: "S2" }] }] });
    const request = { deviceIndexes: [0, 1], serialChoice: "S1" };
    expect(defaultMergeSerialChoice(document, request.deviceIndexes)).toBe("");
    const plan = planDeviceMerge(document, request);
    expect(plan.attachmentRewrites).toEqual([
      { fromSerial: "S2", toSerial: "S1", references: ["Station North, period 2, attachment 3", "Animal (unnamed), period 1, attachment 1"] },
    ]);
    expect(plan.removedDevices).toEqual([{ deviceIndex: 1, label: "S2 (A69-2)" }]);
    applyDeviceMergePlan(document, request);
    expect(document.devices).toEqual([device("S1", ["A69-1", "A69-2"], "M1"), device("S0")]);
    expect(document.stations[0].deployments[1].device_attachments.map((a) => a.device_serial)).toEqual(["S0", "S1", "S1"]);
    expect(document.animals[0].deployments[0].device_attachments[0].device_serial).toBe("S1");
    expect(mergedDevicesMessage(2, plan.transmitterIds.length)).toBe("Merged 2 devices; kept 2 transmitter IDs");
  });

  it("keeps a lone model and changes nothing when blocked", () => {
    const document = documentWith([device("S1", ["A"]), device("", ["B"], " M1 ")]);
    applyDeviceMergePlan(document, { deviceIndexes: [0, 1], serialChoice: "" });
    expect(document.devices).toEqual([device("S1", ["A", "B"], "M1")]);
    const blocked = documentWith([device("S1"), device("S2")]);
    const before = structuredClone(blocked);
    applyDeviceMergePlan(blocked, { deviceIndexes: [0, 1], serialChoice: "S3" });
    expect(blocked).toEqual(before);
  });
});
