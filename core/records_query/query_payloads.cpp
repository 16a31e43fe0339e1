/*
 * Implements the transmitter filter's two readings of its id list and the hand-written JSON forms
 * that a plain field table cannot express: the scope, which is a string or an object, and
 * diagnostic values, whose keys come from a catalogue. Decoders stop at the first failure and pass
 * its error on.
 */
#include "core/records_query/query_payloads.h"

#include <algorithm>
#include <array>

#include "core/records_query_context/records_query_context.h"
#include "fcsv/cell_text.h"

namespace corv::payloads {

std::vector<std::string> TransmitterIdScopeArgs::trimmed_specific_ids() const {
  std::vector<std::string> ids;
  if (!criteria) return ids;
  for (const std::string& id : criteria->specific_ids) {
    const std::string_view trimmed = fcsv::trim_white_space(id);
    // Repeats are kept here, unlike in specific_id_set.
    if (!trimmed.empty()) ids.emplace_back(trimmed);
  }
  return ids;
}

std::optional<std::set<std::string>> TransmitterIdScopeArgs::specific_id_set(
    const std::optional<TransmitterIdScopeArgs>& scope) {
  if (!scope || !scope->criteria) return std::nullopt;
  auto ids = records_query_context::resolve_transmitter_scope(scope->criteria->specific_ids);
  // No usable id gives the same answer as all_detected, so a caller of this function cannot tell
  // the two apart.
  if (!ids) return std::nullopt;
  return std::set<std::string>(ids->begin(), ids->end());
}

}  // namespace corv::payloads

namespace corv::json {

std::expected<payloads::TransmitterIdScopeArgs, DecodeError> Codec<payloads::TransmitterIdScopeArgs>::decode(
    Source& source) {
  // The order matters: index 0 is tested below as all_detected, and the other index is read as
  // criteria.
  static constexpr std::array<std::string_view, 2> names = {"all_detected", "criteria"};
  auto variant = read_variant(source, names);
  if (!variant) return std::unexpected(variant.error());
  payloads::TransmitterIdScopeArgs scope;
  if (variant->index == 0) {
    if (auto r = read_unit_payload(source, variant->tag); !r) return std::unexpected(r.error());
    return scope;
  }
  payloads::TransmitterIdCriteria criteria;
  if (auto r = read_struct_payload(source, variant->tag, criteria); !r) return std::unexpected(r.error());
  scope.criteria = std::move(criteria);
  return scope;
}

std::expected<payloads::DiagnosticValues, DecodeError> Codec<payloads::DiagnosticValues>::decode(Source& source) {
  // Reading through a map takes any key at first; slot_of then refuses those outside the
  // catalogue, which fails the whole object.
  std::map<std::string, double> read;
  if (auto r = detail::decode_as(source, read, detail::Context{}); !r) return std::unexpected(r.error());
  payloads::DiagnosticValues values;
  for (const auto& [key, value] : read) {
    const auto slot = payloads::DiagnosticValues::slot_of(key);
    if (!slot) return source.fail("unknown diagnostic quantity `" + key + "`");
    values.set(*slot, value);
  }
  return values;
}

void Codec<payloads::TransmitterIdScopeArgs>::encode(Sink& sink, const payloads::TransmitterIdScopeArgs& scope) {
  if (!scope.criteria) return sink.string("all_detected");
  sink.begin_object();
  sink.key("criteria");
  json::encode(sink, *scope.criteria);
  sink.end_object();
}

}  // namespace corv::json
