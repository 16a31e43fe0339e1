// Brings the batches of one record type to one schema: Null combined with a type gives that type,
// two dictionary columns stay dictionary-encoded, and any mix with Utf8 gives Utf8.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "table.h"

namespace corv::fcsv::detail {
namespace {

// Folding batch types through this settles each column: Dictionary, Null, Dictionary stays
// Dictionary, while Dictionary, Null, Utf8 ends as Utf8 and nothing later takes it back.
// UnifiedMemory::add folds with the same function, so the counted and the kept batches reach the
// same types.
DataType combine(DataType target, DataType next) {
  if (target == DataType::Null) return next;
  if (next == DataType::Null) return target;
  if (target != DataType::Utf8 && next != DataType::Utf8) return target;
  return DataType::Utf8;
}

// Needs at least one batch, and every batch must have the first one's columns in the same order,
// since types are combined by position.
std::vector<DataType> target_types(const std::vector<RecordBatch>& batches) {
  std::vector<DataType> targets;
  for (const Field& field : batches.front().schema->fields) targets.push_back(field.type);
  for (std::size_t b = 1; b < batches.size(); ++b) {
    const auto& fields = batches[b].schema->fields;
    for (std::size_t i = 0; i < targets.size(); ++i) targets[i] = combine(targets[i], fields[i].type);
  }
  return targets;
}

bool matches(const std::vector<RecordBatch>& batches, const std::vector<DataType>& targets) {
  for (const RecordBatch& batch : batches) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (batch.schema->fields[i].type != targets[i]) return false;
    }
  }
  return true;
}

// Writes a value out once per row that holds it, so the text can outgrow a column although the
// dictionary is small: 1,000 rows of "VR2W" make 4,000 bytes from 4.
std::expected<std::shared_ptr<const Array>, FcsvError> decode_dictionary(const Array& source) {
  TextBuilder text(static_cast<std::size_t>(source.length), source.dictionary->values.size());
  for (std::int64_t row = 0; row < source.length; ++row) {
    const auto cell = source.text(row);
    if (!cell) {
      text.append_null();
    } else if (!text.append(*cell)) {
      return std::unexpected(column_overflow());
    }
  }
  return text.finish();
}

// All-null arrays of a type and length, shared by every column cast to them: a wide table whose
// columns are Null in most batches costs one array per batch length, not one per column.
class NullArrays {
 public:
  // The first request for a pair finds an empty pointer in the map and fills it. The returned
  // reference stays valid through later requests, since a std::map doesn't move its entries.
  const std::shared_ptr<const Array>& get(DataType type, std::int64_t length) {
    auto& array = arrays_[{type, length}];
    if (!array) array = make_null_array(type, length);
    return array;
  }

 private:
  std::map<std::pair<DataType, std::int64_t>, std::shared_ptr<const Array>> arrays_;
};

// A column already of the target type is shared, not copied. The targets that combine yields only
// ask for casts from Null or from Dictionary to Utf8; anything else, such as Utf8 to Dictionary,
// is an error.
std::expected<std::shared_ptr<const Array>, FcsvError> cast_column(const std::shared_ptr<const Array>& source,
                                                                   DataType target, NullArrays& nulls) {
  if (source->type == target) return source;
  if (source->type == DataType::Null) return nulls.get(target, source->length);
  if (source->type == DataType::Dictionary && target == DataType::Utf8) {
    return decode_dictionary(*source);
  }
  return std::unexpected(FcsvError::invalid_schema("cannot cast " + std::string(to_string(source->type)) + " to " +
                                                   std::string(to_string(target))));
}

// The enumerator's value is the slot in the three-element arrays, so another type would need them
// widened.
std::size_t type_index(DataType type) { return static_cast<std::size_t>(type); }

}  // namespace

