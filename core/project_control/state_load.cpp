// Reading "project-state.json" section by section, and loading a control directory into one
// validated state.

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <optional>

#include "core/project_control/project_control.h"
#include "core/project_control/project_json.h"
#include "core/project_control/project_paths.h"
#include "core/project_control/project_state.h"
#include "core/platform/fs.h"

namespace corv::project_state {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kTopLevelKeys = {"schema_version", "accepted_project_revision", "registry",
                                                           "staging", "dataset"};

fs::path state_path(const fs::path& control_dir) { return control_dir / project_control::kProjectStateFileName; }

JsonFileError shape(const fs::path& control_dir, std::string message) {
  return JsonFileError::coded("invalid_json_shape", std::move(message), state_path(control_dir));
}

// Rules 2 to 6: the root, its keys, the schema version and the revision.
std::expected<ProjectStateHeader, JsonFileError> read_head(const fs::path& control_dir, const json::Value& root) {
  if (!root.is_object()) {
    return std::unexpected(shape(control_dir, "project-state root must be an object"));
  }
  for (const auto& [key, member] : root.items()) {
    if (std::ranges::find(kTopLevelKeys, key) == kTopLevelKeys.end()) {
      return std::unexpected(
          shape(control_dir, "project-state contains unknown top-level field " + project_paths::debug_form(key)));
    }
  }
  const auto version = root.find("schema_version");
  if (version == root.end() || !version->is_number_unsigned()) {
    return std::unexpected(shape(control_dir, "project-state schema_version must be an integer"));
  }
  const std::uint64_t schema = version->get<std::uint64_t>();
  if (schema != 1) {
    return std::unexpected(JsonFileError::coded("unsupported_project_schema",
                                                "unsupported project-state schema version " + std::to_string(schema),
                                                state_path(control_dir)));
  }
  const auto revision = root.find("accepted_project_revision");
  if (revision == root.end() || !revision->is_string()) {
    return std::unexpected(shape(control_dir, "project-state accepted_project_revision must be a string"));
  }
  return ProjectStateHeader{1, revision->get<std::string>(), {}};
}

// A section decoded from its member; `missing_code` when absent or undecodable.
template <class Section>
std::expected<Section, JsonFileError> read_section(const fs::path& control_dir, const json::Value& root,
                                                   std::string_view name, std::string_view code) {
  const auto member = root.find(std::string(name));
  if (member == root.end()) {
    return std::unexpected(JsonFileError::coded(code, "project-state " + std::string(name) + " section is missing",
                                                state_path(control_dir)));
  }
  auto section = json::from_value<Section>(*member);
  if (!section) {
    return std::unexpected(JsonFileError::coded(
        code, "project-state " + std::string(name) + " section is invalid: " + section.error().display(),
        state_path(control_dir)));
  }
  return std::move(*section);
}

std::expected<ProjectStateDatasetSection, JsonFileError> read_receipt(const fs::path& control_dir,
                                                                      const json::Value& root) {
  const auto member = root.find("dataset");
  if (member == root.end()) {
    return std::unexpected(JsonFileError::coded("missing_dataset_receipt", "project-state dataset section is missing",
                                                state_path(control_dir)));
  }
  auto document = read_section<DatasetReceiptDocument>(control_dir, root, "dataset", "malformed_dataset_receipt");
  if (!document) {
    return std::unexpected(document.error());
  }
  return ProjectStateDatasetSection{std::move(document->records_build_id),
                                    std::move(document->applied_at),
                                    std::move(document->built_at),
                                    std::move(document->parser_identity),
                                    std::move(document->ingestion_engine_identity),
                                    std::move(document->records_build_report),
                                    std::move(document->accepted_scan_evidence_by_path)};
}

// Sets the stored receipt aside (repair mode) or reports its failure.
std::expected<void, JsonFileError> settle_receipt_failure(ProjectControlState& state, JsonFileError failure,
                                                          bool repair) {
  if (!repair) {
    return std::unexpected(std::move(failure));
  }
  state.receipt = ProjectStateDatasetSection::initial();
  state.repair_reason = failure.to_string();
  return {};
}

fs::path scan_cache_path(const fs::path& control_dir) { return control_dir / project_control::kScanCacheFileName; }

// The scan cache's text; none when the file is missing or cannot be read, which both give the empty cache.
std::optional<std::string> scan_cache_text(const fs::path& control_dir) {
  const fs::path path = scan_cache_path(control_dir);
  auto exists = project_control::path_exists(path);
  if (!exists || !*exists) {
    return std::nullopt;
  }
  auto text = platform::read_regular_file(path);
  if (!text) {
    return std::nullopt;
  }
  return std::move(*text);
}

// The scan cache as parsed from its text; none when there is no text or it does not parse.
std::optional<scan_cache::SharedScanCache> parsed_scan_cache(const fs::path& control_dir,
                                                           const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  auto cache = project_json::parse_scan_cache(*text, scan_cache_path(control_dir));
  if (!cache) {
    return std::nullopt;
  }
  return std::move(*cache);
}

// The parsed scan cache when it is usable with `header` (then `usable` is set), or the empty one.
scan_cache::SharedScanCache usable_scan_cache(const fs::path& control_dir, const ProjectStateHeader& header,
                                              std::optional<scan_cache::SharedScanCache> cache, bool& usable) {
  usable = false;
  if (!cache || !scan_cache::validate_completed_scan(control_dir, **cache)) {
    return scan_cache::ScanCacheFile::empty();
  }
  std::set<std::string> accepted;
  for (const auto& file : header.accepted_files) {
    accepted.insert(file.path);
  }
  if (!scan_cache::validate_observations(control_dir, accepted, **cache)) {
    return scan_cache::ScanCacheFile::empty();
  }
  usable = true;
  return std::move(*cache);
}

std::expected<void, JsonFileError> cross_check(const fs::path& control_dir, const ProjectControlState& state) {
  const ProjectStateHeader header = state.header();
  if (auto receipt = validate_receipt_against_registry(control_dir, header, state.staging(), state.receipt,
                                                       state.repair_reason.has_value());
      !receipt) {
    return receipt;
  }
  if (auto completed = scan_cache::validate_completed_scan(control_dir, *state.scan_cache); !completed) {
    return completed;
  }
  std::set<std::string> accepted;
  for (const auto& file : header.accepted_files) {
    accepted.insert(file.path);
  }
  return scan_cache::validate_observations(control_dir, accepted, *state.scan_cache);
}

using ReceiptRead = std::expected<ProjectStateDatasetSection, JsonFileError>;

// The Dataset receipt a load read from the document: given by the caller when the "dataset"
// member's text is the one an earlier load read (`kept`), and handed back as this load read it.
struct ReceiptSource {
  std::shared_ptr<const ReceiptRead> kept;
  std::shared_ptr<const ReceiptRead> read;
};

// The receipt of `root`: read_receipt, or the reading kept for its unchanged text.
ReceiptRead receipt_of(const fs::path& control_dir, const json::Value& root, ReceiptSource* source) {
  if (!source) return read_receipt(control_dir, root);
  source->read = source->kept ? source->kept : std::make_shared<const ReceiptRead>(read_receipt(control_dir, root));
  return *source->read;
}

// Loading "project-state.json" from its parsed root (or the failure to read it).
std::expected<ProjectControlState, JsonFileError> load_from(const fs::path& control_dir,
                                                             std::expected<json::Value, JsonFileError> root,
                                                             bool repair, ReceiptSource* source = nullptr) {
  if (!root) {
    return std::unexpected(root.error());
  }
  auto head = read_head(control_dir, *root);
  if (!head) {
    return std::unexpected(head.error());
  }
  auto registry =
      read_section<ProjectStateRegistrySection>(control_dir, *root, "registry", "project_state_registry_invalid");
  if (!registry) {
    return std::unexpected(registry.error());
  }
  auto staging =
      read_section<ProjectStateStagingSection>(control_dir, *root, "staging", "project_state_staging_invalid");
  if (!staging) {
    return std::unexpected(staging.error());
  }
  auto receipt = receipt_of(control_dir, *root, source);

  ProjectControlState state;
  state.accepted_project_revision = std::move(head->accepted_project_revision);
  state.accepted_files = std::move(registry->accepted_files);
  state.queued_inclusion_choices_by_path = std::move(staging->queued_inclusion_choices_by_path);
  const ProjectStateHeader header = state.header();
  if (auto checked = validate_registry(control_dir, header); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = validate_staging(control_dir, header, state.staging()); !checked) {
    return std::unexpected(checked.error());
  }
  if (!receipt) {
    if (auto settled = settle_receipt_failure(state, std::move(receipt.error()), repair); !settled) {
      return std::unexpected(settled.error());
    }
    return state;
  }
  state.receipt = std::move(*receipt);
  auto valid = validate_accepted_scan_evidence(control_dir, header, state.receipt);
  if (valid) {
    valid = validate_receipt(control_dir, state.receipt);
  }
  if (!valid) {
    if (auto settled = settle_receipt_failure(state, std::move(valid.error()), repair); !settled) {
      return std::unexpected(settled.error());
    }
  }
  return state;
}

// The Dataset receipt as a load read it from a state text: its "dataset" member's place in that
// text and the reading of it (none when the text had no such member or did not parse).
struct ReadReceipt {
  std::shared_ptr<const std::string> state_text;
  json::MemberPlace place;
  std::shared_ptr<const ReceiptRead> read;
};

// `load_control_state` on the texts of the two files; `parsed_scan` is the scan text already parsed
// when the caller has it (none: parsed here). `scan_usable` tells whether the state holds that parse.
// `kept` is the receipt an earlier load read from another state text of the same directory: where
// this text holds its "dataset" member unchanged, it is neither parsed nor read again. `read`
// receives the receipt as this load read it.
std::expected<ProjectControlState, JsonFileError> control_state_from(
    const fs::path& control_dir, const std::shared_ptr<const std::string>& state_text,
    const std::optional<std::string>& scan_text, bool repair, std::optional<scan_cache::SharedScanCache> parsed_scan,
    bool& scan_usable, const std::optional<ReadReceipt>& kept, ReadReceipt& read) {
  scan_usable = false;
  std::string_view kept_text;
  if (kept && kept->read) {
    kept_text = std::string_view(*kept->state_text).substr(kept->place.begin, kept->place.end - kept->place.begin);
  }
  read = {state_text, {}, nullptr};
  auto root = project_json::parse_object_strict_keeping(*state_text, state_path(control_dir), {"dataset", kept_text},
                                                        read.place);
  ReceiptSource source;
  if (root && read.place.kept) source.kept = kept->read;
  auto state = load_from(control_dir, std::move(root), repair, &source);
  if (read.place.found) read.read = std::move(source.read);
  if (!state) {
    return state;
  }
  if (!parsed_scan) {
    parsed_scan = parsed_scan_cache(control_dir, scan_text);
  }
  state->scan_cache = usable_scan_cache(control_dir, state->header(), std::move(parsed_scan), scan_usable);
  auto checked = cross_check(control_dir, *state);
  if (checked) {
    return state;
  }
  if (!repair || !is_records_recovery_error_code(checked.error().code())) {
    return std::unexpected(checked.error());
  }
  state->receipt = ProjectStateDatasetSection::initial();
  state->repair_reason = checked.error().to_string();
  if (auto rechecked = cross_check(control_dir, *state); !rechecked) {
    return std::unexpected(rechecked.error());
  }
  return state;
}

// The last state loaded successfully and the exact texts it was loaded from. Loading is a pure
// function of the directory's name, the repair flag and the two texts, so the same texts give the
// same state without parsing them again; any other byte means a fresh load. Parsing the scan cache
// is a pure function of its text alone: while that text is unchanged (the usual case after a change
// of "project-state.json" only), a fresh load shares the scan cache object the last one kept, when it
// kept the parse unchanged, and validates it again against the new state. Reading the Dataset
// receipt, most of "project-state.json" and unchanged by a membership change, is a pure function of
// its member's text: a fresh load of a text holding that member unchanged takes the receipt as the
// last load read it instead of parsing and reading it again, and validates it again.
struct LoadMemo {
  fs::path control_dir;
  bool repair = false;
  std::shared_ptr<const std::string> state_text;
  std::optional<std::string> scan_text;
  std::shared_ptr<const ProjectControlState> state;
  bool scan_cache_is_parse = false;  // state.scan_cache is exactly the parse of scan_text
  std::uint64_t number = 0;
  ReadReceipt receipt;  // as read from state_text
};

std::mutex load_memo_mutex;
std::optional<LoadMemo> load_memo;
std::uint64_t last_load_number = 0;  // under load_memo_mutex

}  // namespace

