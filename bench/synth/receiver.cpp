/*
 * Derives a receiver and its transmitters from the seed and the file's place in the set.
 * make_receiver() keeps no state between calls, so equal parameters give an equal receiver;
 * log_file_name() relies on this when it builds one just for the name. Zone, start, span, drift
 * and tags come from one random sequence, so adding or moving a draw changes the values after it.
 * transmitter_info() uses no randomness and turns a transmitter number into its ID text and
 * properties.
 */
#include "bench/synth/receiver.h"

#include <array>
#include <numeric>

#include "bench/synth/random.h"

namespace corv::synth::detail {
namespace {

// Files take these in turn by index, so a set of three or more logs holds each kind.
constexpr std::array<ReceiverKind, 3> kKinds = {{
    {"VR2AR-69", "vr2ar", "3.6.0", "3.6.2", true, true, false, true, false},
    {"VR2Tx-69", "vr2tx", "2.0.2", "2.1.0", true, false, false, false, false},
    {"NexTrak-R1", "nextrak-r1", "1.4.5", "1.5.0", false, false, true, true, true},
}};

constexpr std::array<TimeZone, 5> kZones = {{
    {-4, "(UTC-04:00) Atlantic Time (Canada)"},
    {-5, "(UTC-05:00) Eastern Time (US & Canada)"},
    {0, "UTC"},
    {10, "(UTC+10:00) Canberra, Melbourne, Sydney"},
    {1, "(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna"},
}};

constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kDay = 86'400 * kSecond;
constexpr std::int64_t kYear2024 = 19'723 * kDay;  // 2024-01-01T00:00:00Z

// A random subset of the animal tags, in random order (the order sets how often each is heard).
std::vector<std::uint64_t> pick_tags(Random& random) {
  std::vector<std::uint64_t> all(kAnimalTags);
  std::iota(all.begin(), all.end(), 0);
  // Gives 40 to 459 tags, always fewer than there are to choose from.
  const std::uint64_t count = 40 + random.below(420);
  for (std::uint64_t i = 0; i < count; ++i) {
    // Swaps in a tag from position i or later, so those already chosen stay put and none is picked
    // twice.
    std::swap(all[i], all[i + random.below(kAnimalTags - i)]);
  }
  all.resize(count);
  return all;
}

}  // namespace

Receiver make_receiver(const LogParams& params) {
  Random random(mix_seed(params.seed, params.file_index, 0x5EC0));
  std::uint64_t serial_state = params.seed;
  // The base depends on the seed alone, so all receivers of a set share it and their serials lie 7
  // apart: 450'000, 450'007, 450'014. Distinct serials keep the file names of a set distinct.
  const std::uint64_t serial_base = 450'000 + split_mix(serial_state) % 40'000;

  Receiver receiver;
  receiver.kind = &kKinds[params.file_index % kKinds.size()];
  receiver.serial = std::to_string(serial_base + params.file_index * 7);
  receiver.self_index = kAnimalTags + params.file_index;
  receiver.self_id = transmitter_info(receiver.self_index).full_id;
  receiver.zone = kZones[random.below(kZones.size())];
  receiver.start_micros = kYear2024 + static_cast<std::int64_t>(random.below(200)) * kDay +
                          static_cast<std::int64_t>(random.below(86'400)) * kSecond;
  const std::int64_t span = static_cast<std::int64_t>(120 + random.below(240)) * kDay;
  const auto rows = static_cast<std::int64_t>(params.det_rows > 0 ? params.det_rows : 1);
  // Spreads the detections over 120 to 359 days, but never closer than one second on average; zero
  // rows count as one to avoid dividing by zero.
  receiver.mean_gap_micros = span / rows > kSecond ? span / rows : kSecond;
  receiver.drift = -random.between(1e-7, 9e-7);
  receiver.tags = pick_tags(random);
  // The first receiver has no lower neighbour: one less than its index would be 1499, an animal
  // tag.
  if (params.file_index > 0) receiver.neighbours.push_back(receiver.self_index - 1);
  if (params.file_index + 1 < params.file_count) receiver.neighbours.push_back(receiver.self_index + 1);
  return receiver;
}

TransmitterInfo transmitter_info(std::uint64_t index) {
  TransmitterInfo info;
  if (index >= kAnimalTags) {
    info.id = std::to_string(60'000 + (index - kAnimalTags));
    info.full_id = "A69-1601-" + info.id;
    info.sensor = Sensor::None;
    info.high_residence = false;
    info.has_serial = true;
    return info;
  }
  info.id = std::to_string(1'000 + index);
  info.has_serial = index % 6 == 0;
  // One tag in four has a sensor, the two kinds alternating: 1 is temperature, 5 depth, 9
  // temperature.
  if (index % 4 == 1) {
    info.sensor = index % 8 == 1 ? Sensor::Temperature : Sensor::Depth;
    info.full_id = "A69-9002-" + info.id;
    info.high_residence = false;
    return info;
  }
  static constexpr std::array<std::string_view, 3> kCodeSpaces = {"A69-1303-", "A69-1602-", "A180-1702-"};
  info.sensor = Sensor::None;
  info.full_id = std::string(kCodeSpaces[index % 3]) + info.id;
  // HR goes with the third code space. Index 42 gets the first one, so it becomes A69-1303-1042
  // without HR.
  info.high_residence = index % 3 == 2;
  return info;
}

}  // namespace corv::synth::detail
