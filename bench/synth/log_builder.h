// Writes the lines of one synthetic log and keeps the account of what it wrote.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/synth/line_writer.h"
#include "bench/synth/random.h"
#include "bench/synth/receiver.h"
#include "bench/synth/record_types.h"
#include "bench/synth/synth.h"

namespace corv::synth::detail {

// Each call writes one line (or, for a detection of a sensor tag, two) at the log's current time and
// counts it. The caller decides the order; `finish` completes the report. `sink` must outlive the
// builder.
class LogBuilder {
 public:
  LogBuilder(const LogParams& params, const ByteSink& sink);

  const Receiver& receiver() const { return receiver_; }

  // The magic line, the "RECORD TYPE" line and every declaration.
  void header();
  void data_source_file();
  void clock_ref(std::string_view source);
  // The first call sets the receiver facts; later ones are re-initialisations with newer firmware.
  void event_init();
  void cfg_transmitter(std::string_view status);
  void event();
  void event_fault();
  void event_offload();
  // One detection after a gap, and its DET_SENS row when the transmitter carries a sensor.
  void detection();
  // One periodic record of a type written on a schedule (diagnostics, sensors, pings, events).
  void periodic(RecordType type);

  std::expected<LogReport, SynthError> finish();

 private:
  struct Tag {
    std::uint64_t index;
    TransmitterInfo info;
  };

  // Starts a data line with the record type and the six columns every timed record begins with.
  // Stores the device-time text in `device_time` when given.
  void begin_timed(RecordType type, std::int64_t micros,
                   std::optional<std::string>* device_time = nullptr);
  void end_row(RecordType type);
  int fraction_digits() { return static_cast<int>(random_.below(7)); }
  std::int64_t soon();
  const Tag& pick_transmitter(bool& self);
  void detection_row(const Tag& tag, bool self);
  void sensor_row(const Tag& tag);
  void diag();
  void diag_fast();
  void diag_nextrak();
  void temp();
  void depth();
  void ping();

  LogParams params_;
  Receiver receiver_;
  Random random_;
  LineWriter writer_;
  std::vector<Tag> tags_;
  std::vector<Tag> neighbours_;
  Tag self_;
  std::int64_t clock_;
  std::array<std::uint64_t, kRecordTypeCount> counts_{};
  std::vector<bool> heard_;  // by transmitter index, detections that are not self transmissions
  std::uint64_t ppm_detections_ = 0;
  std::uint64_t hr_detections_ = 0;
  std::uint64_t self_transmissions_ = 0;
  std::uint64_t detections_since_diag_ = 0;
  std::uint64_t sensor_raw_ = 0;  // raw reading of the last sensor detection
  LogReport report_;
};

}  // namespace corv::synth::detail
