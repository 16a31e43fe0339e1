// Merging a tag table into the devices of the expanded metadata: five checks, then the rows.
//
// The checks of each row see the devices twice: as the document stood before the merge, and as the
// earlier rows leave them (the rows are applied to a working copy as they are checked). The first
// refuses a row whose family contradicts an anonymous device that an earlier row of the same serial
// already absorbed; the second compares an anonymous device absorbed by a later row with what an
// earlier row made of the target. The caller's document changes only when every check passes.

#include <array>
#include <map>
#include <set>
#include <unordered_map>

#include "core/metadata_tag_sheet_import/sheet_range.h"
#include "core/metadata_tag_sheet_import/tag_sheet_merge.h"
#include "core/metadata_tag_sheet_import/text_format.h"

namespace corv::metadata_tag_sheet_import {

using expanded_metadata::DeviceMetadata;
using expanded_metadata::DeviceTransmitterId;
using expanded_metadata::ExpandedMetadataFile;
using expanded_metadata::collect_descriptive_values;
using expanded_metadata::is_anonymous;
using expanded_metadata::is_blank;
using expanded_metadata::join_texts;
using expanded_metadata::lists_transmitter_id;
using detail::trim;

std::string join_sorted_list(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

std::string join_sorted_preview(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < 5; ++i) out += (i == 0 ? "" : ", ") + items[i];
  if (items.size() > 5) out += ", ...";
  return out;
}

namespace {

using Assignments = std::unordered_map<std::string, std::set<std::string>>;

Expected<void> check_tag_assignment(const std::string& tag, const std::string& serial, const Assignments& existing) {
  auto found = existing.find(tag);
  if (found == existing.end()) return {};
  std::vector<std::string> known;
  for (const auto& s : found->second) {
    if (!s.empty()) known.push_back(s);
  }
  if (known.empty() || (known.size() == 1 && known[0] == serial)) return {};
  return std::unexpected(detail::format(
      "metadata_import_tag_sheet cannot assign VUE Tag ID {} to serial {} because it is already assigned to serial number(s): {}",
      tag, serial, join_sorted_list(known)));
}

Expected<void> check_families(const std::vector<TagSheetRow>& rows) {
  std::map<std::string, std::set<std::string>> families;
  for (const auto& row : rows) {
    if (row.tag_family) families[row.serial_number].insert(*row.tag_family);
  }
  std::vector<std::string> items;
  for (const auto& [serial, set] : families) {
    if (set.size() >= 2) items.push_back(serial + " -> " + join_texts(set));
  }
  if (items.empty()) return {};
  return std::unexpected(
      "metadata_import_tag_sheet cannot merge conflicting Tag Family values for the same serial number: " +
      join_sorted_preview(items));
}

Expected<void> check_duplicates(const std::vector<DeviceMetadata>& devices, const std::vector<TagSheetRow>& rows) {
  std::unordered_map<std::string, std::uint64_t> counts;
  for (const auto& d : devices) {
    const std::string serial(trim(d.serial_number));
    if (!serial.empty()) ++counts[serial];
  }
  std::set<std::string> sheet_serials;
  for (const auto& row : rows) sheet_serials.insert(row.serial_number);
  std::vector<std::string> items;
  for (const auto& serial : sheet_serials) {
    if (auto c = counts.find(serial); c != counts.end() && c->second >= 2) items.push_back(serial);
  }
  if (items.empty()) return {};
  return std::unexpected("metadata_import_tag_sheet cannot merge rows for duplicate device serial number(s): " +
                         join_sorted_preview(items));
}

Assignments existing_assignments(const std::vector<DeviceMetadata>& devices) {
  Assignments out;
  for (const auto& d : devices) {
    for (const auto& t : d.transmitter_ids) {
      const std::string id(trim(t.transmitter_id));
      if (!id.empty()) out[id].insert(std::string(trim(d.serial_number)));
    }
  }
  return out;
}

// The devices as the rows leave them, with hash lookups: the first device of each serial and the
// anonymous devices of each tag id. Removed devices stay in place until the end, so positions hold.
class WorkingDevices {
 public:
  explicit WorkingDevices(std::vector<DeviceMetadata> devices) : devices_(std::move(devices)), removed_(devices_.size()) {
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      const std::string serial(trim(devices_[i].serial_number));
      if (!serial.empty()) {
        by_serial_.try_emplace(serial, i);
        continue;
      }
      for (const auto& t : devices_[i].transmitter_ids) {
        const std::string id(trim(t.transmitter_id));
        if (!id.empty()) anonymous_by_tag_[id].push_back(i);
      }
    }
  }

  DeviceMetadata& at(std::size_t i) { return devices_[i]; }
  const DeviceMetadata& at(std::size_t i) const { return devices_[i]; }
  std::optional<std::size_t> first_with_serial(const std::string& serial) const {
    auto found = by_serial_.find(serial);
    return found == by_serial_.end() ? std::nullopt : std::optional<std::size_t>(found->second);
  }
  // The anonymous devices carrying `tag` now, in list order (each once).
  std::vector<std::size_t> anonymous_carriers(const std::string& tag) const {
    std::vector<std::size_t> out;
    auto found = anonymous_by_tag_.find(tag);
    if (found == anonymous_by_tag_.end()) return out;
    for (std::size_t i : found->second) {
      if (!removed_[i] && is_anonymous(devices_[i]) && (out.empty() || out.back() != i)) out.push_back(i);
    }
    return out;
  }
  std::size_t append(DeviceMetadata device) {
    devices_.push_back(std::move(device));
    removed_.push_back(false);
    by_serial_.try_emplace(std::string(trim(devices_.back().serial_number)), devices_.size() - 1);
    return devices_.size() - 1;
  }
  void rename(std::size_t i, const std::string& serial) {
    devices_[i].serial_number = serial;
    by_serial_.try_emplace(serial, i);
  }
  void remove(std::size_t i) { removed_[i] = true; }
  std::vector<DeviceMetadata> take() {
    std::vector<DeviceMetadata> out;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      if (!removed_[i]) out.push_back(std::move(devices_[i]));
    }
    return out;
  }

