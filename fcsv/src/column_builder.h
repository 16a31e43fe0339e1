// Builders that collect one column's cells of a batch as text: plain (Utf8) or dictionary-encoded
// with int32 keys. Appends are amortised O(1) and allocate nothing per cell.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "fcsv/parser.h"
#include "fcsv/record_batch.h"
#include "byte_ops.h"
#include "string_index.h"

namespace corv::fcsv::detail {

// Largest distinct-value count a dictionary column holds in one batch before it becomes text.
inline constexpr std::size_t kDictionaryLimit = 4'096;

// Validity bits of a column, materialised only once the first null arrives.
class ValidityBuilder {
 public:
  void push(std::int64_t index, bool valid) {
    if (!active_) {
      if (valid) return;
      activate(index);
    }
    if ((index & 7) == 0) {
      const std::uint8_t zero = 0;
      bits_.append(&zero, 1);
    }
    if (valid) bits_.data()[index >> 3] |= static_cast<std::uint8_t>(1u << (index & 7));
  }
  // Pushes `count` nulls from `index` on, as `count` pushes would.
  void push_nulls(std::int64_t index, std::int64_t count) {
    if (count == 0) return;
    if (!active_) activate(index);
    const std::size_t old = bits_.size();
    bits_.resize_as_appended(static_cast<std::size_t>((index + count + 7) >> 3));
    if (bits_.size() > old) std::memset(bits_.data() + old, 0, bits_.size() - old);
  }
  bool is_valid(std::int64_t index) const {
    return !active_ || (bits_.data()[index >> 3] & (1u << (index & 7))) != 0;
  }
  std::size_t reserved_bytes() const { return bits_.capacity(); }
  // The bitmap, or an empty buffer when there is no null; the builder is empty afterwards.
  Buffer finish(std::int64_t null_count);

 private:
  void activate(std::int64_t valid_count);

  Buffer bits_;
  bool active_ = false;
};

class TextBuilder {
 public:
  TextBuilder() : TextBuilder(0, 0) {}
  TextBuilder(std::size_t value_capacity, std::size_t byte_capacity);
  explicit TextBuilder(Unallocated) {}

  // False (nothing appended) when the batch's text would pass 2^31 - 1 bytes.
  bool append(std::string_view text) {
    const std::size_t end = values_.size() + text.size();
    if (end > 0x7FFF'FFFFu) return false;
    const std::size_t old = values_.size();
    values_.resize(end);
    copy_bytes(values_.data() + old, text.data(), text.size());
    push_offset(static_cast<std::int32_t>(end));
    validity_.push(length_++, true);
    return true;
  }
  void append_null() {
    push_offset(static_cast<std::int32_t>(values_.size()));
    validity_.push(length_++, false);
    ++null_count_;
  }
  // As `count` calls of append_null, in one pass.
  void append_nulls(std::int64_t count) {
    const auto end = static_cast<std::int32_t>(values_.size());
    const std::size_t old = offsets_.size();
    offsets_.resize_as_appended(old + static_cast<std::size_t>(count) * sizeof end);
    std::fill_n(reinterpret_cast<std::int32_t*>(offsets_.data() + old), count, end);
    validity_.push_nulls(length_, count);
    length_ += count;
    null_count_ += count;
  }
  std::int64_t length() const { return length_; }
  std::int64_t non_null() const { return length_ - null_count_; }
  std::size_t value_bytes() const { return values_.size(); }
  // Bytes the builder holds allocated, used or not.
  std::size_t reserved_bytes() const {
    return offsets_.capacity() + values_.capacity() + validity_.reserved_bytes();
  }
  // Utf8 array, or a Null array when no cell holds a value. The builder is spent afterwards.
  std::shared_ptr<const Array> finish();

 private:
  void push_offset(std::int32_t offset) {
    const std::size_t old = offsets_.size();
    offsets_.resize(old + sizeof offset);
    std::memcpy(offsets_.data() + old, &offset, sizeof offset);
  }

  Buffer offsets_;
  Buffer values_;
  ValidityBuilder validity_;
  std::int64_t length_ = 0;
  std::int64_t null_count_ = 0;
};

class DictionaryBuilder {
 public:
  DictionaryBuilder() = default;
  explicit DictionaryBuilder(Unallocated) : dictionary_(Unallocated{}) {}

