// Normalising (trimming) and validating (re-deriving canonical values from retained source texts).

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "core/expanded_metadata/expanded_metadata.h"
#include "core/expanded_metadata/text_forms.h"
#include "fcsv/cell_text.h"

namespace corv::expanded_metadata {
namespace {

using OptionalText = std::optional<std::string>;

void trim(std::string& text) {
  const std::string_view trimmed = fcsv::trim_white_space(text);
  // Trimming can only shorten, so equal sizes mean nothing changed and the string keeps its
  // buffer. The view points into the text itself, hence the separate string made before assigning.
  if (trimmed.size() != text.size()) text = std::string(trimmed);
}

// A text of nothing but white space becomes absent. Validation then treats it as missing instead
// of trying to parse it: "  " in an end_time leaves no end time.
void trim(OptionalText& text) {
  if (!text) return;
  trim(*text);
  if (text->empty()) text.reset();
}

// Takes the source's text members as pointers, so one body serves each source type. A member left
// out of the call is neither trimmed nor counted when deciding whether the source is empty.
template <class Source, class... Texts>
void trim_source(std::optional<Source>& source, Texts Source::*... texts) {
  if (!source) return;
  (trim((*source).*texts), ...);
  // Runs after all the trims, since they may have emptied the last text. A source whose single
  // text was "  " is dropped entirely.
  if (!(((*source).*texts).has_value() || ...)) source.reset();
}

void normalize_attachment(DeviceAttachment& attachment) {
  trim(attachment.device_serial);
  trim(attachment.start_time);
  trim(attachment.end_time);
  trim_source(attachment.source, &DeviceAttachmentSource::start_time, &DeviceAttachmentSource::end_time,
              &DeviceAttachmentSource::height);
}

void normalize_position(HostPositionInterval& position) {
  trim(position.start_time);
  trim(position.end_time);
  trim_source(position.source, &PositionSource::start_time, &PositionSource::end_time, &PositionSource::latitude,
              &PositionSource::longitude, &PositionSource::depth);
}

template <class Deployment>
void normalize_deployment(Deployment& deployment) {
  trim(deployment.start_time);
  trim(deployment.end_time);
  for (DeviceAttachment& attachment : deployment.device_attachments) normalize_attachment(attachment);
  // Only deployment types that have a positions member compile this loop, which lets one template
  // serve both animals and stations. The Validator makes the same test.
  if constexpr (requires { deployment.positions; }) {
    for (HostPositionInterval& position : deployment.positions) normalize_position(position);
  }
  trim_source(deployment.source, &HostDeploymentSource::start_time, &HostDeploymentSource::end_time);
}

template <class Host>
void normalize_host(Host& host) {
  trim(host.name);
  for (auto& deployment : host.deployments) normalize_deployment(deployment);
}

void normalize_device(DeviceMetadata& device) {
  trim(device.serial_number);
  trim(device.model);
  trim(device.notes);
  for (DeviceTransmitterId& id : device.transmitter_ids) trim(id.transmitter_id);
}

// Chains the two steps of canonicalising: parsed milliseconds in, canonical text out. An error
// from either step reaches the caller as it is, and the walk puts it into an issue or a refusal.
TextResult<CanonicalTimestamp> canonical_text(const TextResult<std::int64_t>& millis) {
  if (!millis) return std::unexpected(millis.error());
  return canonical_timestamp(*millis);
}

// Sets `canonical` to `text`, reusing its buffer.
void assign(OptionalText& canonical, std::string_view text) {
  if (canonical) canonical->assign(text);
  else canonical.emplace(text);
}

// Besides being written into issues, this code decides severity: add compares against it and
// treats other codes as warnings.
constexpr std::string_view kParseFailed = "source_parse_failed";
constexpr std::string_view kMismatch = "source_canonical_mismatch";

// Walks a document in validation order, rewriting canonical values and collecting issues. The JSON
// pointer of the record being visited is kept in one buffer that grows and shrinks with the walk;
// texts for issues and refusals are built from it only when one is found.
class Validator {
 public:
  explicit Validator(ValidationScope scope) : scope_(scope) {}

