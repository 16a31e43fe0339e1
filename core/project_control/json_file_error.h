#pragma once

// The error value of the whole project-file layer (control directory primitives, state documents,
// loading, creation and opening, and the Dataset publications built on them).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corv::project_json {

class JsonFileError {
 public:
  enum class Form {
    io,     // a plain file-system failure: the system's error text
    json,   // a record could not be serialised: the JSON layer's text
    coded,  // a stable code, a message and optionally the path concerned
  };

  static JsonFileError io(std::string text);
  static JsonFileError json(std::string text);
  static JsonFileError coded(std::string_view code, std::string message,
                             std::optional<std::filesystem::path> path = std::nullopt);
  // Coded `records_build_failed` with the records database error's display text and no path.
  static JsonFileError records_build_failed(std::string database_error_text);

  Form form() const { return form_; }
  // The coded form's code; "io_error" for the I/O form and "malformed_json" for the JSON form, so
  // that every error has a code where a caller needs one.
  std::string_view code() const;
  // The coded form's message, or the system's / JSON layer's text.
  const std::string& message() const { return message_; }
  // The file concerned (coded form only); not part of the display text.
  const std::optional<std::filesystem::path>& path() const { return path_; }

  // "I/O error: TEXT", "JSON error: TEXT", or "CODE: MESSAGE".
  std::string to_string() const;

  bool operator==(const JsonFileError&) const = default;

 private:
  JsonFileError(Form form, std::string code, std::string message, std::optional<std::filesystem::path> path)
      : form_(form), code_(std::move(code)), message_(std::move(message)), path_(std::move(path)) {}

  Form form_;
  std::string code_;
  std::string message_;
  std::optional<std::filesystem::path> path_;
};

}  // namespace corv::project_json
