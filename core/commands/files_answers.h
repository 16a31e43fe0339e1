#pragma once

// Internal to the Files commands: the pieces their answers are built from.

#include <expected>
#include <optional>
#include <string_view>

#include "core/backend_session/backend_services.h"
#include "core/command_error/command_error.h"
#include "core/commands/answer.h"
#include "core/json/value.h"
#include "core/project_dataset/files_payloads.h"
#include "core/project_dataset/workflows/workflow_error.h"

namespace corv::commands::files {

// The session's ProjectStatus as the answers carry it, taken now; a path without a UTF-8 form fails
// the command with Internal "COMMAND: serialize: ...".
std::expected<json::Value, CommandError> status_value(const backend_session::BackendServices& services,
                                                      std::string_view command);

// The command failure of the same kind and message.
CommandError command_error_of(const workflows::WorkflowError& error);

// {"kind": "blocked", "code": CODE, "message": MESSAGE}.
project_dataset::FilesCommandOutcome blocked_outcome(std::string code, std::string message);

// The rescan's arguments as the dispatcher reads them: an absent or null value, or one without
// `expected_project_root`, expects the open project's folder as the session holds it.
std::expected<project_dataset::FilesRescanArgs, CommandError> rescan_args_of(
    const backend_session::BackendServices& services, const std::optional<json::Value>& args);

// files_rescan through the Files route: progress is dropped.
RouteResult files_rescan_route(backend_session::BackendServices& services, const std::optional<json::Value>& args);

}  // namespace corv::commands::files
