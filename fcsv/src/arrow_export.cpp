// Export of record batches through the Arrow C data interface. Every exported structure owns a
// private record that keeps the batch's arrays alive until its release callback runs.
#include <memory>
#include <string>
#include <vector>

#include "fcsv/record_batch.h"

namespace corv::fcsv {
namespace {

// Stands in for buffers that were never allocated (no bytes in use); consumers may read nothing
// from it, but some refuse null data pointers.
alignas(64) const std::uint8_t kEmptyBuffer[64] = {};

// Only a null data pointer is replaced; a buffer that was allocated but is now empty keeps its own
// address. The substitute is static, so no release callback has to free it.
const void* buffer_pointer(const Buffer& buffer) {
  return buffer.data() != nullptr ? static_cast<const void*>(buffer.data()) : kEmptyBuffer;
}

// Owns everything one exported ArrowSchema points at. `children` is the raw pointer array the C
// struct needs, and `owned_children` owns the same nodes in the same order. Each node has its own
// heap allocation, so its address survives growth of either vector.
struct SchemaPrivate {
  std::string format;
  std::string name;
  std::vector<ArrowSchema*> children;
  std::vector<std::unique_ptr<ArrowSchema>> owned_children;
  std::unique_ptr<ArrowSchema> dictionary;
};

struct ArrayPrivate {
  // Shares ownership of the source array, so the raw addresses in `buffers` outlive the batch. It
  // stays empty in the record of the top-level struct, which has no source array of its own.
  std::shared_ptr<const Array> keep_alive;
  std::vector<const void*> buffers;
  std::vector<ArrowArray*> children;
  std::vector<std::unique_ptr<ArrowArray>> owned_children;
  std::unique_ptr<ArrowArray> dictionary;
};

// Nested nodes carry this same callback, so a tree is released recursively. A null `release` marks
// a structure as already released, which makes a second call a no-op.
void release_schema(ArrowSchema* schema) {
  if (schema == nullptr || schema->release == nullptr) return;
  auto* priv = static_cast<SchemaPrivate*>(schema->private_data);
  // A consumer may move a child out and leave its `release` null; that child is skipped because
  // its new holder releases it.
  for (auto& child : priv->owned_children) {
    if (child->release != nullptr) child->release(child.get());
  }
  if (priv->dictionary && priv->dictionary->release != nullptr) priv->dictionary->release(priv->dictionary.get());
  // Must follow the loops above, because the record owns the memory of the child and dictionary
  // structs themselves.
  delete priv;
  schema->release = nullptr;
}

void release_array(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  auto* priv = static_cast<ArrayPrivate*>(array->private_data);
  for (auto& child : priv->owned_children) {
    if (child->release != nullptr) child->release(child.get());
  }
  if (priv->dictionary && priv->dictionary->release != nullptr) priv->dictionary->release(priv->dictionary.get());
  // Drops `keep_alive`, which frees the column's buffers if this was the last reference to them.
  delete priv;
  array->release = nullptr;
}

// The record must be complete on entry, since `out` receives raw pointers into its strings and
// vectors. Handing over the unique_ptr does not move the record, so even the text of a short
// string stays where it is.
void fill_schema(ArrowSchema* out, std::unique_ptr<SchemaPrivate> priv, std::int64_t flags) {
  out->format = priv->format.c_str();
  out->name = priv->name.c_str();
  out->metadata = nullptr;
  out->flags = flags;
  out->n_children = static_cast<std::int64_t>(priv->children.size());
  out->children = priv->children.empty() ? nullptr : priv->children.data();
  out->dictionary = priv->dictionary.get();
  out->release = release_schema;
  out->private_data = priv.release();
}

void fill_array(ArrowArray* out, std::unique_ptr<ArrayPrivate> priv, std::int64_t length, std::int64_t null_count) {
  out->length = length;
  out->null_count = null_count;
  out->offset = 0;
  out->n_buffers = static_cast<std::int64_t>(priv->buffers.size());
  out->n_children = static_cast<std::int64_t>(priv->children.size());
  out->buffers = priv->buffers.empty() ? nullptr : priv->buffers.data();
  out->children = priv->children.empty() ? nullptr : priv->children.data();
  out->dictionary = priv->dictionary.get();
  out->release = release_array;
  // Ownership passes to `out` last, because the lines above still read through `priv`.
  out->private_data = priv.release();
}

void export_utf8_schema(ArrowSchema* out, std::string name, std::int64_t flags) {
  auto priv = std::make_unique<SchemaPrivate>();
  priv->format = "u";
  priv->name = std::move(name);
  fill_schema(out, std::move(priv), flags);
}

void export_field_schema(const Field& field, ArrowSchema* out) {
  const std::int64_t flags = field.nullable ? ARROW_FLAG_NULLABLE : 0;
  if (field.type == DataType::Utf8) return export_utf8_schema(out, field.name, flags);
  auto priv = std::make_unique<SchemaPrivate>();
  priv->name = field.name;
  if (field.type == DataType::Null) {
    priv->format = "n";
  } else {
    // Arrow describes a dictionary column by its key type, so the format here is int32 and the
    // text type appears only in the nested schema. Nullability also belongs to the keys.
    priv->format = "i";
    priv->dictionary = std::make_unique<ArrowSchema>();
    export_utf8_schema(priv->dictionary.get(), "", 0);
  }
  fill_schema(out, std::move(priv), flags);
}

// Unlike the other buffers, the validity bitmap may be null in the interface, meaning that no slot
// is null.
const void* validity_pointer(const Array& array) {
  return array.null_count == 0 || array.validity.empty() ? nullptr : array.validity.data();
}

void export_column(const std::shared_ptr<const Array>& array, ArrowArray* out) {
  auto priv = std::make_unique<ArrayPrivate>();
  priv->keep_alive = array;
  switch (array->type) {
    case DataType::Null:
      // The null layout has no buffers, so `n_buffers` becomes 0 and `buffers` null.
      break;
    case DataType::Utf8:
      priv->buffers = {validity_pointer(*array), buffer_pointer(array->offsets), buffer_pointer(array->values)};
      break;
    case DataType::Dictionary:
      // For this type `values` holds the int32 keys; the text travels in the nested array, whose
      // own record keeps the dictionary alive.
      priv->buffers = {validity_pointer(*array), buffer_pointer(array->values)};
      priv->dictionary = std::make_unique<ArrowArray>();
      export_column(array->dictionary, priv->dictionary.get());
      break;
  }
  fill_array(out, std::move(priv), array->length, array->null_count);
}

}  // namespace

void export_record_batch(const RecordBatch& batch, ArrowSchema* out_schema, ArrowArray* out_array) {
  auto schema_priv = std::make_unique<SchemaPrivate>();
  schema_priv->format = "+s";
  auto array_priv = std::make_unique<ArrayPrivate>();
  // A struct array has one buffer, its validity bitmap, which is absent here because no row is
  // null as a whole.
  array_priv->buffers = {nullptr};
  for (std::size_t i = 0; i < batch.columns.size(); ++i) {
    auto& child_schema = schema_priv->owned_children.emplace_back(std::make_unique<ArrowSchema>());
    export_field_schema(batch.schema->fields[i], child_schema.get());
    schema_priv->children.push_back(child_schema.get());
    auto& child_array = array_priv->owned_children.emplace_back(std::make_unique<ArrowArray>());
    export_column(batch.columns[i], child_array.get());
    array_priv->children.push_back(child_array.get());
  }
  // Filled only after the loop, since adding a child can reallocate the pointer vector whose
  // address is exported.
  fill_schema(out_schema, std::move(schema_priv), 0);
  fill_array(out_array, std::move(array_priv), batch.num_rows, 0);
}

}  // namespace corv::fcsv