  // Empties the validator's list, so it is to be called once, after the walk has ended. It also
  // works after a refusal and gives the issues found up to that point.
  std::vector<MetadataSourceIssue> take_issues() { return std::move(issues_); }

  // Validates hosts[begin, end) of the list named `list`, normalising each host first when asked.
  template <class Host>
  std::expected<void, ExpandedMetadataError> hosts(std::string_view list, std::vector<Host>& hosts, std::size_t begin,
                                                   std::size_t end, bool normalise) {
    path_.assign("/").append(list).append("/");
    const std::size_t list_end = path_.size();
    for (std::size_t i = begin; i < end; ++i) {
      // Trimming comes just before the same host is checked, so blank texts and empty sources are
      // already gone when its times are read.
      if (normalise) normalize_host(hosts[i]);
      // Cuts the pointer back to the list prefix before each host. For animal 3, deployment 1, the
      // buffer grows from "/animals/" to "/animals/3/deployments/1".
      path_.resize(list_end);
      append_index(i);
      path_.append("/deployments/");
      const std::size_t deployments_end = path_.size();
      for (std::size_t j = 0; j < hosts[i].deployments.size(); ++j) {
        path_.resize(deployments_end);
        append_index(j);
        // A refusal leaves the pointer as it stands. That is harmless because the walk ends here,
        // and hosts rebuilds the buffer from the start when called.
        if (auto r = deployment(hosts[i].deployments[j]); !r) return r;
      }
    }
    return {};
  }

 private:
  template <class Deployment>
  std::expected<void, ExpandedMetadataError> deployment(Deployment& deployment) {
    // A null source makes time fall back to checking the canonical value alone. The pointer looks
    // into the deployment, so the source must not be reset during this visit.
    const HostDeploymentSource* source = deployment.source ? &*deployment.source : nullptr;
    if (auto r = time("start_time", deployment.start_time, source ? &source->start_time : nullptr); !r) return r;
    if (auto r = time("end_time", deployment.end_time, source ? &source->end_time : nullptr); !r) return r;
    // The deployment's own times are checked first, while the pointer still names the deployment.
    // This length is what each nested record is appended to and what the pointer returns to.
    const std::size_t here = path_.size();
    if constexpr (requires { deployment.positions; }) {
      for (std::size_t k = 0; k < deployment.positions.size(); ++k) {
        path_.resize(here);
        path_.append("/positions/");
        append_index(k);
        if (auto r = position(deployment.positions[k]); !r) return r;
      }
    }
    for (std::size_t k = 0; k < deployment.device_attachments.size(); ++k) {
      path_.resize(here);
      path_.append("/device_attachments/");
      append_index(k);
      if (auto r = attachment(deployment.device_attachments[k]); !r) return r;
    }
    path_.resize(here);
    return {};
  }

  std::expected<void, ExpandedMetadataError> position(HostPositionInterval& position) {
    const PositionSource* source = position.source ? &*position.source : nullptr;
    if (auto r = time("start_time", position.start_time, source ? &source->start_time : nullptr); !r) return r;
    if (auto r = time("end_time", position.end_time, source ? &source->end_time : nullptr); !r) return r;
    // Numbers are looked at only through their source texts. Without a source, the stored
    // latitude, longitude and depth pass unchecked, unlike times, which are parsed in either case.
    if (source) {
      number("latitude", position.latitude, source->latitude,
             [](std::string_view t) { return parse_coordinate(t, Axis::latitude); });
      number("longitude", position.longitude, source->longitude,
             [](std::string_view t) { return parse_coordinate(t, Axis::longitude); });
      number("depth", position.depth, source->depth, parse_depth);
    }
    return {};
  }

  std::expected<void, ExpandedMetadataError> attachment(DeviceAttachment& attachment) {
    const DeviceAttachmentSource* source = attachment.source ? &*attachment.source : nullptr;
    if (auto r = time("start_time", attachment.start_time, source ? &source->start_time : nullptr); !r) return r;
    if (auto r = time("end_time", attachment.end_time, source ? &source->end_time : nullptr); !r) return r;
    if (source) number("height", attachment.height, source->height, parse_height);
    return {};
  }

