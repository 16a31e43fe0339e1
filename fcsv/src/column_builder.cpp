/*
 * Turns the cells staged for one column into the Array of a batch, either as text with int32
 * offsets or as int32 keys into a dictionary. Cells come in through the inline appends of the
 * header; the code here does the rarer steps: starting the validity bitmap, changing a dictionary
 * into text and handing the buffers over. Finishing moves buffers out of a text or dictionary
 * builder, so it must be replaced before it takes more cells, which ColumnBuilder::finish does
 * when another batch follows.
 */
#include "column_builder.h"

#include <cstring>

namespace corv::fcsv::detail {

// Back-fills the bits of the cells pushed before the first null, all of them valid. With
// valid_count 11, one 0xFF byte covers rows 0 to 7, and 11 % 8 = 3 gives (1 << 3) - 1 = 0x07 for
// rows 8 to 10. The upper bits stay 0, so push only has to set bits for valid cells.
void ValidityBuilder::activate(std::int64_t valid_count) {
  active_ = true;
  const auto full = static_cast<std::size_t>(valid_count / 8);
  bits_.resize(full);
  if (full != 0) std::memset(bits_.data(), 0xFF, full);
  if (valid_count % 8 != 0) {
    const auto partial = static_cast<std::uint8_t>((1u << (valid_count % 8)) - 1);
    bits_.append(&partial, 1);
  }
}

Buffer ValidityBuilder::finish(std::int64_t null_count) {
  active_ = false;
  Buffer bits = std::move(bits_);
  bits_ = Buffer();
  if (null_count == 0) return Buffer();
  return bits;
}

TextBuilder::TextBuilder(std::size_t value_capacity, std::size_t byte_capacity) {
  offsets_.reserve((value_capacity + 1) * sizeof(std::int32_t));
  values_.reserve(byte_capacity);
  // The leading 0 gives length + 1 offsets: cell i spans offset i to offset i + 1, and a null
  // repeats the previous end.
  push_offset(0);
}

std::shared_ptr<const Array> TextBuilder::finish() {
  if (non_null() == 0) return make_null_array(DataType::Null, length_);
  auto array = std::make_shared<Array>();
  array->type = DataType::Utf8;
  array->length = length_;
  array->null_count = null_count_;
  array->validity = validity_.finish(null_count_);
  array->offsets = std::move(offsets_);
  array->values = std::move(values_);
  return array;
}

// The first pass adds up the text of the valid rows, so the limit is tested before `out` is
// touched and the new builder gets its exact size. A repeated value counts once per row, so a
// small dictionary can still fail here. Null rows carry the filler key 0, hence the validity test
// before each lookup.
bool DictionaryBuilder::to_text(TextBuilder& out) const {
  const auto* keys = keys_.as<std::int32_t>();
  std::uint64_t bytes = 0;
  for (std::int64_t row = 0; row < length_; ++row) {
    if (validity_.is_valid(row)) bytes += dictionary_.at(static_cast<std::uint32_t>(keys[row])).size();
  }
  if (bytes > 0x7FFF'FFFFu) return false;
  out = TextBuilder(static_cast<std::size_t>(length_), static_cast<std::size_t>(bytes));
  for (std::int64_t row = 0; row < length_; ++row) {
    if (validity_.is_valid(row)) {
      out.append(dictionary_.at(static_cast<std::uint32_t>(keys[row])));
    } else {
      out.append_null();
    }
  }
  return true;
}

std::shared_ptr<const Array> DictionaryBuilder::finish() {
  if (length_ - null_count_ == 0) return make_null_array(DataType::Null, length_);
  auto array = std::make_shared<Array>();
  array->type = DataType::Dictionary;
  array->length = length_;
  array->null_count = null_count_;
  array->validity = validity_.finish(null_count_);
  array->values = std::move(keys_);
  array->dictionary = dictionary_.finish();
  return array;
}

}  // namespace corv::fcsv::detail

namespace corv::fcsv::detail {

// Only the builder of the column's kind is made; the other stays a placeholder.
ColumnBuilder::ColumnBuilder(ColumnKind kind)
    : kind_(kind),
      text_(kind == ColumnKind::Text ? TextBuilder() : TextBuilder(Unallocated{})),
      dictionary_(kind == ColumnKind::Dictionary ? DictionaryBuilder() : DictionaryBuilder(Unallocated{})) {}

bool ColumnBuilder::convert_to_text() {
  TextBuilder text;
  if (!dictionary_.to_text(text)) return false;
  // The old builder is dropped only after the conversion worked; on false the column is still a
  // dictionary column with its cells in place.
  text_ = std::move(text);
  dictionary_ = DictionaryBuilder(Unallocated{});
  kind_ = ColumnKind::Text;
  return true;
}

std::shared_ptr<const Array> ColumnBuilder::finish(std::int64_t rows, bool more) {
  // A column the batch's rows all left out stays as it is, ready for the next batch.
  if (length() == 0) return make_null_array(DataType::Null, rows);
  const bool holds_value = non_null() != 0;
  if (holds_value) pad_to(rows);
  std::shared_ptr<const Array> array;
  if (kind_ == ColumnKind::Text) {
    // Both sizes are read before finish moves the buffers out; they size the next batch's builder.
    const auto staged = static_cast<std::size_t>(text_.length());
    const std::size_t bytes = text_.value_bytes();
    if (holds_value) array = text_.finish();
    // The next batch of a table is usually as large as this one.
    if (more) text_ = TextBuilder(staged, bytes);
  } else {
    if (holds_value) array = dictionary_.finish();
    // Keys start from an empty dictionary in each batch, so they mean nothing across batches and
    // the distinct limit counts per batch.
    if (more) dictionary_ = DictionaryBuilder();
  }
  return holds_value ? array : make_null_array(DataType::Null, rows);
}

}  // namespace corv::fcsv::detail
