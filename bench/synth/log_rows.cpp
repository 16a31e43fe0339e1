// Detections and the records written on a schedule between them.
#include <array>
#include <cstdlib>

#include "bench/synth/log_builder.h"

namespace corv::synth::detail {
namespace {

// Clock values are counted in microseconds, so this is one second.
constexpr std::int64_t kSecond = 1'000'000;

// The cells of one EVENT row, in the order of that record's own columns: Type, Subtype,
// Description, Values. An empty string gives an empty cell.
struct EventText {
  std::string_view type;
  std::string_view subtype;
  std::string_view description;
  std::string_view values;
};

// Several hold commas or double quotes, so they are written quoted.
constexpr std::array<EventText, 7> kEvents = {{
    {"STATUS", "BATTERY", "Battery status", "Voltage=3.61 V, Used=12.4 %"},
    {"TRANSPONDING_STARTED", "", "Transponding started on map \"MAP-115\"", ""},
    {"MAP_CHANGE", "PPM", "Map changed to \"MAP-114\", 69 kHz", "Blanking=260 ms"},
    {"MEMORY", "DET", "Detection memory 25% used", ""},
    {"CLOCK", "SYNC", "Clock synchronised to PC", "Drift=-0.42 s"},
    {"TILT", "", "Tilt above 45°", "Tilt=47.5°"},
    {"STATUS", "NOISE", "Noise level high", "Mean=412 mV, Max=980 mV"},
}};

// The cells of one EVENT_FAULT row, in column order.
struct FaultText {
  std::string_view importance;
  std::string_view code;
  std::string_view description;
};

// One description holds a comma and another double quotes, so event_fault() writes them through
// text(), as event() does with its own.
constexpr std::array<FaultText, 4> kFaults = {{
    {"WARNING", "E102", "Noise above threshold, channel 1"},
    {"CRITICAL", "E210", "Hydrophone self-test failed: \"NO SIGNAL\""},
    {"INFO", "E001", "Watchdog reset"},
    {"WARNING", "E145", "Battery below 20 %"},
}};

// A sensor tag's reading from its raw value.
double sensor_value(bool temperature, std::uint64_t raw) {
  // With raw values from 0 to 255, temperatures run from 2.0 to 27.5 and depths from 0.0 to 76.5.
  // A raw value of 100 gives 12.0 °C or 30.0 m.
  return temperature ? 2.0 + static_cast<double>(raw) * 0.1 : static_cast<double>(raw) * 0.3;
}

}  // namespace

// Chooses who is heard next and sets `self` on every path. One pick in 40 is the receiver's own
// transmitter; of the rest, one in 100 is a neighbour if there is one. With no neighbours that
// second draw is skipped, so the later random sequence differs too. The result refers to a member,
// not a copy, and `tags_` must not be empty.
const LogBuilder::Tag& LogBuilder::pick_transmitter(bool& self) {
  self = random_.one_in(40);
  if (self) return self_;
  if (!neighbours_.empty() && random_.one_in(100)) return neighbours_[random_.below(neighbours_.size())];
  // Squaring skews the choice: the first tags of the list are heard far more often.
  const double u = random_.unit();
  // unit() stays below 1, so the index stays below the size. With 100 tags, u = 0.5 gives index
  // 25: half of the picks fall on the first quarter of the list.
  return tags_[static_cast<std::size_t>(u * u * static_cast<double>(tags_.size()))];
}

// Moves the shared clock forward before writing, so the DET row and its DET_SENS row carry the
// same time.
void LogBuilder::detection() {
  // The gap is 2 s plus a uniform draw from zero to twice the mean. A mean of 60 s gives gaps from
  // 2 s to just under 122 s, 62 s on average. make_receiver() keeps the mean at one second or
  // more, so below() gets a positive bound and the clock moves forward each time.
  clock_ += 2 * kSecond +
            static_cast<std::int64_t>(random_.below(2 * static_cast<std::uint64_t>(receiver_.mean_gap_micros)));
  bool self = false;
  const Tag& tag = pick_transmitter(self);
  detection_row(tag, self);
  // This has to follow detection_row(), which leaves the raw value for this tag in `sensor_raw_`.
  if (tag.info.sensor != Sensor::None) sensor_row(tag);
}

// Writes the DET cells by position, so their order must match the DET columns in record_types.cpp,
// and then updates the counters that other records and the report use.
void LogBuilder::detection_row(const Tag& tag, bool self) {
  // A receiver that does not decode HR reports each transmission as PPM, whatever the tag's flag
  // says, and makes no random draw here. Otherwise its own transmitter is HR one time in three.
  const bool high_residence =
      receiver_.kind->high_residence && (self ? random_.one_in(3) : tag.info.high_residence);
  std::string_view type = high_residence ? "HR" : "PPM";
  if (self) type = high_residence ? "HR_SELF" : "PPM_SELF";
  begin_timed(RecordType::Det, clock_);
  writer_.raw("1");
  writer_.raw(type);
  writer_.raw(tag.info.full_id);
  writer_.raw(tag.info.id);
  // Both branches fill the same five columns, from Raw Data to Sensor Precision. One cell more or
  // less in either would shift the signal columns after them.
  if (tag.info.sensor != Sensor::None) {
    const bool temperature = tag.info.sensor == Sensor::Temperature;
    sensor_raw_ = random_.below(256);
    writer_.number(sensor_raw_);
    writer_.empty();
    writer_.decimal(sensor_value(temperature, sensor_raw_), 1);
    writer_.raw(temperature ? "°C" : "m");
    writer_.raw(temperature ? "0.1" : "0.3");
  } else {
    writer_.empty();
    if (tag.info.has_serial) {
      writer_.number(1'200'000 + tag.index);
    } else {
      writer_.empty();
    }
    writer_.empty(3);
  }
  // Signal strength, noise and quality depend on the receiver, not on the transmission, so an HR
  // receiver fills them for its PPM rows as well.
  if (receiver_.kind->high_residence) {
    writer_.decimal(random_.between(-95.0, -40.0), 1);
    writer_.decimal(random_.between(-110.0, -90.0), 1);
    writer_.number(50 + random_.below(50));
  }
  end_row(RecordType::Det);
  (high_residence ? hr_detections_ : ppm_detections_) += 1;
  // Counts own transmissions and HR detections too; the next DIAG or DIAG_NEXTRAK row reports the
  // number and clears it.
  ++detections_since_diag_;
  // Own transmissions are counted apart and never marked as heard here, while a neighbour's
  // transmitter is marked like an animal tag.
  if (self) {
    ++self_transmissions_;
  } else {
    heard_[tag.index] = true;
  }
}

// Repeats the sensor reading of the detection just written.
void LogBuilder::sensor_row(const Tag& tag) {
  const bool temperature = tag.info.sensor == Sensor::Temperature;
  begin_timed(RecordType::DetSens, clock_);
  writer_.raw(tag.info.full_id);
  writer_.raw(temperature ? "TEMPERATURE" : "DEPTH");
  writer_.number(sensor_raw_);
  writer_.decimal(sensor_value(temperature, sensor_raw_), 1);
  writer_.raw(temperature ? "°C" : "m");
  end_row(RecordType::DetSens);
}

// Dispatches the types that streams_for() schedules. A type added there needs a case here as well,
// or the program aborts at its first row.
void LogBuilder::periodic(RecordType type) {
  switch (type) {
    case RecordType::Diag: return diag();
    case RecordType::DiagFast: return diag_fast();
    case RecordType::DiagNextrak: return diag_nextrak();
    case RecordType::Temp: return temp();
    case RecordType::Depth: return depth();
    case RecordType::Ping: return ping();
    case RecordType::Event: return event();
    case RecordType::EventFault: return event_fault();
    default: std::abort();
  }
}

void LogBuilder::diag() {
  begin_timed(RecordType::Diag, soon());
  writer_.decimal(random_.between(3.4, 3.7), 3);
  writer_.decimal(random_.between(0.0, 100.0), 1);
  writer_.decimal(random_.between(2.0, 22.0), 2);
  writer_.decimal(random_.between(4.0, 24.0), 2);
  writer_.number(150 + random_.below(400));
  writer_.number(random_.below(90));
  // The cell is left empty without a depth sensor, so that the two counts after it stay in their
  // columns.
  if (receiver_.kind->depth_sensor) {
    writer_.decimal(random_.between(5.0, 60.0), 1);
  } else {
    writer_.empty();
  }
  // Pings are three times the detections plus 0 to 39, so they never fall below the detections: 10
  // detections give 30 to 69 pings.
  writer_.number(detections_since_diag_ * 3 + random_.below(40));
  writer_.number(detections_since_diag_);
  // Cleared only after both cells above have used it, so the next row covers just the detections
  // since this one.
  detections_since_diag_ = 0;
  end_row(RecordType::Diag);
}

// Leaves `detections_since_diag_` alone, so a fast row between two DIAG rows does not cut their
// count short.
void LogBuilder::diag_fast() {
  begin_timed(RecordType::DiagFast, soon());
  writer_.decimal(random_.between(2.0, 22.0), 2);
  writer_.number(150 + random_.below(400));
  writer_.number(random_.below(90));
  writer_.decimal(random_.between(5.0, 60.0), 1);
  end_row(RecordType::DiagFast);
}

// Holds much the same readings as diag() in another column order, with battery and memory last. It
// shares the detection counter with diag(); no entry of `kKinds` writes both types, so they do not
// take counts from each other.
void LogBuilder::diag_nextrak() {
  begin_timed(RecordType::DiagNextrak, soon());
  writer_.decimal(random_.between(2.0, 22.0), 2);
  writer_.decimal(random_.between(-110.0, -80.0), 1);
  writer_.number(random_.below(90));
  writer_.decimal(random_.between(5.0, 60.0), 1);
  writer_.number(detections_since_diag_ * 3 + random_.below(40));
  writer_.number(detections_since_diag_);
  writer_.decimal(random_.between(3.4, 3.7), 3);
  writer_.decimal(random_.between(0.0, 100.0), 1);
  detections_since_diag_ = 0;
  end_row(RecordType::DiagNextrak);
}

void LogBuilder::temp() {
  begin_timed(RecordType::Temp, soon());
  writer_.decimal(random_.between(2.0, 22.0), 3);
  end_row(RecordType::Temp);
}

void LogBuilder::depth() {
  begin_timed(RecordType::Depth, soon());
  writer_.decimal(random_.between(5.0, 60.0), 1);
  end_row(RecordType::Depth);
}

void LogBuilder::ping() {
  begin_timed(RecordType::Ping, soon());
  writer_.raw("1");
  writer_.raw("69");
  writer_.decimal(random_.between(-95.0, -40.0), 1);
  writer_.decimal(random_.between(-110.0, -90.0), 1);
  end_row(RecordType::Ping);
}

void LogBuilder::event() {
  // The first event of every log is the map set-up, so each log holds a quoted cell with a comma and
  // doubled quotes.
  const bool first = counts_[static_cast<std::size_t>(RecordType::Event)] == 0;
  // Index 2 is the MAP_CHANGE entry, so reordering `kEvents` would change what the first event
  // holds. Later events draw from all seven entries and can repeat it.
  const EventText& text = kEvents[first ? 2 : random_.below(kEvents.size())];
  begin_timed(RecordType::Event, soon());
  writer_.text(text.type);
  writer_.text(text.subtype);
  writer_.text(text.description);
  writer_.text(text.values);
  end_row(RecordType::Event);
}

void LogBuilder::event_fault() {
  const FaultText& text = kFaults[random_.below(kFaults.size())];
  begin_timed(RecordType::EventFault, soon());
  writer_.text(text.importance);
  writer_.text(text.code);
  writer_.text(text.description);
  end_row(RecordType::EventFault);
}

}  // namespace corv::synth::detail
