// Recovery reasons, the errors of open and close with their mappings, and the JSON form of the open
// outcome.

#include <algorithm>
#include <array>

#include "core/backend_session/session_records.h"

namespace corv::backend_session {
namespace {

using Code = ProjectControlFailureCode;

// The emptiness test is needed because `all_of` is true for an empty range. "io_error" passes;
// "Disk", "io error" and "io-error" do not.
bool is_code_text(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_';
  });
}

// The failure code of a coded project-file error whose code is in the table, given its full text.
std::optional<Code> failure_code_of(std::string_view code, std::string_view text) {
  struct Row {
    std::string_view code;
    Code failure;
  };
  // Several codes may share one failure: "io_error" and "project_state_unreadable" both give
  // `project_state_unreadable`. The array size must follow the rows: a larger number would compile
  // and leave rows with an empty code that map to `invalid_args`, the enum's first value.
  static constexpr std::array<Row, 19> kTable{{
      {"incompatible_pre_merge_layout", Code::incompatible_pre_merge_layout},
      {"missing_required_file", Code::project_state_missing},
      {"project_state_missing", Code::project_state_missing},
      {"io_error", Code::project_state_unreadable},
      {"project_state_unreadable", Code::project_state_unreadable},
      {"malformed_json", Code::project_state_malformed_json},
      {"project_state_malformed_json", Code::project_state_malformed_json},
      {"unsupported_project_schema", Code::project_state_unsupported_schema},
      {"project_state_unsupported_schema", Code::project_state_unsupported_schema},
      {"invalid_project_file_path", Code::project_state_registry_invalid},
      {"duplicate_project_file_path", Code::project_state_registry_invalid},
      {"invalid_project_control_state", Code::project_state_registry_invalid},
      {"project_state_registry_invalid", Code::project_state_registry_invalid},
      {"staging_noop", Code::project_state_staging_invalid},
      {"dangling_reference", Code::project_state_staging_invalid},
      {"project_state_staging_invalid", Code::project_state_staging_invalid},
      {"apply_marker_invalid", Code::apply_marker_invalid},
      {"apply_marker_untrusted_paths", Code::apply_marker_untrusted_paths},
      {"apply_marker_mixed_sides", Code::apply_marker_mixed_sides},
  }};
  // This one code stands for two failures, so the text decides, case-sensitively. The text is the
  // whole formatted error, path included: "invalid_json_shape: bad member at /p/staging.json"
  // gives `project_state_staging_invalid`, and without the word "staging" it would be
  // `project_state_registry_invalid`.
  if (code == "invalid_json_shape") {
    return text.find("staging") != std::string_view::npos ? Code::project_state_staging_invalid
                                                          : Code::project_state_registry_invalid;
  }
  for (const auto& row : kTable) {
    if (row.code == code) return row.failure;
  }
  // The caller, `from_json_file_error`, turns a code without a row into an internal error.
  return std::nullopt;
}

}  // namespace

RecoveryReason RecoveryReason::from_message(std::string_view default_code, std::string message) {
  const auto colon = message.find(':');
  std::string code(default_code);
  // "io_error: disk full" gives the code "io_error"; "Disk: full" and ": full" keep the default.
  // The `npos` test matters: without it `substr` would take a whole message that has no colon, and
  // a lone word such as "timeout" would become the code.
  if (colon != std::string::npos && is_code_text(std::string_view(message).substr(0, colon))) {
    code = message.substr(0, colon);
  }
  return {std::move(code), std::move(message)};
}

RecoveryReason RecoveryReason::from_records_db_error(const records_db::RecordsDbError& error) {
  namespace codes = records_db::error_code;
  static constexpr std::array<std::string_view, 7> kOpenCodes = {
      codes::missing_records_db,          codes::records_build_id_missing,    codes::records_build_id_duplicate,
      codes::records_build_id_mismatch,   codes::records_metadata_unreadable, codes::records_provenance_mismatch,
      codes::records_db_open_failed};
  // A code outside the list is replaced, but the message passes through unchanged, so the detail
  // of the failure is kept.
  const bool known = std::ranges::find(kOpenCodes, error.code) != kOpenCodes.end();
  return {known ? error.code : std::string(codes::records_db_open_failed), error.message};
}

RecoveryReason RecoveryReason::for_records_db_path(const RecoveryReason& reason,
                                                   const std::filesystem::path& records_db_path) {
  // The code appears twice, as the field and as the start of the message, so passing the new
  // message through `from_message` yields the same code again if it has the code form. Each call
  // wraps the old message once more, so a reason should go through here only once.
  return {reason.code, reason.code + ": records database " + records_db_path.string() +
                           " is missing, corrupt, or cannot be queried: " + reason.message};
}

