#pragma once

// Internal to the Dataset scan: texts of paths and system errors, the streaming SHA-256 digest, and
// component-wise path prefixes. Not part of any module's contract.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corv::project_dataset::detail {

// Whether `bytes` is well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// The path's bytes as text, each maximal ill-formed UTF-8 subpart replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// An operating-system error as messages show it: the system's description and the error number,
// "Permission denied (os error 13)".
std::string os_error_text(int code);

// The part of `path` below `prefix`, compared component by component ("/a/bc" is not below "/a/b");
// none when `prefix` is not a prefix. Both must be absolute and lexically normal (canonical).
std::optional<std::filesystem::path> relative_below(const std::filesystem::path& prefix,
                                                    const std::filesystem::path& path);

// SHA-256 over the bytes fed to it, in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const char* data, std::size_t size);
  // The digest as 64 lower-case hexadecimal digits; the object is spent afterwards.
  std::string hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// SHA-256 of `text` in lower-case hexadecimal.
std::string sha256_hex(std::string_view text);

}  // namespace corv::project_dataset::detail
