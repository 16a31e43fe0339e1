/*
 * Rebuilds the hash slots of a string set as it grows and turns the finished set into an array by
 * handing over its buffers uncopied.
 */
#include "string_index.h"

namespace corv::fcsv::detail {

void StringIndex::rehash(std::size_t slot_count) {
  std::vector<std::uint64_t> fresh(slot_count, 0);
  // The mask replaces a modulo only while slot_count is a power of two: 64 slots give mask 63.
  const std::size_t mask = slot_count - 1;
  for (std::uint32_t number = 0; number < count_; ++number) {
    const std::string_view text = at(number);
    const std::uint64_t h = hash_bytes(text.data(), text.size());
    std::size_t i = static_cast<std::size_t>(h) & mask;
    while (fresh[i] != 0) i = (i + 1) & mask;
    fresh[i] = (h & 0xFFFF'FFFF'0000'0000ULL) | (number + 1);
  }
  slots_ = std::move(fresh);
  mask_ = mask;
}

std::shared_ptr<const Array> StringIndex::finish() {
  auto array = std::make_shared<Array>();
  array->type = DataType::Utf8;
  array->length = static_cast<std::int64_t>(count_);
  array->offsets = std::move(offsets_);
  array->values = std::move(values_);
  *this = StringIndex();
  return array;
}

}  // namespace corv::fcsv::detail
