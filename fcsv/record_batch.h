// Column batches of text in the Arrow memory layout, and their export through the Arrow C data
// interface.
//
// A RecordBatch holds one column per field, each an immutable Array shared by pointer, so copying a
// batch is cheap and columns can be shared between batches. Three column types exist:
//   Null        no buffers; every slot is null.
//   Utf8        validity bitmap (LSB order, absent when no slot is null), int32 offsets (length + 1
//               entries, first 0), UTF-8 value bytes.
//   Dictionary  Dictionary(Int32, Utf8): validity bitmap, int32 keys, and a Utf8 dictionary array
//               without nulls whose values the keys index.
// Buffers are aligned for any scalar type (malloc alignment). Arrays are never modified after they
// are built, so one array may be read from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fcsv/arrow_abi.h"

namespace corv::fcsv {

enum class DataType { Null, Utf8, Dictionary };

// The display form of a type: "Null", "Utf8" or "Dictionary(Int32, Utf8)".
std::string_view to_string(DataType type);

// An owned byte buffer, aligned for any scalar type. `size` bytes are in use out of `capacity`
// allocated.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::size_t capacity);
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  // Makes room for at least `capacity` bytes in total; contents are kept.
  void reserve(std::size_t capacity) {
    if (capacity > capacity_) grow_to(capacity);
  }
  // Sets the size; bytes added by growing are uninitialised.
  void resize(std::size_t size) {
    if (size > capacity_) grow_to(size > capacity_ * 2 ? size : capacity_ * 2);
    size_ = size;
  }
  // Sets the size; bytes added by growing are zero.
  void resize_zeroed(std::size_t size);
  // Sets the size as appends of at most 64 bytes each would, with the capacity grown by the same
  // doublings; bytes added are uninitialised.
  void resize_as_appended(std::size_t size) {
    if (size > capacity_) grow_as_appended(size);
    size_ = size;
  }
  void append(const void* bytes, std::size_t count) {
    const std::size_t old = size_;
    resize(old + count);
    if (count != 0) std::memcpy(data_ + old, bytes, count);
  }
  void clear() { size_ = 0; }

  template <class T>
  T* as() {
    return reinterpret_cast<T*>(data_);
  }
  template <class T>
  const T* as() const {
    return reinterpret_cast<const T*>(data_);
  }

 private:
  void grow_to(std::size_t capacity);
  void grow_as_appended(std::size_t size);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// One immutable column. Construct with the make_* functions below or from the parser.
struct Array {
  DataType type = DataType::Null;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  Buffer validity;  // bit i set = slot i holds a value; empty when null_count is 0 (or type Null)
  Buffer offsets;   // Utf8: int32 × (length + 1)
  Buffer values;    // Utf8: value bytes; Dictionary: int32 keys × length
  std::shared_ptr<const Array> dictionary;  // Dictionary: Utf8 values without nulls

  bool is_null(std::int64_t row) const;
  // The text of a slot (decoded through the dictionary); absent for a null slot. `row` must be
  // below `length`.
  std::optional<std::string_view> text(std::int64_t row) const;
  // Total memory of the array: allocated buffer bytes plus the array's own structure, the
  // dictionary's included.
  std::uint64_t memory_size() const;
};

// Builds a Utf8 array (nullopt = null), a Dictionary array (keys index `values`; nullopt = null),
// or an all-null array of any type and the given length.
std::shared_ptr<const Array> make_utf8_array(std::span<const std::optional<std::string_view>> cells);
std::shared_ptr<const Array> make_dictionary_array(std::span<const std::optional<std::int32_t>> keys,
                                                   std::span<const std::string_view> values);
std::shared_ptr<const Array> make_null_array(DataType type, std::int64_t length);

struct Field {
  std::string name;
  DataType type = DataType::Utf8;
  bool nullable = true;

  bool operator==(const Field&) const = default;
};

struct Schema {
  std::vector<Field> fields;

  // Index of the first field named `name`, if any.
  std::optional<std::size_t> field_index(std::string_view name) const;
  bool operator==(const Schema&) const = default;
};

struct RecordBatch {
  std::shared_ptr<const Schema> schema;
  std::vector<std::shared_ptr<const Array>> columns;  // one per field, each `num_rows` long
  std::int64_t num_rows = 0;

  // Sum of the columns' memory_size().
  std::uint64_t memory_size() const;
};

// Exports `batch` as a struct array ("+s") with one child per column, through the Arrow C data
// interface. On return both structures are owned by the caller, who must call their release
// callbacks; they keep the batch's arrays alive independently of `batch`. Never fails.
void export_record_batch(const RecordBatch& batch, ArrowSchema* out_schema, ArrowArray* out_array);

}  // namespace corv::fcsv
