// Compound-file reading: header, allocation tables, directory, top-level streams.

#include "core/metadata_tag_sheet_import/compound_file.h"
#include "core/metadata_tag_sheet_import/text_format.h"

#include <algorithm>
#include <cstring>
#include "core/metadata_tag_sheet_import/text_format.h"

namespace corv::metadata_tag_sheet_import::detail {
namespace {

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
// Same value as kFreeSector, but used for links between directory entries rather than for sectors.
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr std::string_view kSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

std::uint32_t u32(std::string_view b, std::size_t at) { return le32(b, at); }
std::uint16_t u16(std::string_view b, std::size_t at) { return le16(b, at); }
bool iequal(std::string_view a, std::string_view b) { return ascii_iequal(a, b); }

}  // namespace

// The loading order matters: the directory and the mini stream are both found by following chains
// in the allocation table, and the mini stream also needs the root entry from the directory.
Expected<CompoundFile> CompoundFile::open(std::string_view bytes) {
  // The size check covers every fixed header read below, including the last of the 109 table
  // entries, which ends at byte 512.
  if (bytes.size() < 512 || bytes.substr(0, 8) != kSignature) return std::unexpected("not a compound file");
  CompoundFile file(bytes);
  const std::uint16_t major = u16(bytes, 0x1A);
  file.sector_shift_ = u16(bytes, 0x1E);
  // Accepts little-endian files with 512-byte sectors in version 3 or 4096-byte sectors in version
  // 4. The mini sector shift must be 6, because read_mini_chain works with a fixed 64 bytes.
  if (u16(bytes, 0x1C) != 0xFFFE || !((major == 3 && file.sector_shift_ == 9) || (major == 4 && file.sector_shift_ == 12)) ||
      u16(bytes, 0x20) != 6) {
    return std::unexpected("unsupported compound file header");
  }
  // Counts the sectors after the header, which takes up the first one, and includes a partial last
  // sector. For 2000 bytes and 512-byte sectors: 3 - 1 + 1 = 3.
  file.sector_count_ = (bytes.size() >> file.sector_shift_) - 1 + ((bytes.size() & ((1u << file.sector_shift_) - 1)) ? 1 : 0);
  file.first_dir_ = u32(bytes, 0x30);
  file.mini_cutoff_ = u32(bytes, 0x38);
  file.first_mini_fat_ = u32(bytes, 0x3C);
  file.mini_fat_count_ = u32(bytes, 0x40);
  if (auto r = file.load_fat(); !r) return std::unexpected(r.error());
  if (auto r = file.load_directory(); !r) return std::unexpected(r.error());
  if (auto r = file.load_mini_stream(); !r) return std::unexpected(r.error());
  return file;
}

Expected<void> CompoundFile::load_fat() {
  const std::size_t sector_size = std::size_t{1} << sector_shift_;
  std::vector<std::uint32_t> fat_sectors;
  for (std::size_t i = 0; i < 109; ++i) {
    const std::uint32_t s = u32(bytes_, 0x4C + 4 * i);
    if (s == kFreeSector || s == kEndOfChain) break;
    fat_sectors.push_back(s);
  }
  std::uint32_t difat = u32(bytes_, 0x44);
  std::uint64_t hops = 0;
  while (difat != kEndOfChain && difat != kFreeSector) {
    // The hop count ends a cyclic chain, which cannot visit more sectors than the file has.
    if (difat >= sector_count_ || ++hops > sector_count_) return std::unexpected("invalid DIFAT chain");
    // Sector n starts at (n + 1) sector sizes because of the header: sector 2 of a 512-byte file
    // lies at 1536.
    const std::size_t at = (std::size_t{difat} + 1) << sector_shift_;
    if (at + sector_size > bytes_.size()) return std::unexpected("DIFAT sector lies beyond the end of the file");
    // The last four bytes link to the next DIFAT sector, leaving 127 entries in a 512-byte sector.
    // Free entries are skipped here, whereas in the header the first one ends the list.
    for (std::size_t i = 0; i + 1 < sector_size / 4; ++i) {
      const std::uint32_t s = u32(bytes_, at + 4 * i);
      if (s != kFreeSector && s != kEndOfChain) fat_sectors.push_back(s);
    }
    difat = u32(bytes_, at + sector_size - 4);
  }
  if (fat_sectors.size() > sector_count_) return std::unexpected("allocation table larger than the file");
  for (std::uint32_t s : fat_sectors) {
    const std::size_t at = (std::size_t{s} + 1) << sector_shift_;
    if (s >= sector_count_ || at + sector_size > bytes_.size()) {
      return std::unexpected("allocation table sector lies beyond the end of the file");
    }
    // Appending in list order makes the position in fat_ the sector number, so fat_[s] is the
    // successor of sector s.
    for (std::size_t i = 0; i < sector_size / 4; ++i) fat_.push_back(u32(bytes_, at + 4 * i));
  }
  return {};
}

// Serves both the regular and the mini table. A start of kEndOfChain gives an empty list. A chain
// longer than the table must have repeated a sector, which is how a cycle is noticed.
Expected<std::vector<std::uint32_t>> CompoundFile::chain(const std::vector<std::uint32_t>& table,
                                                         std::uint32_t start) const {
  std::vector<std::uint32_t> out;
  std::uint32_t s = start;
  while (s != kEndOfChain) {
    if (s >= table.size()) return std::unexpected(detail::format("sector chain leaves the allocation table at {}", s));
    if (out.size() >= table.size()) return std::unexpected("sector chain is cyclic");
    out.push_back(s);
    s = table[s];
  }
  return out;
}

Expected<std::string> CompoundFile::read_chain(std::uint32_t start, std::uint64_t size) const {
  // Checked first so that a corrupt size cannot cause a huge reservation below.
  if (size > bytes_.size()) return std::unexpected("stream is larger than the file");
  auto sectors = chain(fat_, start);
  if (!sectors) return std::unexpected(sectors.error());
  const std::size_t sector_size = std::size_t{1} << sector_shift_;
  if (sectors->size() * sector_size < size) return std::unexpected("stream is truncated");
  std::string out;
  out.reserve(size);
  for (std::uint32_t s : *sectors) {
    if (out.size() >= size) break;
    const std::size_t at = (std::size_t{s} + 1) << sector_shift_;
    // The last sector may be used in part: 700 bytes take 512 and then 188. Only the wanted bytes
    // have to exist, so a file may end inside its last sector.
    const std::size_t want = std::min<std::uint64_t>(sector_size, size - out.size());
    if (at > bytes_.size() || bytes_.size() - at < want) return std::unexpected("stream sector lies beyond the end of the file");
    out.append(bytes_.substr(at, want));
  }
  return out;
}

Expected<void> CompoundFile::load_directory() {
  auto directory = chain(fat_, first_dir_);
  if (!directory) return std::unexpected(directory.error());
  const std::size_t sector_size = std::size_t{1} << sector_shift_;
  for (std::uint32_t s : *directory) {
    const std::size_t at = (std::size_t{s} + 1) << sector_shift_;
    if (at + sector_size > bytes_.size()) return std::unexpected("directory sector lies beyond the end of the file");
    for (std::size_t e = at; e < at + sector_size; e += 128) {
      Entry entry;
      // The stored length is in bytes and is capped at the 64-byte name field, so a bad value
      // cannot read into the fields after it.
      const std::size_t name_bytes = std::min<std::size_t>(u16(bytes_, e + 64), 64);
      for (std::size_t i = 0; i + 1 < name_bytes; i += 2) {
        const std::uint16_t c = u16(bytes_, e + i);
        if (c == 0) break;
        // Characters outside ASCII become 0x7F, so such a name cannot match one of printable
        // ASCII.
        entry.name.push_back(c < 128 ? static_cast<char>(c) : '\x7F');
      }
      entry.type = static_cast<std::uint8_t>(bytes_[e + 66]);
      entry.left = u32(bytes_, e + 68);
      entry.right = u32(bytes_, e + 72);
      entry.child = u32(bytes_, e + 76);
      entry.start = u32(bytes_, e + 116);
      entry.size = u32(bytes_, e + 120);
      // The upper half of the size is read only with 4096-byte sectors; otherwise it is ignored.
      if (sector_shift_ == 12) entry.size |= std::uint64_t{u32(bytes_, e + 124)} << 32;
      // Unused entries are kept as well, because left, right and child refer to entries by
      // position.
      entries_.push_back(std::move(entry));
    }
  }
  if (entries_.empty() || entries_[0].type != 5) return std::unexpected("compound file has no root storage");
  return {};
}

Expected<void> CompoundFile::load_mini_stream() {
  if (mini_fat_count_ == 0 || first_mini_fat_ == kEndOfChain) return {};
  auto mini_fat = chain(fat_, first_mini_fat_);
  if (!mini_fat) return std::unexpected(mini_fat.error());
  // The table has no byte size of its own here, so the whole chain is read: its sector count times
  // the sector size.
  auto table = read_chain(first_mini_fat_, (std::uint64_t{mini_fat->size()}) << sector_shift_);
  if (!table) return std::unexpected(table.error());
  for (std::size_t i = 0; i + 4 <= table->size(); i += 4) mini_fat_.push_back(u32(*table, i));
  auto stream = read_chain(entries_[0].start, entries_[0].size);
  if (!stream) return std::unexpected(stream.error());
  mini_stream_ = std::move(*stream);
  return {};
}

Expected<std::string> CompoundFile::read_mini_chain(std::uint32_t start, std::uint64_t size) const {
  auto sectors = chain(mini_fat_, start);
  if (!sectors) return std::unexpected(sectors.error());
  if (sectors->size() * 64 < size) return std::unexpected("stream is truncated");
  std::string out;
  for (std::uint32_t s : *sectors) {
    if (out.size() >= size) break;
    // No sector is skipped here, unlike in the file itself, since the mini stream has no header.
    const std::size_t at = std::size_t{s} * 64;
    const std::size_t want = std::min<std::uint64_t>(64, size - out.size());
    if (at > mini_stream_.size() || mini_stream_.size() - at < want) return std::unexpected("mini stream is truncated");
    out.append(std::string_view(mini_stream_).substr(at, want));
  }
  return out;
}

// Walks the sibling tree under the root without relying on its sort order. A storage's child is
// never followed, so nested streams are not found. The result points into entries_ and is valid
// only as long as that vector is unchanged.
const CompoundFile::Entry* CompoundFile::find_top_level(std::string_view name) const {
  std::vector<std::uint32_t> stack{entries_[0].child};
  std::vector<bool> seen(entries_.size(), false);
  while (!stack.empty()) {
    const std::uint32_t id = stack.back();
    stack.pop_back();
    // The seen flags make damaged trees with loops end.
    if (id == kNoStream || id >= entries_.size() || seen[id]) continue;
    seen[id] = true;
    const Entry& entry = entries_[id];
    if (entry.type == 2 && iequal(entry.name, name)) return &entry;
    stack.push_back(entry.left);
    stack.push_back(entry.right);
  }
  return nullptr;
}

bool CompoundFile::has_stream(std::string_view name) const { return find_top_level(name) != nullptr; }

Expected<std::string> CompoundFile::read_stream(std::string_view name) const {
  const Entry* entry = find_top_level(name);
  if (entry == nullptr) return std::unexpected("stream not found");
  // Streams below the cutoff live in the mini stream: with a cutoff of 4096, 4095 bytes are read
  // from there and 4096 from regular sectors.
  if (entry->size < mini_cutoff_) return read_mini_chain(entry->start, entry->size);
  return read_chain(entry->start, entry->size);
}

}  // namespace corv::metadata_tag_sheet_import::detail
