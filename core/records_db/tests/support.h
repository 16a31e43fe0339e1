#pragma once

// Test helpers: unwrap expected values (a failure throws, which fails the test with its code and
// message), temporary directories, and small queries on a handle's main connection.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/records_db/records_db.h"

namespace corv::records_db::testing {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class T, class E>
T ok(std::expected<T, E> expected) {
  if (!expected) {
    if constexpr (std::is_convertible_v<E, std::string>) {
      throw Failure(std::string(expected.error()));
    } else {
      throw Failure(expected.error().code + ": " + expected.error().message);
    }
  }
  if constexpr (!std::is_void_v<T>) return std::move(*expected);
}

template <class T>
RecordsDbError error_of(const Expected<T>& expected) {
  if (expected) throw Failure("expected a failure, got a success");
  return expected.error();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corv-records-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw Failure("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs statements on the handle's main connection.
inline void exec(const RecordsDb& db, std::initializer_list<std::string> statements) {
  auto guard = ok(db.lock_connection("test"));
  for (const auto& sql : statements) ok(guard.connection().execute(sql));
}

// The single integer value of a one-row, one-column query (any integer type, cast to BIGINT).
inline std::int64_t scalar(duckdb::Connection& connection, const std::string& sql) {
  auto result = ok(connection.query("SELECT (" + sql + ")::BIGINT"));
  auto chunk = result.next_chunk();
  if (!chunk || chunk->size() != 1) throw Failure("expected one row: " + sql);
  return chunk->column(0).values<std::int64_t>()[0];
}

inline std::int64_t scalar(const RecordsDb& db, const std::string& sql) {
  auto guard = ok(db.lock_connection("test"));
  return scalar(guard.connection(), sql);
}

// A `_project_file` row.
inline std::string file_row(std::uint32_t id, const std::string& path, const std::string& serial,
                            const std::string& record_count, std::uint64_t memory = 0) {
  return "INSERT INTO _project_file VALUES (" + std::to_string(id) + ", '" + path + "', '" + path + "', " + serial +
         ", NULL, " + record_count + ", " + std::to_string(memory) + ")";
}

// A DET row of project file `id` at `time` (SQL text, NULL allowed).
inline std::string det_row(std::uint32_t id, std::uint64_t offset, const std::string& time) {
  return "INSERT INTO \"DET\" (_project_file_id, _file_record_offset, \"Device Time (UTC)\", \"Full ID\") VALUES (" +
         std::to_string(id) + ", " + std::to_string(offset) + ", " + time + ", 'A69-1601-1')";
}

}  // namespace corv::records_db::testing
