// What the device proposals ask of a device: blank texts, anonymous devices, listed transmitter
// ids, descriptive values, and folding one device into another.

#include <algorithm>

#include "core/expanded_metadata/expanded_metadata.h"
#include "fcsv/cell_text.h"

namespace corv::expanded_metadata {

using fcsv::trim_white_space;

// The absence test must come first, since it guards the dereference.
bool is_blank(const std::optional<std::string>& text) { return !text || trim_white_space(*text).empty(); }

bool is_anonymous(const DeviceMetadata& device) { return trim_white_space(device.serial_number).empty(); }

// Only the stored ids are trimmed here; an `id` passed with outer white space matches nothing.
bool lists_transmitter_id(const DeviceMetadata& device, std::string_view id) {
  return std::any_of(device.transmitter_ids.begin(), device.transmitter_ids.end(),
                     [&](const DeviceTransmitterId& t) { return trim_white_space(t.transmitter_id) == id; });
}

// The sets gather over repeated calls, and trimming first makes "V9" and " V9 " a single entry.
void collect_descriptive_values(const DeviceMetadata& device, std::set<std::string>& models,
                                std::set<std::string>& notes) {
  if (!is_blank(device.model)) models.insert(std::string(trim_white_space(*device.model)));
  if (!is_blank(device.notes)) notes.insert(std::string(trim_white_space(*device.notes)));
}

void fold_device_into(DeviceMetadata& target, const DeviceMetadata& absorbed) {
  // The target's own text wins over a differing one, which is dropped. A copied text keeps its
  // outer white space, unlike the ids below.
  if (is_blank(target.model) && !is_blank(absorbed.model)) target.model = absorbed.model;
  if (is_blank(target.notes) && !is_blank(absorbed.notes)) target.notes = absorbed.notes;
  for (const auto& t : absorbed.transmitter_ids) {
    const std::string id(trim_white_space(t.transmitter_id));
    // Checked against the growing target, so "A1" and " A1 " in `absorbed` add one entry.
    if (!id.empty() && !lists_transmitter_id(target, id)) target.transmitter_ids.push_back(DeviceTransmitterId{id});
  }
}

std::string join_texts(const std::set<std::string>& texts) {
  std::string out;
  // {"a", "b"} gives "a, b"; an empty set gives an empty text.
  for (const auto& text : texts) out += (out.empty() ? "" : ", ") + text;
  return out;
}

}  // namespace corv::expanded_metadata