  // A retained source text wins over the canonical value. Without one, the canonical value must
  // itself parse, and failing that stops the whole validation. A bad source text merely adds an
  // issue, so the walk goes on.
  std::expected<void, ExpandedMetadataError> time(std::string_view key, OptionalText& canonical,
                                                  const OptionalText* source) {
    if (!source || !*source) {
      if (!canonical) return {};
      auto rewritten = canonical_text(parse_canonical_timestamp(*canonical));
      if (!rewritten) {
        return std::unexpected(ExpandedMetadataError::invalid_args(field_path(key) + ": " + rewritten.error()));
      }
      // Written back only when the form differs, so values that are already canonical keep their
      // strings untouched.
      if (*canonical != rewritten->text()) canonical->assign(rewritten->text());
      return {};
    }
    auto derived = canonical_text(parse_source_timestamp(**source));
    if (!derived) {
      // The old value is captured in the issue before the reset below clears it. The derived value
      // is null because there is none.
      add(kParseFailed, key, **source, nullptr, parse_message(key, derived.error()), old_value(canonical));
      canonical.reset();
    } else if (!canonical || *canonical != derived->text()) {
      // A canonical value that was absent is filled in silently. Only one that disagrees with its
      // source earns a warning.
      if (canonical) {
        add(kMismatch, key, **source, json::Value(std::string(derived->text())), mismatch_message(key),
            old_value(canonical));
      }
      assign(canonical, derived->text());
    }
    return {};
  }

  // The numeric counterpart of time, with parse supplying the rules of the field. It reports
  // through issues alone and has no refusal, so callers have no result to check.
  template <class Parse>
  void number(std::string_view key, std::optional<double>& canonical, const OptionalText& source, Parse parse) {
    if (!source) return;
    auto derived = parse(*source);
    if (!derived) {
      add(kParseFailed, key, *source, nullptr, parse_message(key, derived.error()), old_value(canonical));
      canonical.reset();
      return;
    }
    // Differences up to 1e-12 pass as rounding. With 12.5 stored and a source of "12.6" the gap is
    // 0.1 and a warning is added. The negated comparison also catches NaN, for which a plain
    // "greater than" would be false.
    if (canonical && !(std::fabs(*canonical - *derived) <= 1e-12)) {
      add(kMismatch, key, *source, json::Value(*derived), mismatch_message(key), old_value(canonical));
    }
    // Assigned even when the gap was within tolerance, so the stored number ends up exactly as
    // derived from its text.
    canonical = *derived;
  }

  template <class T>
  static std::optional<json::Value> old_value(const std::optional<T>& canonical) {
    // An absent canonical value stays absent in the issue instead of turning into a JSON null.
    if (!canonical) return std::nullopt;
    return json::Value(*canonical);
  }

  static std::string parse_message(std::string_view key, std::string_view error) {
    return std::string(key) + " source value could not be parsed: " + std::string(error);
  }
  static std::string mismatch_message(std::string_view key) {
    return std::string(key) + " canonical value was derived from retained source text.";
  }

  void append_index(std::size_t index) {
    // 24 characters hold any 64-bit index, which needs at most 20 digits, so the conversion cannot
    // run out of room.
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), index);
    path_.append(digits, written.ptr);
  }

  std::string field_path(std::string_view key) const { return path_ + "/" + std::string(key); }

  void add(std::string_view code, std::string_view key, const std::string& source_value, json::Value derived,
           std::string message, std::optional<json::Value> old) {
    MetadataSourceIssue issue;
    issue.code = code;
    issue.issue_scope = scope_ == ValidationScope::persisted_metadata ? "persisted_metadata" : "command_payload";
    issue.severity = code == kParseFailed ? "error" : "warning";
    issue.field_path = field_path(key);
    // For start_time of deployment 1 of animal 3, field_path is
    // "/animals/3/deployments/1/start_time" and this is
    // "/animals/3/deployments/1/_source/start_time".
    issue.source_path = path_ + "/_source/" + std::string(key);
    issue.source_value = source_value;
    issue.derived_canonical_value = std::move(derived);
    issue.message = std::move(message);
    // The same old value goes into one of two fields depending on where the document came from;
    // the other field is left unset.
    if (scope_ == ValidationScope::persisted_metadata) {
      issue.persisted_canonical_value = std::move(old);
    } else {
      issue.submitted_canonical_value = std::move(old);
    }
    issues_.push_back(std::move(issue));
  }