std::expected<ProjectControlState, JsonFileError> load(const fs::path& control_dir, bool repair) {
  return load_from(control_dir, project_json::read_project_state_value(state_path(control_dir)), repair);
}

std::expected<ProjectControlState, JsonFileError> load_control_state(const fs::path& control_dir, bool repair) {
  auto loaded = load_numbered_control_state(control_dir, repair);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return *loaded->state;
}

std::expected<NumberedControlState, JsonFileError> load_numbered_control_state(const fs::path& control_dir,
                                                                               bool repair) {
  auto state_text = platform::read_regular_file(state_path(control_dir));
  if (!state_text) {
    // The strict reader words the failure.
    auto state = load_from(control_dir, project_json::read_project_state_value(state_path(control_dir)), repair);
    if (!state) return std::unexpected(std::move(state.error()));
    const std::scoped_lock lock(load_memo_mutex);
    return NumberedControlState{std::make_shared<const ProjectControlState>(std::move(*state)), ++last_load_number};
  }
  auto scan_text = scan_cache_text(control_dir);
  std::optional<scan_cache::SharedScanCache> parsed_scan;
  std::optional<ReadReceipt> kept_receipt;
  {
    const std::scoped_lock lock(load_memo_mutex);
    if (load_memo && load_memo->control_dir == control_dir && load_memo->scan_text == scan_text) {
      if (load_memo->repair == repair && *load_memo->state_text == *state_text) {
        return NumberedControlState{load_memo->state, load_memo->number};
      }
      if (load_memo->scan_cache_is_parse) {
        parsed_scan = load_memo->state->scan_cache;
      }
    }
    if (load_memo && load_memo->control_dir == control_dir) kept_receipt = load_memo->receipt;
  }
  bool scan_usable = false;
  ReadReceipt receipt;
  auto text = std::make_shared<const std::string>(std::move(*state_text));
  auto state = control_state_from(control_dir, text, scan_text, repair, std::move(parsed_scan), scan_usable,
                                  kept_receipt, receipt);
  kept_receipt.reset();
  if (!state) return std::unexpected(std::move(state.error()));
  const std::scoped_lock lock(load_memo_mutex);
  const std::uint64_t number = ++last_load_number;
  auto shared = std::make_shared<const ProjectControlState>(std::move(*state));
  load_memo = LoadMemo{control_dir, repair,      std::move(text), std::move(scan_text),
                       shared,      scan_usable, number,          std::move(receipt)};
  return NumberedControlState{std::move(shared), number};
}

