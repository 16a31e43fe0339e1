#include "desktop/legal_save.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "core/platform/fs.h"

namespace corv::desktop {
namespace {

bool filename_character(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

std::unexpected<std::string> save_failure(const platform::OsError& error) {
  return std::unexpected("Could not save legal document: " + error.text());
}

}  // namespace

std::expected<void, std::string> validate_legal_document_save(std::string_view name, std::string_view contents) {
  bool valid = name.size() >= 3 && name.size() <= 180 && name.ends_with(".md");
  for (unsigned char c : name) valid = valid && filename_character(c);
  if (!valid) return std::unexpected(std::string("The legal-document filename is invalid."));
  if (contents.empty() || contents.size() > kLegalContentsLimit) {
    return std::unexpected(std::string("The legal-document contents are invalid."));
  }
  return {};
}

std::expected<void, std::string> write_legal_document(const std::filesystem::path& path, std::string_view contents) {
  const std::filesystem::path dir = platform::containing_directory(path);
  std::random_device device;
  const std::filesystem::path temporary =
      dir / (".tmp-" + path.filename().string() + "-" + std::to_string(::getpid()) + "-" + std::to_string(device()));
  platform::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return save_failure(platform::last_error());
  auto written = platform::write_all(fd.get(), contents);
  if (written && ::fsync(fd.get()) != 0) written = std::unexpected(platform::last_error());
  if (auto closed = fd.close(); written && !closed) written = std::unexpected(closed.error());
  if (written) written = platform::rename_durable(temporary, path);
  if (!written) {
    ::unlink(temporary.c_str());
    return save_failure(written.error());
  }
  return {};
}

}  // namespace corv::desktop