// Batches must come in flush order. Each column's branch is chosen by its type before this batch,
// which is why the target is updated last.
void UnifiedMemory::add(const RecordBatch& batch, bool last) {
  const auto batch_index = static_cast<std::uint32_t>(batch_rows_.size());
  const std::int64_t rows = batch.num_rows;
  batch_rows_.push_back(rows);
  if (columns_.empty()) columns_.resize(batch.columns.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    Column& column = columns_[i];
    const Array& array = *batch.columns[i];
    // Filed under the array's own type, because only arrays that already have the column's final
    // type survive unification; the others are replaced by casts.
    column.memory[type_index(array.type)] += array.memory_size();
    if (array.type == DataType::Null) {
      // Before the column's first value the batches are counted by first_valued.
      if (column.target == DataType::Utf8) utf8_nulls_.insert(rows);
      // The column may still turn into text, so the type of this null array is left open until
      // total() reads the final target.
      if (column.target == DataType::Dictionary) nulls_after_dictionary_.emplace(i, rows);
      continue;
    }
    // For batches Null, Null, Utf8 this becomes 2: batches 0 and 1 will need null arrays of the
    // final type.
    if (column.target == DataType::Null) column.first_valued = batch_index;
    // A dictionary array is decoded when a later batch of the column is text.
    if (array.type == DataType::Dictionary && (!last || column.target == DataType::Utf8)) {
      if (auto decoded = decode_dictionary(array)) {
        column.decoded += (*decoded)->memory_size();
      } else {
        // Only noted here, because it is an error only if the column ends as Utf8.
        column.undecodable = true;
      }
    }
    column.target = combine(column.target, array.type);
  }
}

std::expected<std::uint64_t, FcsvError> UnifiedMemory::total() const {
  std::uint64_t memory = 0;
  if (batch_rows_.size() < 2) {  // a single batch stays as it is
    for (const Column& column : columns_) {
      for (const std::uint64_t bytes : column.memory) memory += bytes;
    }
    return memory;
  }
  // Keyed by type and row count like NullArrays, so two columns that both need 4,200 null texts
  // add one array, whichever of the rules below asks for it.
  std::set<std::pair<DataType, std::int64_t>> shared_nulls;
  for (const std::int64_t rows : utf8_nulls_) shared_nulls.emplace(DataType::Utf8, rows);
  for (const auto& [column, rows] : nulls_after_dictionary_) shared_nulls.emplace(columns_[column].target, rows);
  std::array<std::uint32_t, 3> null_batches{};  // per type: the leading batches cast from Null
  for (const Column& column : columns_) {
    memory += column.memory[type_index(column.target)];
    if (column.target == DataType::Utf8 && column.undecodable) return std::unexpected(column_overflow());
    if (column.target == DataType::Utf8) memory += column.decoded;
    if (column.target != DataType::Null) {
      auto& leading = null_batches[type_index(column.target)];
      // The longest leading run covers the shorter ones: with first values in batches 1 and 3,
      // null arrays for batches 0, 1 and 2 serve both columns.
      leading = std::max(leading, column.first_valued);
    }
  }
  for (const DataType type : {DataType::Utf8, DataType::Dictionary}) {
    for (std::uint32_t b = 0; b < null_batches[type_index(type)]; ++b) shared_nulls.emplace(type, batch_rows_[b]);
  }
  // Each shared array is built briefly just to measure it, so its size is that of the array a cast
  // would put in the batches.
  for (const auto& [type, rows] : shared_nulls) memory += make_null_array(type, rows)->memory_size();
  return memory;
}

// Consumes the table: its offsets and batches, or its column names when there are no batches, are
// moved into the result. The rows are summed first, while the batches are still in place.
std::expected<RecordTypeBatches, FcsvError> unify_batches(RecordTypeTable&& table) {
  RecordTypeBatches result;
  for (const RecordBatch& batch : table.batches) result.total_rows += static_cast<std::uint64_t>(batch.num_rows);
  result.row_offsets = std::move(table.batch_row_offsets);
  if (table.batches.empty()) {  // the declaration's schema: every column Utf8
    auto schema = std::make_shared<Schema>();
    schema->fields.reserve(table.columns.size());
    for (std::string& name : table.columns) schema->fields.push_back(Field{std::move(name), DataType::Utf8, true});
    result.schema = std::move(schema);
    return result;
  }
  if (table.batches.size() >= 2) {
    const std::vector<DataType> targets = target_types(table.batches);
    if (!matches(table.batches, targets)) {
      auto schema = std::make_shared<Schema>(*table.batches.front().schema);
      for (std::size_t i = 0; i < targets.size(); ++i) schema->fields[i].type = targets[i];
      // Must outlive the loop over the batches, or columns of equal length in different batches
      // would no longer share their null arrays.
      NullArrays nulls;
      for (RecordBatch& batch : table.batches) {
        for (std::size_t i = 0; i < targets.size(); ++i) {
          auto cast = cast_column(batch.columns[i], targets[i], nulls);
          if (!cast) return std::unexpected(std::move(cast.error()));
          batch.columns[i] = std::move(*cast);
        }
        batch.schema = schema;
      }
    }
  }
  // Has to be read before the next line moves the batches away.
  result.schema = table.batches.front().schema;
  result.batches = std::move(table.batches);
  return result;
}

}  // namespace corv::fcsv::detail
