// Brings the batches of one record type to one schema: Null combined with a type gives that type,
// two dictionary columns stay dictionary-encoded, and any mix with Utf8 gives Utf8.
#include <map>
#include <string>
#include <utility>

#include "table.h"

namespace corv::fcsv::detail {
namespace {

DataType combine(DataType target, DataType next) {
  if (target == DataType::Null) return next;
  if (next == DataType::Null) return target;
  if (target != DataType::Utf8 && next != DataType::Utf8) return target;
  return DataType::Utf8;
}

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

std::expected<std::shared_ptr<const Array>, FcsvError> decode_dictionary(const Array& source) {
  TextBuilder text(static_cast<std::size_t>(source.length), source.dictionary->values.size());
  for (std::int64_t row = 0; row < source.length; ++row) {
    const auto cell = source.text(row);
    if (!cell) {
      text.append_null();
    } else if (!text.append(*cell)) {
      return std::unexpected(FcsvError::invalid_schema("column text of one batch exceeds 2147483647 bytes"));
    }
  }
  return text.finish();
}

// All-null arrays of a type and length, shared by every column cast to them: a wide table whose
// columns are Null in most batches costs one array per batch length, not one per column.
class NullArrays {
 public:
  const std::shared_ptr<const Array>& get(DataType type, std::int64_t length) {
    auto& array = arrays_[{type, length}];
    if (!array) array = make_null_array(type, length);
    return array;
  }

 private:
  std::map<std::pair<DataType, std::int64_t>, std::shared_ptr<const Array>> arrays_;
};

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

}  // namespace

std::expected<RecordTypeBatches, FcsvError> unify_batches(RecordTypeTable&& table) {
  RecordTypeBatches result;
  for (const RecordBatch& batch : table.batches) result.total_rows += static_cast<std::uint64_t>(batch.num_rows);
  result.row_offsets = std::move(table.batch_row_offsets);
  if (table.batches.empty()) {
    result.schema = table.declaration_schema;
    return result;
  }
  if (table.batches.size() >= 2) {
    const std::vector<DataType> targets = target_types(table.batches);
    if (!matches(table.batches, targets)) {
      auto schema = std::make_shared<Schema>(*table.batches.front().schema);
      for (std::size_t i = 0; i < targets.size(); ++i) schema->fields[i].type = targets[i];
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
  result.schema = table.batches.front().schema;
  result.batches = std::move(table.batches);
  return result;
}

}  // namespace corv::fcsv::detail
