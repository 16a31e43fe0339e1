// Small answers the Metadata tests build on.
import type { DeviceLogMiningPreview } from "./metadata-schemas";

/** A device-mining preview with the given summary counts (others 0) and lists (others empty). */
export function devicePreview(summary: Partial<DeviceLogMiningPreview["summary"]> = {}, parts: Partial<DeviceLogMiningPreview> = {}): DeviceLogMiningPreview {
  return {
    minimum_external_detection_count: 2,
    summary: {
      known_receiver_count: 0,
      receiver_device_create_count: 0,
      receiver_device_update_count: 0,
      receiver_device_unchanged_count: 0,
      anonymous_device_create_count: 0,
      below_threshold_transmitter_count: 0,
      represented_transmitter_count: 0,
      conflict_count: 0,
      ...summary,
    },
    receiver_devices: [],
    anonymous_transmitters: [],
    below_threshold_transmitters: [],
    represented_transmitters: [],
    evidence: [],
    conflicts: [],
    ...parts,
  };
}

/** Freezes a value and everything inside it, so that any change of it throws. */
export function deepFreeze<T>(value: T): T {
  if (value !== null && typeof value === "object" && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const nested of Object.values(value)) deepFreeze(nested);
  }
  return value;
}
