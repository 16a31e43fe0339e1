/*
 * Builds error values through named factories and turns them back into a code or display text by
 * switching on the form. The I/O and JSON factories store text alone, so both conversions supply
 * fixed wording for those forms.
 */
#include "core/project_control/json_file_error.h"

namespace corv::project_json {

JsonFileError JsonFileError::io(std::string text) { return JsonFileError(Form::io, {}, std::move(text), {}); }

JsonFileError JsonFileError::json(std::string text) { return JsonFileError(Form::json, {}, std::move(text), {}); }

JsonFileError JsonFileError::coded(std::string_view code, std::string message,
                                   std::optional<std::filesystem::path> path) {
  return JsonFileError(Form::coded, std::string(code), std::move(message), std::move(path));
}

JsonFileError JsonFileError::records_build_failed(std::string database_error_text) {
  return coded("records_build_failed", std::move(database_error_text));
}

std::string_view JsonFileError::code() const {
  switch (form_) {
    case Form::io:
      return "io_error";
    case Form::json:
      return "malformed_json";
    case Form::coded:
      break;
  }
  return code_;
}

// A coded error with code "io_error" displays as "io_error: TEXT", unlike the I/O form's "I/O
// error: TEXT", though code() returns the same for both.
std::string JsonFileError::to_string() const {
  switch (form_) {
    case Form::io:
      return "I/O error: " + message_;
    case Form::json:
      return "JSON error: " + message_;
    case Form::coded:
      break;
  }
  return code_ + ": " + message_;
}

}  // namespace corv::project_json