std::expected<ProjectControlState, JsonFileError> recover_and_load_with_flag(const fs::path& control_dir, bool repair,
                                                                             const DatasetHooks& hooks) {
  auto loaded = recover_and_load_numbered(control_dir, repair, hooks);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return *loaded->state;
}

std::expected<NumberedControlState, JsonFileError> recover_and_load_numbered(const fs::path& control_dir, bool repair,
                                                                             const DatasetHooks& hooks) {
  for (const auto* recovery : {&hooks.recover_interrupted_scan, &hooks.recover_interrupted_apply}) {
    if (*recovery) {
      if (auto recovered = (*recovery)(control_dir); !recovered) {
        return std::unexpected(recovered.error());
      }
    }
  }
  return load_numbered_control_state(control_dir, repair);
}

std::expected<ProjectControlState, JsonFileError> recover_and_load(const fs::path& control_dir,
                                                                   const DatasetHooks& hooks) {
  return recover_and_load_with_flag(control_dir, false, hooks);
}

std::expected<std::pair<DatasetStatus, std::optional<std::string>>, JsonFileError> load_dataset_status(
    const fs::path& control_dir, const DatasetHooks& hooks) {
  auto state = load_control_state(control_dir, true);
  if (!state) {
    return std::unexpected(state.error());
  }
  return std::pair{dataset_status(*state, hooks), state->repair_reason};
}

std::expected<RecordsReceipt, JsonFileError> load_records_receipt(const fs::path& control_dir) {
  auto state = load(control_dir, false);
  if (!state) {
    return std::unexpected(state.error());
  }
  const RecordsBuildReport& report = state->receipt.records_build_report;
  RecordsReceipt receipt;
  receipt.accepted_project_revision = state->accepted_project_revision;
  receipt.records_build_id = state->receipt.records_build_id;
  receipt.project_files = report.loaded_file_receipts();
  std::ranges::stable_sort(receipt.project_files, {}, &RecordsProjectFileReceipt::path);
  receipt.record_count = report.summary.record_count;
  receipt.file_result_count = static_cast<std::uint32_t>(
      std::min<std::size_t>(report.file_results.size(), std::numeric_limits<std::uint32_t>::max()));
  return receipt;
}

}  // namespace corv::project_state