  ValidationScope scope_;
  std::string path_;  // JSON pointer of the record being visited
  std::vector<MetadataSourceIssue> issues_;
};

// A run of hosts of one list, validated by one walker.
struct HostRange {
  bool stations = false;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// What one walker found: the issues of its range in order, and the refusal that stopped it.
struct RangeOutcome {
  std::vector<MetadataSourceIssue> issues;
  std::optional<ExpandedMetadataError> refusal;
};

// Documents with fewer deployments are validated on the calling thread alone.
constexpr std::size_t kParallelFrom = 2048;
// Upper limit for the walker count, which is also held to the number of cores.
constexpr std::size_t kMaxWalkers = 4;

// The hosts of both lists cut into at most `walkers` ranges of about equal deployment counts, in
// traversal order (animals, then stations).
std::vector<HostRange> cut_into_ranges(const ExpandedMetadataFile& document, std::size_t deployments,
                                       std::size_t walkers) {
  std::vector<HostRange> ranges;
  // Rounded up, so that the shares together cover all deployments: 2050 among 4 walkers gives
  // (2050 + 3) / 4 = 513.
  const std::size_t share = (deployments + walkers - 1) / walkers;
  const auto cut = [&](const auto& hosts, bool stations) {
    std::size_t begin = 0;
    std::size_t held = 0;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      held += hosts[i].deployments.size();
      // A range closes once it holds a full share, or at the last host so that none is left over.
      // Hosts are not split: one with more deployments than a share makes its range larger.
      // Cutting each list separately keeps a range within one list.
      if (held >= share || i + 1 == hosts.size()) {
        ranges.push_back({stations, begin, i + 1});
        begin = i + 1;
        held = 0;
      }
    }
  };
  cut(document.animals, false);
  cut(document.stations, true);
  return ranges;
}

RangeOutcome validate_range(ExpandedMetadataFile& document, ValidationScope scope, const HostRange& range,
                            bool normalise) {
  Validator validator(scope);
  auto walked = range.stations ? validator.hosts("stations", document.stations, range.begin, range.end, normalise)
                               : validator.hosts("animals", document.animals, range.begin, range.end, normalise);
  // The issues are taken out before the validator goes away, whether or not the walk was refused.
  RangeOutcome outcome{validator.take_issues(), std::nullopt};
  if (!walked) outcome.refusal = std::move(walked.error());
  return outcome;
}

