/*
 * Owns the bytes of a column and builds and reads the arrays laid out in them. The make functions
 * fill an Array's buffers and return it as const; is_null and text then read single cells, a
 * dictionary array passing its key on to the Utf8 array it holds. When no cell is null, the Utf8
 * and dictionary builders leave the validity bitmap empty, and is_null reads that as every row
 * present.
 */
#include "fcsv/record_batch.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace corv::fcsv {
namespace {

constexpr std::size_t kAlignment = 64;  // capacity granule

// Integer division drops the remainder: 1 and 64 give 64, 65 gives 128.
std::size_t round_up(std::size_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

// Bits count from the lowest of each byte, so row 10 is bit 2 of byte 1. Bits are only ever set,
// so the bitmap has to start zeroed.
void set_bit(std::uint8_t* bits, std::int64_t i) { bits[i >> 3] |= static_cast<std::uint8_t>(1u << (i & 7)); }

}  // namespace

std::string_view to_string(DataType type) {
  switch (type) {
    case DataType::Null:
      return "Null";
    case DataType::Utf8:
      return "Utf8";
    case DataType::Dictionary:
      return "Dictionary(Int32, Utf8)";
  }
  return "Null";
}

// ---------------------------------------------------------------------------------------------
// Buffer

Buffer::Buffer(std::size_t capacity) { reserve(capacity); }

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  // Without this check a self-move would free the block and then keep the dangling pointer.
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Buffer::~Buffer() { std::free(data_); }

// On the first call data_ is null and realloc acts as malloc. Only the capacity changes here;
// size_ stays with the caller.
void Buffer::grow_to(std::size_t capacity) {
  // realloc moves large blocks by remapping pages instead of copying them.
  const std::size_t rounded = round_up(std::max<std::size_t>(capacity, kAlignment));
  void* grown = std::realloc(data_, rounded);
  // Running out of memory ends the process, so callers have no failure to handle.
  if (grown == nullptr) {
    std::fputs("fcsv: out of memory\n", stderr);
    std::abort();
  }
  data_ = static_cast<std::uint8_t*>(grown);
  capacity_ = rounded;
}

void Buffer::grow_as_appended(std::size_t size) {
  // A small append past the capacity doubles it (the first one allocates the granule).
  std::size_t capacity = capacity_;
  while (capacity < size) capacity = capacity == 0 ? kAlignment : capacity * 2;
  grow_to(capacity);
}

void Buffer::resize_zeroed(std::size_t size) {
  // Read before resize changes it, so that only the added bytes are cleared; shrinking clears
  // nothing.
  const std::size_t old = size_;
  resize(size);
  if (size > old) std::memset(data_ + old, 0, size - old);
}

// ---------------------------------------------------------------------------------------------
// Array

bool Array::is_null(std::int64_t row) const {
  // Must come first: a Null array has no bitmap, which the next check would take for no nulls.
  if (type == DataType::Null) return true;
  if (null_count == 0 || validity.empty()) return false;
  return (validity.data()[row >> 3] & (1u << (row & 7))) == 0;
}

std::optional<std::string_view> Array::text(std::int64_t row) const {
  if (is_null(row)) return std::nullopt;
  if (type == DataType::Utf8) {
    const auto* off = offsets.as<std::int32_t>();
    // The view points into this array's buffer and is valid only as long as that is.
    return std::string_view(reinterpret_cast<const char*>(values.data()) + off[row],
                            static_cast<std::size_t>(off[row + 1] - off[row]));
  }
  // The key is used without a range check. Null rows have already returned, so their filler keys
  // are never looked up.
  return dictionary->text(values.as<std::int32_t>()[row]);
}

std::uint64_t Array::memory_size() const {
  // Counts capacity, not used size; a dictionary shared by several arrays is counted in full for
  // each.
  std::uint64_t size = sizeof(Array) + validity.capacity() + offsets.capacity() + values.capacity();
  if (dictionary) size += dictionary->memory_size();
  return size;
}

std::shared_ptr<const Array> make_utf8_array(std::span<const std::optional<std::string_view>> cells) {
  auto array = std::make_shared<Array>();
  array->type = DataType::Utf8;
  array->length = static_cast<std::int64_t>(cells.size());
  array->offsets.resize((cells.size() + 1) * sizeof(std::int32_t));
  auto* off = array->offsets.as<std::int32_t>();
  off[0] = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i]) array->values.append(cells[i]->data(), cells[i]->size());
    // A null repeats the previous end: "ab", null, "c" give offsets 0, 2, 2, 3. Only the bitmap
    // tells a null from an empty text.
    off[i + 1] = static_cast<std::int32_t>(array->values.size());
    if (!cells[i]) ++array->null_count;
  }
  if (array->null_count != 0) {
    // One bit per cell, rounded up to whole bytes: 9 cells take 2.
    array->validity.resize_zeroed((cells.size() + 7) / 8);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (cells[i]) set_bit(array->validity.data(), static_cast<std::int64_t>(i));
    }
  }
  return array;
}

std::shared_ptr<const Array> make_dictionary_array(std::span<const std::optional<std::int32_t>> keys,
                                                   std::span<const std::string_view> values) {
  std::vector<std::optional<std::string_view>> dictionary_cells(values.begin(), values.end());
  auto array = std::make_shared<Array>();
  array->type = DataType::Dictionary;
  array->length = static_cast<std::int64_t>(keys.size());
  array->dictionary = make_utf8_array(dictionary_cells);
  array->values.resize(keys.size() * sizeof(std::int32_t));
  auto* out = array->values.as<std::int32_t>();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // A null key is stored as 0 to keep the keys aligned with the rows; the cleared validity bit
    // hides it.
    out[i] = keys[i].value_or(0);
    if (!keys[i]) ++array->null_count;
  }
  if (array->null_count != 0) {
    array->validity.resize_zeroed((keys.size() + 7) / 8);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i]) set_bit(array->validity.data(), static_cast<std::int64_t>(i));
    }
  }
  return array;
}

std::shared_ptr<const Array> make_null_array(DataType type, std::int64_t length) {
  auto array = std::make_shared<Array>();
  array->type = type;
  array->length = length;
  array->null_count = length;
  if (type == DataType::Null) return array;
  const auto count = static_cast<std::size_t>(length);
  array->validity.resize_zeroed((count + 7) / 8);
  if (type == DataType::Utf8) {
    array->offsets.resize_zeroed((count + 1) * sizeof(std::int32_t));
  } else {
    array->values.resize_zeroed(count * sizeof(std::int32_t));
    // The keys are all 0 and this dictionary is empty, which works because is_null answers before
    // any lookup.
    array->dictionary = make_utf8_array({});
  }
  return array;
}

// ---------------------------------------------------------------------------------------------
// Schema and batch

std::optional<std::size_t> Schema::field_index(std::string_view name) const {
  // With duplicate names the first field wins.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return i;
  }
  return std::nullopt;
}

std::uint64_t RecordBatch::memory_size() const {
  std::uint64_t size = 0;
  for (const auto& column : columns) size += column->memory_size();
  return size;
}

}  // namespace corv::fcsv
