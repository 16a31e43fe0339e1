// The record types a synthetic log declares, with their column names.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace corv::synth::detail {

// In declaration order, which is ascending name order as the offload software writes them.
enum class RecordType : std::size_t {
  Attitude,
  CfgTransmitter,
  ClockRef,
  ClockSet,
  DataError,
  DataSourceFile,
  Depth,
  DepthStats,
  Det,
  DetSens,
  Diag,
  DiagFast,
  DiagNextrak,
  Event,
  EventFault,
  EventInit,
  EventOffload,
  Ping,
  Temp,
  TempStats,
};
inline constexpr std::size_t kRecordTypeCount = 20;

struct RecordTypeDef {
  std::string_view name;
  std::vector<std::string_view> columns;
  bool loaded;  // one of the nine record types the records database keeps
};

// Indexed by `RecordType`.
const std::array<RecordTypeDef, kRecordTypeCount>& record_type_defs();

inline const RecordTypeDef& record_type_def(RecordType type) {
  return record_type_defs()[static_cast<std::size_t>(type)];
}

// Fields per line: one more than the widest declaration, and at least 26 as the offload software
// writes them.
std::size_t line_width();

}  // namespace corv::synth::detail
