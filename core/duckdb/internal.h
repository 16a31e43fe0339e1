#pragma once

// Private helpers shared by the implementation files of core/duckdb.

#include <duckdb.h>
#include <sys/types.h>

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "core/duckdb/db.h"

namespace corv::duckdb::detail {

// Identity of a database file. Two engine instances on one file do not see each other's writes and
// each checkpoint overwrites the other's, so a file is open at most once per process.
struct FileId {
  dev_t device;
  ino_t inode;
  auto operator<=>(const FileId&) const = default;
};

// One engine instance, shared by the Database and every Connection made from it, so the engine
// closes (and the file is released) only after the last of them.
struct Instance {
  duckdb_database database = nullptr;
  std::optional<FileId> file;  // registered as open while the instance lives
  ~Instance();
};

inline Error make_error(std::string_view code, std::string message) {
  return Error{std::string(code), std::move(message)};
}

// The engine's text when it gave one, `fallback` otherwise.
inline std::string engine_text(const char* text, std::string_view fallback) {
  return text != nullptr && *text != '\0' ? std::string(text) : std::string(fallback);
}

// The error of a failed query result: `interrupted` when an interrupt stopped it, `code` otherwise.
Error result_error(duckdb_result& result, std::string_view code);

// SQL text and names cross the C API as NUL-terminated strings; an embedded NUL would silently cut
// the text short, so such text is refused instead.
Expected<std::string> c_text(std::string_view text, std::string_view code, std::string_view what);

// Takes ownership of a duckdb_error_data: an Error with `code` when it holds one.
std::optional<Error> take_error_data(duckdb_error_data data, std::string_view code);

}  // namespace corv::duckdb::detail
