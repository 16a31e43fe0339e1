/*
 * Turns a metadata document into two sorted lists: transmitter ids with the serial of their
 * device, and time-bounded attachments of devices to stations and animals. Building first counts
 * trimmed serials, ids and host names, because a value is usable only when it occurs exactly once.
 * The set of unique serials then filters both lists, while each attachment passes from host
 * through deployment to add_attachment, which settles its interval. Overlaps are removed only
 * after stations and animals have both been added, since one device can conflict across the two
 * kinds.
 */
#include "core/metadata_resolution/metadata_resolution.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <tuple>
#include <unordered_map>

#include "core/expanded_metadata/text_forms.h"
#include "fcsv/cell_text.h"

namespace corv::metadata_resolution {
namespace {

using expanded_metadata::DeviceAttachment;
using expanded_metadata::ExpandedMetadataFile;
using OptionalText = std::optional<std::string>;
using Counts = std::unordered_map<std::string, std::size_t>;

std::string_view trimmed(std::string_view text) { return fcsv::trim_white_space(text); }

bool blank(const OptionalText& text) { return !text || trimmed(*text).empty(); }

// A time field: absent when blank; an error (nullopt outer) when it does not read.
std::optional<std::optional<std::int64_t>> read_time(const OptionalText& text) {
  if (blank(text)) return std::optional<std::int64_t>();
  auto micros = canonical_micros(trimmed(*text));
  if (!micros) return std::nullopt;
  return micros;
}

// Whether a submitted time stands without its canonical value.
bool source_without_canonical(const OptionalText* source, const OptionalText& canonical) {
  // A null source means no submitted text was recorded, so a blank canonical value then simply
  // means an open end.
  return source && !blank(*source) && blank(canonical);
}

// The key must return a reference into the item, as the lambdas here do with an explicit return
// type: `text` is a view and would dangle on a temporary string. Blank texts are not counted, so
// they can never end up among the unique values.
template <class Items, class Key>
Counts count_trimmed(const Items& items, Key key) {
  Counts counts;
  for (const auto& item : items) {
    const std::string_view text = trimmed(key(item));
    if (!text.empty()) ++counts[std::string(text)];
  }
  return counts;
}

// A repeated value drops out altogether instead of keeping its first holder: serials "D1" and
// "D1\t" both count towards "D1", which reaches 2 and is left out.
std::unordered_set<std::string> counted_once(const Counts& counts) {
  std::unordered_set<std::string> once;
  for (const auto& [text, count] : counts) {
    if (count == 1) once.insert(text);
  }
  return once;
}

// The interval of a deployment, or none when the deployment is unusable.
template <class Deployment>
std::optional<DeploymentInterval> deployment_interval(const Deployment& deployment) {
  const auto* source = deployment.source ? &*deployment.source : nullptr;
  // This has to come before read_time, which reads a blank canonical value as an open end. A
  // submitted end of "soon" without a canonical value would otherwise turn into a deployment that
  // never ends.
  if (source_without_canonical(source ? &source->start_time : nullptr, deployment.start_time) ||
      source_without_canonical(source ? &source->end_time : nullptr, deployment.end_time)) {
    return std::nullopt;
  }
  const auto start = read_time(deployment.start_time);
  const auto end = read_time(deployment.end_time);
  if (!start || !end) return std::nullopt;
  // The first dereference reaches the parsed field, the second its time. Equal times pass, so an
  // empty interval is still usable.
  if (*start && *end && **end < **start) return std::nullopt;
  return DeploymentInterval{*start, *end};
}

template <class Host>
void add_hosts(const std::vector<Host>& hosts, MetadataHostKind kind, const std::unordered_set<std::string>& serials,
               std::vector<MetadataHostAttachment>& out) {
  // Names are counted within this one list, so a station and an animal may share a name without
  // either being dropped.
  const auto names = counted_once(count_trimmed(hosts, [](const Host& h) -> const std::string& { return h.name; }));
  for (const Host& host : hosts) {
    const std::string_view name = trimmed(host.name);
    if (name.empty() || !names.contains(std::string(name))) continue;
    for (const auto& deployment : host.deployments) {
      const auto interval = deployment_interval(deployment);
      if (!interval) continue;
      for (const DeviceAttachment& attachment : deployment.device_attachments) {
        ExpandedMetadataResolution::add_attachment(kind, name, *interval, attachment, serials, out);
      }
    }
  }
}

constexpr std::int64_t kMinusInfinity = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kPlusInfinity = std::numeric_limits<std::int64_t>::max();

std::int64_t start_of(const MetadataHostAttachment& a) { return a.start_micros.value_or(kMinusInfinity); }
std::int64_t end_of(const MetadataHostAttachment& a) { return a.end_micros.value_or(kPlusInfinity); }

// Removes every attachment whose non-empty interval overlaps another non-empty interval of the same
// device. Within a device, sorted by start: an interval overlaps an earlier one exactly when it starts
// before the largest earlier end, and a later one exactly when the next start lies before its end.
void remove_conflicts(std::vector<MetadataHostAttachment>& attachments) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    // Empty intervals must stay out of the sweep: with [1,10) and [5,5), the start 5 lies before
    // 10 and would wrongly mark the first one.
    if (start_of(attachments[i]) < end_of(attachments[i])) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tuple(std::string_view(attachments[a].device_serial), start_of(attachments[a])) <
           std::tuple(std::string_view(attachments[b].device_serial), start_of(attachments[b]));
  });
  // Marking is finished before anything is removed, so an attachment that is itself dropped still
  // knocks out its neighbours: [1,3), [2,5) and [4,6) all go.
  std::vector<bool> marked(attachments.size(), false);
  for (std::size_t first = 0; first < order.size();) {
    std::size_t last = first;
    while (last < order.size() && attachments[order[last]].device_serial == attachments[order[first]].device_serial) ++last;
    // The largest end so far is needed, not just the previous one. For [1,10), [2,3) and [4,5),
    // the third starts after the second ends but is still marked, because 4 lies before 10.
    std::int64_t max_end = kMinusInfinity;
    for (std::size_t k = first; k < last; ++k) {
      const MetadataHostAttachment& current = attachments[order[k]];
      if (k > first && start_of(current) < max_end) marked[order[k]] = true;
      if (k + 1 < last && start_of(attachments[order[k + 1]]) < end_of(current)) marked[order[k]] = true;
      max_end = std::max(max_end, end_of(current));
    }
    first = last;
  }
  // Compacts in place, keeping the order of the survivors; the index check avoids moving an
  // element onto itself.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    if (marked[i]) continue;
    if (kept != i) attachments[kept] = std::move(attachments[i]);
    ++kept;
  }
  attachments.resize(kept);
}

}  // namespace

