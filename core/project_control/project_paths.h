#pragma once

// Project file paths as the control directory stores them: relative to the project folder, "/"
// between components, compared and ordered as byte strings.

#include <expected>
#include <string>
#include <string_view>

#include "core/project_control/json_file_error.h"

namespace corv::project_paths {

// Replaces every "\" with "/"; refuses a text that is empty, begins with "/", contains "://" or has
// ":" as its second character; drops empty and "." components; refuses a ".." component and a text
// with no component left; joins the rest with "/". A refusal is coded `invalid_path` "invalid
// project file path " + the slash-converted text in debug form, without a path.
std::expected<std::string, project_json::JsonFileError> normalize_relative_path(std::string_view path);

// With every "\" read as "/": not empty, neither begins nor ends with "/", and no component is
// empty, begins with "." or equals "Corvantiline.project". Drive prefixes and "://" are not refused.
bool is_safe_relative_path(std::string_view path);

// A safe relative path whose file name is a receiver-log file name: valid UTF-8, at least four bytes,
// ending in ".csv" in any ASCII letter case.
bool is_governed_receiver_log_path(std::string_view path);

// Succeeds when `normalize_relative_path` returns `path` unchanged; otherwise coded
// `invalid_project_file_path` LABEL + " " + the path in debug form + " is not a canonical project
// file path", without a path.
std::expected<void, project_json::JsonFileError> check_canonical_path(std::string_view label, std::string_view path);

// `text` in double quotes with quotes, backslashes and control characters escaped, as messages show
// paths and texts.
std::string debug_form(std::string_view text);

}  // namespace corv::project_paths