 private:
  std::vector<DeviceMetadata> devices_;
  std::vector<bool> removed_;
  std::unordered_map<std::string, std::size_t> by_serial_;
  std::unordered_map<std::string, std::vector<std::size_t>> anonymous_by_tag_;
};

Expected<void> check_descriptive_fields(const WorkingDevices& devices, const std::vector<std::size_t>& carriers,
                                        const TagSheetRow& row, const std::string& tag) {
  std::set<std::string> models, notes;
  const auto target = devices.first_with_serial(row.serial_number);
  if (!target || is_blank(devices.at(*target).model)) {
    if (row.tag_family) models.insert(*row.tag_family);
  }
  if (target) collect_descriptive_values(devices.at(*target), models, notes);
  for (std::size_t i : carriers) collect_descriptive_values(devices.at(i), models, notes);
  std::vector<std::string> conflicts;
  if (models.size() >= 2) conflicts.push_back("Device Model: " + join_texts(models));
  if (notes.size() >= 2) conflicts.push_back("Notes: " + join_texts(notes));
  if (conflicts.empty()) return {};
  return std::unexpected(detail::format(
      "metadata_import_tag_sheet cannot absorb anonymous Device for VUE Tag ID {} into serial {} because descriptive "
      "fields conflict: {}",
      tag, row.serial_number, join_sorted_preview(conflicts)));
}

// Step 4 of one row: assignments, then (when an anonymous device carries the tag) the descriptive fields.
Expected<void> check_row(const WorkingDevices& devices, const TagSheetRow& row, const Assignments& existing,
                         Assignments& proposed) {
  const std::string& tag = *row.tag_id;
  if (auto checked = check_tag_assignment(tag, row.serial_number, existing); !checked) return checked;
  proposed[tag].insert(row.serial_number);
  const std::vector<std::size_t> carriers = devices.anonymous_carriers(tag);
  std::set<std::string> gathered;  // byte order, so one input always meets its first failure alike
  for (std::size_t i : carriers) {
    for (const auto& t : devices.at(i).transmitter_ids) {
      const std::string id(trim(t.transmitter_id));
      if (!id.empty()) gathered.insert(id);
    }
  }
  for (const auto& id : gathered) {
    if (auto checked = check_tag_assignment(id, row.serial_number, existing); !checked) return checked;
    proposed[id].insert(row.serial_number);
  }
  if (carriers.empty()) return {};
  return check_descriptive_fields(devices, carriers, row, tag);
}

// Step 6 of one row.
void apply_row(WorkingDevices& devices, const TagSheetRow& row, DeviceTagSheetImportSummary& summary) {
  auto target = devices.first_with_serial(row.serial_number);
  if (!target && row.tag_id) {
    const auto carriers = devices.anonymous_carriers(*row.tag_id);
    if (!carriers.empty()) {
      target = carriers.front();
      devices.rename(*target, row.serial_number);
    }
  }
  if (!target) {
    target = devices.append(DeviceMetadata{row.serial_number, row.tag_family, std::nullopt, {}});
    ++summary.created_device_count;
  }
  DeviceMetadata& device = devices.at(*target);
  if (is_blank(device.model)) device.model = row.tag_family;
  if (!row.tag_id) return;
  for (std::size_t i : devices.anonymous_carriers(*row.tag_id)) {
    if (i == *target) continue;
    expanded_metadata::fold_device_into(device, devices.at(i));
    devices.remove(i);
  }
  if (!lists_transmitter_id(device, *row.tag_id)) {
    device.transmitter_ids.push_back(DeviceTransmitterId{*row.tag_id});
    ++summary.added_transmitter_id_count;
  }
}

}  // namespace

Expected<DeviceTagSheetImportSummary> import_tag_sheet(ExpandedMetadataFile& metadata, const TagSheetTable& table) {
  if (auto checked = check_families(table.rows); !checked) return std::unexpected(checked.error());
  if (auto checked = check_duplicates(metadata.devices, table.rows); !checked) return std::unexpected(checked.error());
  const Assignments existing = existing_assignments(metadata.devices);
  Assignments proposed;
  DeviceTagSheetImportSummary summary = table.summary;
  summary.created_device_count = 0;
  summary.added_transmitter_id_count = 0;
  const WorkingDevices as_it_stood(metadata.devices);
  WorkingDevices devices(metadata.devices);
  for (const auto& row : table.rows) {
    if (row.tag_id) {
      for (const WorkingDevices* seen : std::array<const WorkingDevices*, 2>{&as_it_stood, &devices}) {
        if (auto checked = check_row(*seen, row, existing, proposed); !checked) return std::unexpected(checked.error());
      }
    }
    apply_row(devices, row, summary);
  }
  std::vector<std::string> items;
  for (const auto& [tag, serials] : proposed) {
    if (serials.size() >= 2) items.push_back(tag + " -> " + join_sorted_list({serials.begin(), serials.end()}));
  }
  if (!items.empty()) {
    return std::unexpected("metadata_import_tag_sheet cannot assign the same VUE Tag ID to multiple serial numbers: " +
                           join_sorted_preview(items));
  }
  metadata.devices = devices.take();
  return summary;
}

}  // namespace corv::metadata_tag_sheet_import
