#pragma once

// Saving a legal document the page shows: the suggested file name and the contents are checked
// before any dialog opens, and the chosen file is replaced atomically.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corv::desktop {

inline constexpr std::size_t kLegalContentsLimit = 2'097'152;

// The name must be 3 to 180 bytes of ASCII letters, digits, ".", "_" and "-" ending in ".md"; the
// contents 1 byte to 2 MiB. The name is checked first.
std::expected<void, std::string> validate_legal_document_save(std::string_view suggested_filename,
                                                              std::string_view contents);

// Writes `contents` byte for byte to a temporary sibling of `path`, flushes it, renames it over
// `path` and flushes the directory: a failure leaves the old file as it was and no temporary. When
// `path` is a symbolic link, the file it points to is the one replaced (the link stays); a file
// being replaced keeps its permission bits.
// Failure: "Could not save legal document: " and the system's text.
std::expected<void, std::string> write_legal_document(const std::filesystem::path& path, std::string_view contents);

}  // namespace corv::desktop
