#pragma once

// The shell's command table: the 36 commands the page may call, how each is served, and its wrapper,
// which reads the call's camelCase arguments and prepares what runs: a core command with its
// snake_case argument object, a long job, or one of the shell's own services.
//
// Preparing a call does nothing but read its payload: a refusal (the first argument that cannot be
// read) reaches no core, logs no operation and shows no dialog.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/call_args.h"

namespace corv::desktop {

enum class CommandKind {
  synchronous,  // answered at once on the thread that delivers the call
  session,      // a core command through the session bridge
  blocking,     // a core command on the blocking pool
  long_job,     // a core long job with a progress channel, on the blocking pool
  shell,        // served by the shell itself on a worker
};

struct ShellCommand {
  std::string_view name;
  CommandKind kind;
};

inline constexpr std::array<ShellCommand, 36> kShellCommands{{
    {"application_quit", CommandKind::synchronous},
    {"media_campaign_context", CommandKind::synchronous},
    {"media_campaign_finish", CommandKind::synchronous},
    {"files_list", CommandKind::session},
    {"files_set_included", CommandKind::session},
    {"settings_get", CommandKind::session},
    {"settings_set", CommandKind::session},
    {"project_open", CommandKind::session},
    {"project_close", CommandKind::session},
    {"project_status", CommandKind::session},
    {"project_history_get", CommandKind::session},
    {"load_status", CommandKind::session},
    {"records_query_cancel", CommandKind::session},
    {"metadata_get", CommandKind::session},
    {"metadata_set", CommandKind::session},
    {"density_histogram", CommandKind::blocking},
    {"receiver_diagnostics", CommandKind::blocking},
    {"detail_matrix", CommandKind::blocking},
    {"detail_matrix_rows", CommandKind::blocking},
    {"dataset_time_extent", CommandKind::blocking},
    {"range_summary", CommandKind::blocking},
    {"ranked_summary", CommandKind::blocking},
    {"det_window", CommandKind::blocking},
    {"det_range_summary", CommandKind::blocking},
    {"det_id_summary", CommandKind::blocking},
    {"bin_detail", CommandKind::blocking},
    {"event_markers", CommandKind::blocking},
    {"records_map", CommandKind::blocking},
    {"metadata_find_devices_from_logs", CommandKind::blocking},
    {"metadata_import_tag_sheet_from_picker", CommandKind::blocking},
    {"project_sync_apply", CommandKind::long_job},
    {"files_rescan", CommandKind::long_job},
    {"instrumentation_status", CommandKind::shell},
    {"instrumentation_record", CommandKind::shell},
    {"instrumentation_set_enabled", CommandKind::shell},
    {"legal_document_save", CommandKind::shell},
}};

// The row of `name`, compared byte for byte; none for any other name.
std::optional<ShellCommand> find_shell_command(std::string_view name);

// Where a core command runs. Commands that may wait for the project operation lock never run on the
// workers, so a queue of them cannot keep the lock-free commands (status, settings, history, query
// cancellation) from answering.
enum class Pool { worker, blocking };

struct CoreCall {
  Pool pool;
  std::string core_command;
  std::optional<json::Value> args;  // none: the runner receives no argument value
  // The core arguments as JSON text, read by the core route itself; when given, `args` is unused.
  std::optional<std::string> args_text = std::nullopt;
};
struct SyncApplyCall {
  std::uint64_t channel;
  std::optional<json::Value> args;  // the request's core object; none without a request
};
struct RescanCall {
  std::uint64_t channel;
  std::string expected_project_root;
};
struct FrontendEvent {
  std::string target;
  std::string name;
  json::Value payload;
};
struct InstrumentationStatusCall {};
struct InstrumentationRecordCall {
  FrontendEvent event;
};
struct InstrumentationSetEnabledCall {
  bool enabled;
  std::optional<std::string> session_label;
};
struct LegalSaveCall {
  std::string suggested_filename;
  std::string contents;
};
struct TagSheetPickerCall {
  std::optional<std::string> expected_project_root;
  bool with_revision = false;
};
struct CampaignContextCall {};
struct CampaignFinishCall {
  json::Value result;
};
struct QuitCall {};

using PreparedCall = std::variant<CoreCall, SyncApplyCall, RescanCall, InstrumentationStatusCall,
                                  InstrumentationRecordCall, InstrumentationSetEnabledCall, LegalSaveCall,
                                  TagSheetPickerCall, CampaignContextCall, CampaignFinishCall, QuitCall>;

// Whether the wrapper of `command` takes its arguments as text (Payload::text): a command whose
// arguments can be whole documents, which its core route then reads straight from that text.
bool takes_args_text(std::string_view command);

// Runs the wrapper of `command` (a name of the table) over `payload`: the prepared call, or the
// refusal text of the first argument that cannot be read.
std::expected<PreparedCall, std::string> prepare_call(std::string_view command, const Payload& payload);

}  // namespace corv::desktop
