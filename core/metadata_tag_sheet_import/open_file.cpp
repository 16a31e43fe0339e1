// Opening a chosen tag-sheet path: an ordinary file, the same file while it is opened, read whole
// under the size limit, then handed to the reader of its kind.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include "core/metadata_tag_sheet_import/text_format.h"

#include "core/metadata_tag_sheet_import/tag_sheet_import.h"
#include "core/metadata_tag_sheet_import/text_format.h"
#include "core/platform/fs.h"

namespace corv::metadata_tag_sheet_import {
namespace {

// Turns a path into a parsed tag table through an ordered chain of checks: the path itself, its
// extension, then the opened file's identity, type and size, and last the bytes as they are read.
// Each failing step returns its own message, so later steps can rely on the earlier ones. Once the
// file is open, its type, size and content all come from the one descriptor and so describe the
// same file. The extension and the first eight bytes together choose the reader.
constexpr std::string_view kSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

std::string system_text(int error) { return std::strerror(error); }

// O_NOFOLLOW makes the open fail if the last path component has become a link since the lstat
// check. O_NONBLOCK keeps a FIFO without a writer from blocking the open, so the regular-file
// check can still be reached.
int open_no_follow(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Opens the path a second time the same way and compares device and inode with the open file.
bool same_file_identity(const std::filesystem::path& path, const struct stat& opened) {
  platform::UniqueFd second(open_no_follow(path));
  // A path that can no longer be opened counts as changed.
  if (second.get() < 0) return false;
  struct stat st {};
  if (::fstat(second.get(), &st) != 0) return false;
  // Both fields are needed, because inode numbers are unique only within one device.
  return st.st_dev == opened.st_dev && st.st_ino == opened.st_ino;
}

Expected<std::string> read_bounded(int fd, const std::string& p) {
  std::string bytes;
  // One byte beyond the limit is enough to tell a file of exactly 67108864 bytes, which passes,
  // from a longer one. This catches a file that grew after its size was checked.
  const std::uint64_t cap = kMaxFileBytes + 1;
  std::vector<char> buffer(1 << 20);
  while (bytes.size() < cap) {
    // The last request shrinks to what the cap leaves: after 64 full reads of 1 MiB only one byte
    // is asked for.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), cap - bytes.size()));
    const ssize_t got = ::read(fd, buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(detail::format("metadata_import_tag_sheet could not read {}: {}", p, system_text(errno)));
    }
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (bytes.size() > kMaxFileBytes) {
    return std::unexpected(detail::format("metadata_import_tag_sheet file {} exceeds the file size limit of {} bytes while reading",
                                       p, kMaxFileBytes));
  }
  return bytes;
}

}  // namespace

std::optional<std::string> spreadsheet_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // The last dot decides: "tags.v2.XLSX" gives "xlsx", and a name ending in a dot gives an empty
  // extension rather than none.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  return detail::ascii_lower(std::string_view(name).substr(dot + 1));
}

Expected<TagSheetTable> open_tag_sheet_file(const std::filesystem::path& path) {
  const std::string p = path.string();
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0) {
    return std::unexpected(detail::format("metadata_import_tag_sheet could not access {}: {}", p, system_text(errno)));
  }
  if (S_ISLNK(link.st_mode)) {
    return std::unexpected(detail::format("metadata_import_tag_sheet path must be a spreadsheet file, not a symbolic link: {}", p));
  }
  const std::string not_a_file = detail::format("metadata_import_tag_sheet path must be a spreadsheet file: {}", p);
  // Tested before the extension, so a directory gets this message whatever its name is.
  if (S_ISDIR(link.st_mode)) return std::unexpected(not_a_file);
  const auto extension = spreadsheet_extension(path);
  if (!extension || (*extension != "xls" && *extension != "xlsx" && *extension != "xlsm")) {
    return std::unexpected("metadata_import_tag_sheet only accepts spreadsheet files with one of these extensions: xls, xlsx, xlsm");
  }
  platform::UniqueFd fd(open_no_follow(path));
  if (fd.get() < 0) {
    return std::unexpected(detail::format("metadata_import_tag_sheet could not open {}: {}", p, system_text(errno)));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return std::unexpected(detail::format("metadata_import_tag_sheet could not inspect {}: {}", p, system_text(errno)));
  }
  if (!same_file_identity(path, opened)) {
    return std::unexpected(detail::format("metadata_import_tag_sheet path changed while opening the spreadsheet file: {}", p));
  }
  // FIFOs, sockets and devices are refused here with directories and links.
  if (!S_ISREG(opened.st_mode)) return std::unexpected(not_a_file);
  const auto size = static_cast<std::uint64_t>(opened.st_size);
  if (size > kMaxFileBytes) {
    return std::unexpected(detail::format("metadata_import_tag_sheet file {} is {} bytes, which exceeds the file size limit of {} bytes",
                                       p, size, kMaxFileBytes));
  }
  auto bytes = read_bounded(fd.get(), p);
  if (!bytes) return std::unexpected(bytes.error());
  // An .xls file without this signature goes to the OOXML reader, while .xlsx and .xlsm files go
  // there whatever their first bytes are.
  if (*extension == "xls" && bytes->size() >= 8 && std::string_view(*bytes).substr(0, 8) == kSignature) {
    return read_legacy_tag_sheet(path, *bytes);
  }
  return read_ooxml_tag_sheet(path, *bytes);
}

}  // namespace corv::metadata_tag_sheet_import
