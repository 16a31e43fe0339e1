// libzip over memory, entry lookup by name and counted entry reads.

#include "core/metadata_tag_sheet_import/ooxml_archive.h"

#include <zip.h>

#include <cerrno>
#include "core/metadata_tag_sheet_import/text_format.h"

namespace corv::metadata_tag_sheet_import::detail {
namespace {

// Opens a ZIP held in memory through libzip and hands out readers that inflate one entry at a
// time. Opening copies the entry names in archive order, so a position in that list is also
// libzip's entry index, which the lookups at the end rely on. Readers count the bytes they deliver
// and fail past their limit. Errors come back as text, and the caller's bytes must outlive the
// archive.
std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

}  // namespace

void ZipArchive::Closer::operator()(zip* archive) const { zip_discard(archive); }
void EntryReader::Closer::operator()(zip_file* file) const { zip_fclose(file); }

std::string expansion_message(std::string_view path_text) {
  return detail::format("metadata_import_tag_sheet archive {} expands to more than {} bytes", path_text, kMaxExpandedBytes);
}

Expected<ZipArchive> ZipArchive::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which stays the caller's and is read in place.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    return std::unexpected(text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    // A failed open does not take over the source, so it is freed here; after a successful open
    // the archive owns it.
    zip_source_free(source);
    return std::unexpected(text);
  }
  zip_error_fini(&error);
  ZipArchive out;
  out.archive_.reset(archive);
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
    // A null name is kept as an empty one so that later names stay at their ZIP index.
    out.names_.emplace_back(name != nullptr ? name : "");
  }
  return out;
}

Expected<std::uint64_t> ZipArchive::declared_size(std::uint64_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_.get(), index, 0, &stat) != 0) return std::unexpected(zip_strerror(archive_.get()));
  auto opened = open_entry(index);
  if (!opened) return std::unexpected(opened.error());
  // An entry without a recorded size counts as 0, so a total of declared sizes can fall short of
  // the real one.
  return (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
}

Expected<EntryReader> ZipArchive::open_entry(std::uint64_t index) const {
  zip_file_t* file = zip_fopen_index(archive_.get(), index, 0);
  if (file == nullptr) return std::unexpected(zip_strerror(archive_.get()));
  return EntryReader(file);
}

void EntryReader::limit_to(std::string path_text, std::uint64_t limit) {
  path_text_ = std::move(path_text);
  limit_ = limit;
}

Expected<std::size_t> EntryReader::read(char* buffer, std::size_t size) {
  while (true) {
    const zip_int64_t got = zip_fread(file_.get(), buffer, size);
    if (got < 0) {
      zip_error_t* error = zip_file_get_error(file_.get());
      if (zip_error_code_system(error) == EINTR) continue;
      return std::unexpected(zip_error_strerror(error));
    }
    const auto n = static_cast<std::uint64_t>(got);
    // A sum that wraps comes out smaller than before and is pinned to UINT64_MAX.
    delivered_ = delivered_ + n < delivered_ ? UINT64_MAX : delivered_ + n;
    if (delivered_ > limit_) return std::unexpected(expansion_message(path_text_));
    return static_cast<std::size_t>(n);
  }
}

XmlSource EntryReader::source() {
  // The callback holds this reader's address, so the reader must neither move nor go away while it
  // is in use.
  return [this](char* buffer, std::size_t size) { return read(buffer, size); };
}

Expected<std::optional<std::string>> find_archive_entry_name(const std::vector<std::string>& names,
                                                              std::string_view wanted, std::string_view path_text) {
  std::optional<std::string> found;
  for (const std::string& name : names) {
    if (!ascii_iequal(name, wanted)) continue;
    // The scan goes on after a match, so Xl/a.xml beside xl/a.xml is refused instead of the first
    // one winning.
    if (found) {
      return std::unexpected(detail::format("metadata_import_tag_sheet archive {} contains ambiguous OOXML package entries for {}",
                                         path_text, wanted));
    }
    found = name;
  }
  return found;
}

std::optional<std::uint64_t> archive_entry_index(const std::vector<std::string>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace corv::metadata_tag_sheet_import::detail
