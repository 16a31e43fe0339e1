#pragma once

// Test helpers: unwrap expected values (a failure throws, which fails the test with the error's
// code and message), temporary directories, and reading small results.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/duckdb/db.h"

namespace corv::duckdb::testing {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class T>
T ok(Expected<T> expected) {
  if (!expected) throw Failure(expected.error().code + ": " + expected.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*expected);
}

// The error of an expected failure; a success fails the test.
template <class T>
Error error_of(const Expected<T>& expected) {
  if (expected) throw Failure("expected a failure, got a success");
  return expected.error();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corv-duckdb-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw Failure("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The single BIGINT value of a one-row, one-column query.
inline int64_t scalar(Connection& connection, std::string_view sql) {
  auto result = ok(connection.query(sql));
  auto chunk = result.next_chunk();
  if (!chunk || chunk->size() != 1) throw Failure("expected one row: " + std::string(sql));
  return chunk->column(0).values<int64_t>()[0];
}

}  // namespace corv::duckdb::testing