std::string_view host_kind_name(MetadataHostKind kind) {
  return kind == MetadataHostKind::station ? "station" : "animal";
}

// The parser yields milliseconds, and the builtin returns true when the product does not fit. The
// largest value accepted is 9223372036854775 ms.
std::optional<std::int64_t> canonical_micros(std::string_view text) {
  const auto millis = expanded_metadata::parse_canonical_timestamp(text);
  std::int64_t micros = 0;
  if (!millis || __builtin_mul_overflow(*millis, std::int64_t{1000}, &micros)) return std::nullopt;
  return micros;
}

void ExpandedMetadataResolution::add_attachment(MetadataHostKind host_kind, std::string_view host_name,
                                                const DeploymentInterval& deployment,
                                                const DeviceAttachment& attachment,
                                                const std::unordered_set<std::string>& unique_serials,
                                                std::vector<MetadataHostAttachment>& out) {
  const std::string_view serial = trimmed(attachment.device_serial);
  if (serial.empty() || !unique_serials.contains(std::string(serial))) return;
  const auto* source = attachment.source ? &*attachment.source : nullptr;
  if (source_without_canonical(source ? &source->start_time : nullptr, attachment.start_time) ||
      source_without_canonical(source ? &source->end_time : nullptr, attachment.end_time)) {
    return;
  }
  const auto own_start = read_time(attachment.start_time);
  const auto own_end = read_time(attachment.end_time);
  if (!own_start || !own_end) return;
  if (*own_start && *own_end && **own_end < **own_start) return;
  const std::optional<std::int64_t> start = *own_start ? *own_start : deployment.start_micros;
  const std::optional<std::int64_t> end = *own_end ? *own_end : deployment.end_micros;
  // Inheriting can create a backwards interval that neither side had: an own start on day 12 in a
  // deployment ending on day 10. An own end before the deployment's start is caught here too.
  if (start && end && *end < *start) return;
  if (deployment.start_micros && (!start || *start < *deployment.start_micros)) return;
  // Only an own end needs this check, since an inherited one equals the deployment's end.
  if (*own_end && deployment.end_micros && **own_end > *deployment.end_micros) return;
  out.push_back({std::string(serial), host_kind, std::string(host_name), start, end});
}

ExpandedMetadataResolution ExpandedMetadataResolution::build(const ExpandedMetadataFile& document) {
  const auto serials = counted_once(
      count_trimmed(document.devices, [](const auto& d) -> const std::string& { return d.serial_number; }));
  // Ids are counted over all devices, even those with a blank or repeated serial, so a listing
  // under an unusable device still makes an id ambiguous.
  Counts id_counts;
  for (const auto& device : document.devices) {
    for (const auto& id : device.transmitter_ids) {
      const std::string_view text = trimmed(id.transmitter_id);
      if (!text.empty()) ++id_counts[std::string(text)];
    }
  }

  ExpandedMetadataResolution resolution;
  for (const auto& device : document.devices) {
    const std::string_view serial = trimmed(device.serial_number);
    if (serial.empty() || !serials.contains(std::string(serial))) continue;
    for (const auto& id : device.transmitter_ids) {
      const std::string_view text = trimmed(id.transmitter_id);
      if (text.empty() || id_counts[std::string(text)] != 1) continue;
      resolution.transmitters.push_back({std::string(text), std::string(serial)});
    }
  }
  add_hosts(document.stations, MetadataHostKind::station, serials, resolution.host_attachments);
  add_hosts(document.animals, MetadataHostKind::animal, serials, resolution.host_attachments);
  remove_conflicts(resolution.host_attachments);

  std::sort(resolution.transmitters.begin(), resolution.transmitters.end(), [](const auto& a, const auto& b) {
    return std::tie(a.transmitter_id, a.transmitter_serial) < std::tie(b.transmitter_id, b.transmitter_serial);
  });
  // Comparing the kind as text puts "animal" first, whereas the enum order would put station
  // first. Tuples of values are used because std::tie cannot bind the temporary views.
  std::sort(resolution.host_attachments.begin(), resolution.host_attachments.end(), [](const auto& a, const auto& b) {
    return std::tuple(std::string_view(a.device_serial), host_kind_name(a.host_kind), std::string_view(a.host_name),
                      a.start_micros, a.end_micros) < std::tuple(std::string_view(b.device_serial),
                                                                  host_kind_name(b.host_kind),
                                                                  std::string_view(b.host_name), b.start_micros,
                                                                  b.end_micros);
  });
  return resolution;
}

}  // namespace corv::metadata_resolution