  // False (nothing appended) when the dictionary's text would pass 2^31 - 1 bytes.
  bool append(std::string_view text) {
    if (last_key_ < 0 || !is_last(text)) {
      const std::int64_t key = dictionary_.find_or_insert(text);
      if (key < 0) return false;
      last_key_ = key;
    }
    push_key(static_cast<std::int32_t>(last_key_));
    validity_.push(length_++, true);
    return true;
  }
  void append_null() {
    push_key(0);
    validity_.push(length_++, false);
    ++null_count_;
  }
  // As `count` calls of append_null, in one pass.
  void append_nulls(std::int64_t count) {
    const std::size_t old = keys_.size();
    keys_.resize_as_appended(old + static_cast<std::size_t>(count) * sizeof(std::int32_t));
    std::memset(keys_.data() + old, 0, keys_.size() - old);
    validity_.push_nulls(length_, count);
    length_ += count;
    null_count_ += count;
  }
  std::int64_t length() const { return length_; }
  std::int64_t non_null() const { return length_ - null_count_; }
  std::size_t distinct() const { return dictionary_.size(); }
  // Bytes the builder holds allocated, used or not.
  std::size_t reserved_bytes() const {
    return dictionary_.reserved_bytes() + keys_.capacity() + validity_.reserved_bytes();
  }
  // A text builder holding the same cells; false when they pass 2^31 - 1 bytes.
  bool to_text(TextBuilder& out) const;
  // Dictionary array, or a Null array when no cell holds a value. The builder is spent afterwards.
  std::shared_ptr<const Array> finish();

 private:
  void push_key(std::int32_t key) {
    const std::size_t old = keys_.size();
    keys_.resize(old + sizeof key);
    std::memcpy(keys_.data() + old, &key, sizeof key);
  }
  // Cells of a column often repeat the cell above; that case skips the hash lookup.
  bool is_last(std::string_view text) const {
    const std::string_view last = dictionary_.at(static_cast<std::uint32_t>(last_key_));
    return last.size() == text.size() && equal_bytes(last.data(), text.data(), text.size());
  }

  StringIndex dictionary_;
  std::int64_t last_key_ = -1;
  Buffer keys_;
  ValidityBuilder validity_;
  std::int64_t length_ = 0;
  std::int64_t null_count_ = 0;
};

// One column of a record-type table: its current kind and the builder of that kind. A dictionary
// column that passes kDictionaryLimit distinct values in a batch turns into a text column for good.
class ColumnBuilder {
 public:
  explicit ColumnBuilder(ColumnKind kind);

  ColumnKind kind() const { return kind_; }
  // Cells staged, and those of them that hold a value.
  std::int64_t length() const { return kind_ == ColumnKind::Text ? text_.length() : dictionary_.length(); }
  std::int64_t non_null() const { return kind_ == ColumnKind::Text ? text_.non_null() : dictionary_.non_null(); }
  // Bytes the builder holds allocated, used or not.
  std::size_t reserved_bytes() const { return text_.reserved_bytes() + dictionary_.reserved_bytes(); }
  // Appends a cell (empty = null). False when the column's text would not fit a batch column.
  bool append(std::string_view cell) {
    if (cell.empty()) {
      append_null();
      return true;
    }
    if (kind_ == ColumnKind::Text) return text_.append(cell);
    if (!dictionary_.append(cell)) return false;
    return dictionary_.distinct() <= kDictionaryLimit || convert_to_text();
  }
  void append_null() {
    if (kind_ == ColumnKind::Text) {
      text_.append_null();
    } else {
      dictionary_.append_null();
    }
  }
  // Appends nulls up to `rows` cells.
  void pad_to(std::int64_t rows) {
    const std::int64_t count = rows - length();
    if (count <= 0) return;
    if (kind_ == ColumnKind::Text) {
      text_.append_nulls(count);
    } else {
      dictionary_.append_nulls(count);
    }
  }
  // The batch column of `rows` cells, the cells past those staged null: a Null array when no cell
  // holds a value (the missing cells are never materialised). The builder starts a new batch of its
  // kind, made ready for one as large as this; one without a staged cell stays as it is. Without
  // `more` no batch follows: the builder is spent.
  std::shared_ptr<const Array> finish(std::int64_t rows, bool more);

 private:
  bool convert_to_text();

  ColumnKind kind_;
  TextBuilder text_;
  DictionaryBuilder dictionary_;
};

}  // namespace corv::fcsv::detail
