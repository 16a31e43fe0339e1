#pragma once

// Internal to the tag-sheet import: a ZIP archive over bytes in memory (libzip), its entry names,
// and entry readers that count what they deliver and fail past the expansion limit.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/metadata_tag_sheet_import/xml_reader.h"

struct zip;
struct zip_file;

namespace corv::metadata_tag_sheet_import::detail {

class ZipArchive {
 public:
  // Error: libzip's description.
  static Expected<ZipArchive> open(std::string_view bytes);

  std::uint64_t entry_count() const { return names_.size(); }
  const std::vector<std::string>& names() const { return names_; }
  // Declared uncompressed size of entry `index`, after checking that the entry opens.
  Expected<std::uint64_t> declared_size(std::uint64_t index) const;
  // The entry's data through a counting reader; error: libzip's description.
  Expected<class EntryReader> open_entry(std::uint64_t index) const;

 private:
  struct Closer {
    void operator()(zip* archive) const;
  };
  std::unique_ptr<zip, Closer> archive_;
  std::vector<std::string> names_;
};

// Reads one entry's decompressed data and counts it; past `limit` delivered bytes a read fails with
// "metadata_import_tag_sheet archive {path} expands to more than {limit} bytes".
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept = default;
  EntryReader& operator=(EntryReader&&) noexcept = default;

  void limit_to(std::string path_text, std::uint64_t limit);
  Expected<std::size_t> read(char* buffer, std::size_t size);
  XmlSource source();

 private:
  struct Closer {
    void operator()(zip_file* file) const;
  };
  explicit EntryReader(zip_file* file) : file_(file) {}
  std::unique_ptr<zip_file, Closer> file_;
  std::string path_text_;
  std::uint64_t limit_ = UINT64_MAX;
  std::uint64_t delivered_ = 0;
  friend class ZipArchive;
};

std::string expansion_message(std::string_view path_text);

// The one entry whose name equals `wanted` ignoring ASCII case; nothing when none does; the
// ambiguity message when several do.
Expected<std::optional<std::string>> find_archive_entry_name(const std::vector<std::string>& names,
                                                              std::string_view wanted, std::string_view path_text);
// Position of the entry named exactly `name`.
std::optional<std::uint64_t> archive_entry_index(const std::vector<std::string>& names, std::string_view name);

}  // namespace corv::metadata_tag_sheet_import::detail
