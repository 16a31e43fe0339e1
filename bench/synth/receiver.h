// The receiver behind one synthetic log and the transmitters it can hear.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench/synth/synth.h"

namespace corv::synth::detail {

struct ReceiverKind {
  std::string_view model;
  std::string_view file_type;   // the offload software's source-file type
  std::string_view firmware;
  std::string_view later_firmware;
  bool diag;                    // writes DIAG
  bool fast_diag;               // writes DIAG_FAST
  bool nextrak_diag;            // writes DIAG_NEXTRAK
  bool depth_sensor;            // writes DEPTH
  bool high_residence;          // decodes HR transmissions besides PPM
};

struct TimeZone {
  int offset_hours;
  std::string_view name;
};

struct Receiver {
  const ReceiverKind* kind;
  std::string serial;
  std::string self_id;          // "Full ID" of the receiver's built-in transmitter
  std::uint64_t self_index;     // its transmitter index
  TimeZone zone;
  std::int64_t start_micros;    // first record of the log
  std::int64_t mean_gap_micros; // between detections
  double drift;                 // clock drift, seconds per second
  // Transmitter indices the receiver hears, most often heard first.
  std::vector<std::uint64_t> tags;
  // Built-in transmitters of the neighbouring receivers of the set (0 to 2).
  std::vector<std::uint64_t> neighbours;
};

Receiver make_receiver(const LogParams& params);

// Transmitters are numbered: [0, kAnimalTags) are tags on animals, kAnimalTags + i is the built-in
// transmitter of receiver i of the set. Every index has its own "Full ID" text.
inline constexpr std::uint64_t kAnimalTags = 1500;

enum class Sensor { None, Temperature, Depth };

struct TransmitterInfo {
  std::string full_id;   // "A69-1303-1042"
  std::string id;        // "1042"
  Sensor sensor;
  bool high_residence;
  bool has_serial;       // its serial number is known to the receiver
};

TransmitterInfo transmitter_info(std::uint64_t index);

}  // namespace corv::synth::detail
