#include "desktop/legal_save.h"

#include <unistd.h>

#include "core/platform/fs.h"
#include "desktop/sibling_write.h"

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
  auto temporary = write_temporary_sibling(path, contents);
  if (!temporary) return save_failure(temporary.error().error);
  if (auto moved = platform::rename_durable(*temporary, path); !moved) {
    ::unlink(temporary->c_str());
    return save_failure(moved.error());
  }
  return {};
}

}  // namespace corv::desktop