// Validates the document in place (normalising it first when asked) and answers the issues found.
// Large documents are cut into ranges of hosts walked on their own threads; issues and the refusal
// are those of one walk in traversal order (ranges after a refused one may have been rewritten too).
std::expected<std::vector<MetadataSourceIssue>, ExpandedMetadataError> validate_in_place(ExpandedMetadataFile& document,
                                                                                         ValidationScope scope,
                                                                                         bool normalise) {
  std::size_t deployments = 0;
  for (const auto& animal : document.animals) deployments += animal.deployments.size();
  for (const auto& station : document.stations) deployments += station.deployments.size();
  // hardware_concurrency may answer 0 when the count is unknown, which is taken as one core. On a
  // single core even a large document is walked by the calling thread.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t walkers = deployments < kParallelFrom ? 1 : std::min(cores, kMaxWalkers);
  const std::vector<HostRange> ranges =
      walkers == 1 ? std::vector<HostRange>{{false, 0, document.animals.size()}, {true, 0, document.stations.size()}}
                   : cut_into_ranges(document, deployments, walkers);

  // Sized before any thread starts, so the vector does not reallocate and each walker writes to
  // its own slot without a lock.
  std::vector<RangeOutcome> outcomes(ranges.size());
  if (walkers == 1) {
    // Stops after a refused range, so a bad animal leaves the stations unvisited. Their outcomes
    // stay empty.
    for (std::size_t i = 0; i < ranges.size() && !(i > 0 && outcomes[i - 1].refusal); ++i) {
      outcomes[i] = validate_range(document, scope, ranges[i], normalise);
    }
    if (normalise) std::ranges::for_each(document.devices, normalize_device);
  } else {
    std::vector<std::jthread> threads;
    std::vector<std::size_t> left;  // ranges no thread could be started for
    // Room is reserved up front so that adding a thread does not reallocate the vector while
    // earlier ones are running.
    threads.reserve(ranges.size());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      try {
        // The index is captured by value because the loop variable moves on while the thread runs.
        // The rest is shared by reference, which holds because the ranges cover separate hosts and
        // the threads are joined before these locals go.
        threads.emplace_back([&, i] { outcomes[i] = validate_range(document, scope, ranges[i], normalise); });
      } catch (const std::system_error&) {
        left.push_back(i);
      }
    }
    // The calling thread takes the first range itself. There is one, since this branch needs at
    // least kParallelFrom deployments and so some host that holds them.
    outcomes[0] = validate_range(document, scope, ranges[0], normalise);
    for (std::size_t i : left) outcomes[i] = validate_range(document, scope, ranges[i], normalise);
    // Devices belong to no range, so they can be trimmed here while the other walkers are still
    // busy with hosts.
    if (normalise) std::ranges::for_each(document.devices, normalize_device);
  }  // the threads are joined here

  std::size_t total = 0;
  for (const auto& outcome : outcomes) total += outcome.issues.size();
  std::vector<MetadataSourceIssue> issues;
  issues.reserve(total);
  for (auto& outcome : outcomes) {
    // Outcomes are read in traversal order, so the earliest refusal wins no matter which thread
    // finished first. Issues gathered before it are dropped with the result.
    if (outcome.refusal) return std::unexpected(std::move(*outcome.refusal));
    std::move(outcome.issues.begin(), outcome.issues.end(), std::back_inserter(issues));
  }
  return issues;
}

}  // namespace

std::string ExpandedMetadataError::text() const {
  return kind == Kind::invalid_args ? "invalid args: " + message : message;
}

// Despite its name, success means the version is supported. The validation functions below do not
// call it, so the version has to be checked separately.
std::expected<void, ExpandedMetadataError> unsupported_schema_version(std::uint32_t version) {
  if (version == kSchemaVersion) return {};
  return std::unexpected(
      ExpandedMetadataError::invalid_args("unsupported expanded metadata schema_version " + std::to_string(version)));
}

// Trims without validating, so it cannot fail and leaves timestamps and numbers as they are.
void normalize(ExpandedMetadataFile& document) {
  std::ranges::for_each(document.animals, normalize_host<AnimalMetadata>);
  std::ranges::for_each(document.stations, normalize_host<StationMetadata>);
  std::ranges::for_each(document.devices, normalize_device);
}

// The caller's document is rewritten in place and stays usable afterwards. After a refusal it may
// already be partly rewritten, so it should not be taken for the original.
std::expected<MetadataResponse, ExpandedMetadataError> validate(ExpandedMetadataFile& document, ValidationScope scope) {
  auto issues = validate_in_place(document, scope, false);
  if (!issues) return std::unexpected(std::move(issues.error()));
  return MetadataResponse{document, std::move(*issues)};
}

std::expected<MetadataResponse, ExpandedMetadataError> validate(ExpandedMetadataFile&& document, ValidationScope scope) {
  auto issues = validate_in_place(document, scope, false);
  if (!issues) return std::unexpected(std::move(issues.error()));
  // The document is moved from only once validation has succeeded.
  return MetadataResponse{std::move(document), std::move(*issues)};
}

// Trims each host during the validation walk instead of in a pass beforehand. After a refusal some
// hosts may therefore be trimmed and others not.
std::expected<MetadataResponse, ExpandedMetadataError> normalize_and_validate(ExpandedMetadataFile&& document,
                                                                            ValidationScope scope) {
  auto issues = validate_in_place(document, scope, true);
  if (!issues) return std::unexpected(std::move(issues.error()));
  return MetadataResponse{std::move(document), std::move(*issues)};
}

}  // namespace corv::expanded_metadata