std::string format_coded_error(std::string_view code, std::string_view message,
                               const std::optional<std::filesystem::path>& path) {
  std::string text = std::string(code) + ": " + std::string(message);
  if (path) text += " at " + path->string();
  return text;
}

// The I/O and JSON forms are settled by the switch, and only the coded form goes on to the tests
// below it. Their order sets the precedence: a recovery code wins over "writer_busy", and both win
// over the failure table. `code` is filled in for recovery errors alone; the other results leave
// it empty.
ProjectControlError ProjectControlError::from_json_file_error(const project_json::JsonFileError& error) {
  using Form = project_json::JsonFileError::Form;
  switch (error.form()) {
    case Form::io:
      return {Kind::control_failure, "io_error: " + error.message(), {}, Code::project_state_unreadable};
    case Form::json:
      return {Kind::control_failure, "malformed_json: " + error.message(), {}, Code::project_state_malformed_json};
    case Form::coded: break;
  }
  const std::string code(error.code());
  std::string text = format_coded_error(code, error.message(), error.path());
  if (project_state::is_records_recovery_error_code(code)) return {Kind::records_recovery, std::move(text), code};
  if (code == "writer_busy") return {Kind::writer_busy, std::move(text)};
  // The lookup reads `text` in the condition, before the body moves it into the result.
  if (auto failure = failure_code_of(code, text)) return {Kind::control_failure, std::move(text), {}, *failure};
  return {Kind::internal, std::move(text)};
}

ProjectControlFailureReason ProjectControlError::failure_reason() const {
  switch (kind) {
    case Kind::invalid_args: return {Code::invalid_args, "invalid args: " + message};
    case Kind::queries_busy: return {Code::blocked, message};
    // The specific recovery code is not carried over as a field; for errors made by
    // `from_json_file_error` it survives as the start of the message.
    case Kind::records_recovery: return {Code::records_recovery_required, message};
    case Kind::control_failure: return {failure_code, message};
    case Kind::writer_busy:
    // `writer_busy` has no failure code of its own and would come out as `internal`, so a caller
    // has to deal with it before asking for a reason.
    case Kind::internal: break;
  }
  return {Code::internal, "internal error: " + message};
}

commands::CommandError ProjectControlError::to_command_error() const {
  switch (kind) {
    case Kind::invalid_args: return commands::CommandError::invalid_args(message);
    case Kind::internal: return commands::CommandError::internal(message);
    // Takes in busy queries, a busy writer, records recovery and control failures, and would take
    // in a new kind as well. The message gets no prefix here, unlike in `failure_reason`.
    default: return commands::CommandError::blocked(message);
  }
}

}  // namespace corv::backend_session

namespace corv::json {

void Codec<backend_session::ProjectOpenOutcome>::encode(Sink& sink, const backend_session::ProjectOpenOutcome& outcome) {
  using namespace backend_session;
  sink.begin_object();
  sink.key("kind");
  // The key "kind" is already written, so each branch must begin with its string value and leave
  // the object open for `end_object` below.
  std::visit(
      [&sink](const auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, Opened>) {
          sink.string("opened");
          sink.key("status");
          json::encode(sink, variant.status);
        } else if constexpr (std::is_same_v<V, ProjectAlreadyOpen>) {
          sink.string("project_already_open");
          sink.key("project_path");
          json::encode(sink, variant.project_path);
        } else {
          // The two failure variants share this branch and differ in the kind and in
          // `records_db_path`. A variant added to the outcome needs its own branch above, or it
          // would be labelled "project_control_failure" here.
          sink.string(std::is_same_v<V, RecordsRecoveryRequired> ? "records_recovery_required"
                                                                   : "project_control_failure");
          sink.key("project_path");
          json::encode(sink, variant.project_path);
          sink.key("data_dir");
          json::encode(sink, variant.data_dir);
          if constexpr (std::is_same_v<V, RecordsRecoveryRequired>) {
            sink.key("records_db_path");
            json::encode(sink, variant.records_db_path);
          }
          sink.key("reason");
          // The type of `reason` depends on the variant, but both types are written as an object
          // with `code` and `message`.
          json::encode(sink, variant.reason);
        }
      },
      outcome);
  sink.end_object();
}

}  // namespace corv::json
