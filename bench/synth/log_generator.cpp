// The order of a log's records: opening records, detections with the periodic records spread evenly
// between them, closing records.
#include <vector>

#include "bench/synth/log_builder.h"
#include "bench/synth/synth.h"

namespace corv::synth {
namespace {

using detail::LogBuilder;
using detail::RecordType;

// A record type written `count` times, spread evenly over the detections: its j-th row goes before
// detection (2j + 1) * M / (2 * count).
struct Stream {
  RecordType type;
  std::uint64_t count;
  std::uint64_t written = 0;

  bool due(std::uint64_t detection, std::uint64_t detections) const {
    return written < count && (2 * written + 1) * detections / (2 * count) <= detection;
  }
};

std::vector<Stream> streams_for(const detail::Receiver& receiver, std::uint64_t m) {
  const auto& kind = *receiver.kind;
  std::vector<Stream> streams = {
      {RecordType::Temp, m / 16},
      {RecordType::Ping, m / 32},
      {RecordType::Event, m / 500 + 4},
      {RecordType::EventFault, m / 20'000 + 1},
  };
  if (kind.diag) streams.push_back({RecordType::Diag, m / 8});
  if (kind.fast_diag) streams.push_back({RecordType::DiagFast, m / 24});
  if (kind.nextrak_diag) streams.push_back({RecordType::DiagNextrak, m / 8});
  if (kind.depth_sensor) streams.push_back({RecordType::Depth, m / 16});
  return streams;
}

void write_opening(LogBuilder& log) {
  log.header();
  log.data_source_file();
  log.clock_ref("INITIALIZATION");
  log.event_init();
  log.cfg_transmitter("ENABLED");
}

// Detections with the periodic records between them. Every second log is re-initialised halfway;
// the others were offloaded once before, a third of the way in.
void write_body(LogBuilder& log, const LogParams& params) {
  const std::uint64_t m = params.det_rows;
  std::vector<Stream> streams = streams_for(log.receiver(), m);
  const bool reinitialised = params.file_index % 2 == 1;
  for (std::uint64_t k = 0; k < m; ++k) {
    for (auto& stream : streams) {
      for (; stream.due(k, m); ++stream.written) log.periodic(stream.type);
    }
    if (reinitialised && k == m / 2) log.event_init();
    if (!reinitialised && k == m / 3) log.event_offload();
    log.detection();
  }
  for (auto& stream : streams) {
    for (; stream.written < stream.count; ++stream.written) log.periodic(stream.type);
  }
}

void write_closing(LogBuilder& log, const LogParams& params) {
  if (params.file_index % 2 == 1) log.cfg_transmitter("DISABLED");
  log.event_offload();
  log.clock_ref("OFFLOAD");
}

}  // namespace

const std::vector<std::string_view>& loaded_record_types() {
  static const std::vector<std::string_view> types = {
      "DET", "CFG_TRANSMITTER", "EVENT", "EVENT_FAULT", "EVENT_INIT",
      "EVENT_OFFLOAD", "DIAG", "DIAG_FAST", "DIAG_NEXTRAK"};
  return types;
}

std::string log_file_name(const LogParams& params) {
  const detail::Receiver receiver = detail::make_receiver(params);
  return std::string(receiver.kind->model) + "_" + receiver.serial + ".csv";
}

std::expected<LogReport, SynthError> write_log(const LogParams& params, const ByteSink& sink) {
  if (params.file_index >= params.file_count) {
    return std::unexpected(SynthError{"invalid_options", "file index must be below the file count"});
  }
  LogBuilder log(params, sink);
  write_opening(log);
  write_body(log, params);
  write_closing(log, params);
  return log.finish();
}

}  // namespace corv::synth
