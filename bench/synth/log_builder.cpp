// Construction, header, the once-per-log records and the report.
#include <algorithm>
#include <charconv>

#include "bench/synth/log_builder.h"

namespace corv::synth::detail {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::int64_t kSecond = 1'000'000;

ProducerFields producer_fields() {
  return {"2.0.0", "fathom_connect-4.8.3-20260311-ba0e57-release",
          "vdatapi-14.12.8-20260311-ac77b9-release"};
}

// Lays 32 random hex digits out as 8-4-4-4-12. It takes 32 draws, so calling it elsewhere shifts
// the values that later fields get.
std::string hex_uuid(Random& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) text.push_back('-');
    text.push_back(kHex[random.below(16)]);
  }
  return text;
}

// "2024-03-02 101530" for the source file's name.
std::string compact_time(std::int64_t micros) {
  std::string text = format_time(micros, 0);
  text.erase(std::remove(text.begin() + 11, text.end(), ':'), text.end());
  return text;
}

// Keeps one digit after the point, so 63.27 becomes `63.3`.
std::string percent_text(double value) {
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 1);
  return std::string(digits, result.ptr);
}

}  // namespace

// Members initialise in declaration order, so `receiver_` must stay declared before `self_` and
// `clock_`, which read it. Odd file indexes get CRLF line ends. `heard_` has one slot for each
// animal tag and one for each file, addressed by transmitter index.
LogBuilder::LogBuilder(const LogParams& params, const ByteSink& sink)
    : params_(params),
      receiver_(make_receiver(params)),
      random_(mix_seed(params.seed, params.file_index, 0xB0D1)),
      writer_(sink, line_width(), params.file_index % 2 == 1),
      self_{receiver_.self_index, transmitter_info(receiver_.self_index)},
      clock_(receiver_.start_micros),
      heard_(kAnimalTags + params.file_count, false) {
  for (const std::uint64_t index : receiver_.tags) tags_.push_back({index, transmitter_info(index)});
  for (const std::uint64_t index : receiver_.neighbours) {
    neighbours_.push_back({index, transmitter_info(index)});
  }
  report_.file_name = log_file_name(params);
  report_.self_transmitter_id = self_.info.full_id;
  report_.producer = producer_fields();
}

void LogBuilder::header() {
  // Must come before the first field, as it adds no separator and does not count as a field.
  writer_.prefix(kBom);
  writer_.raw("VEMCO DATA LOG");
  writer_.raw(report_.producer.format_version);
  writer_.raw(report_.producer.fathom_connect);
  writer_.raw(report_.producer.vdatapi);
  writer_.end_line();
  writer_.raw("RECORD TYPE");
  // Starts at 1 because `RECORD TYPE` already fills the first column.
  for (std::size_t i = 1; i < line_width(); ++i) writer_.raw("FIELD");
  writer_.end_line();
  for (const auto& def : record_type_defs()) {
    // These lines end through the writer directly rather than `end_row`, so they count as lines of
    // the file but not as records.
    writer_.raw(std::string(def.name) + "_DESC");
    for (const auto column : def.columns) writer_.raw(column);
    writer_.end_line();
    report_.declared_record_types.emplace_back(def.name);
  }
}

void LogBuilder::begin_timed(RecordType type, std::int64_t micros, std::optional<std::string>* device_time) {
  // One draw serves both times of the row, so device time and local time show the same number of
  // fraction digits.
  const int digits = fraction_digits();
  const double elapsed = static_cast<double>(micros - receiver_.start_micros) / kSecond;
  writer_.raw(record_type_def(type).name);
  writer_.time(micros, digits);
  // Has to happen before the next field is written, because `last_field` then refers to that one.
  if (device_time != nullptr) *device_time = std::string(writer_.last_field());
  // Offsets are whole hours: -5 shifts the time by -18,000,000,000 microseconds.
  writer_.time(micros + receiver_.zone.offset_hours * 3'600 * kSecond, digits);
  writer_.signed_number(receiver_.zone.offset_hours);
  // The starting instant is written as a bare `0`, not as `0.000000000`.
  if (micros == receiver_.start_micros) {
    writer_.raw("0");
  } else {
    // Scales the elapsed seconds by the clock's drift: 10 s at a factor of 1.00001 gives
    // `10.000100000`.
    writer_.decimal(elapsed * receiver_.drift, 9);
  }
  writer_.raw(receiver_.kind->model);
  writer_.raw(receiver_.serial);
}

void LogBuilder::end_row(RecordType type) {
  writer_.end_line();
  // These counts feed the report, and `event_init` uses its own to recognise the first call.
  ++counts_[static_cast<std::size_t>(type)];
}

// Picks a time from 0 to 999,999 microseconds after `clock_` without advancing it, so successive
// calls may give times out of order.
std::int64_t LogBuilder::soon() {
  return clock_ + static_cast<std::int64_t>(random_.below(static_cast<std::uint64_t>(kSecond)));
}

void LogBuilder::data_source_file() {
  auto& facts = report_.inspection;
  // In odd files the name contains a comma, so `text` quotes it in the log while the report keeps
  // it unquoted. This row has no time columns and so bypasses `begin_timed`.
  facts.source_filename = std::string(receiver_.kind->model) + " " + receiver_.serial + " " +
                          compact_time(receiver_.start_micros) +
                          (params_.file_index % 2 == 1 ? ", re-export.vdat" : ".vdat");
  facts.source_uuid = hex_uuid(random_);
  // The size grows with the detections: 1,000 rows give 11,000 + 4,096 = 15,096 bytes, plus up to
  // 65,535 random ones.
  facts.source_size_bytes = params_.det_rows * 11 + 4'096 + random_.below(65'536);
  writer_.raw("DATA_SOURCE_FILE");
  writer_.text(*facts.source_filename);
  writer_.raw(*facts.source_uuid);
  writer_.raw("com.vemco.file.vrdp." + std::string(receiver_.kind->file_type) + "/1.0.0");
  writer_.number(*facts.source_size_bytes);
  writer_.raw("ORIGINAL");
  end_row(RecordType::DataSourceFile);
}

void LogBuilder::clock_ref(std::string_view source) {
  // The draws run in a fixed order: time, difference, then the digits inside `begin_timed`.
  // Reordering them changes the log a given seed produces.
  const std::int64_t at = soon();
  // Ranges from -200.0 to 199.9 in steps of 0.1; a draw of 2,345 gives 34.5 seconds.
  const double difference = static_cast<double>(random_.below(4'000)) / 10.0 - 200.0;
  begin_timed(RecordType::ClockRef, at);
  // The reference time is the device time plus the difference. It draws its own digit count, so
  // its precision can differ from the row's other times.
  writer_.time(at + static_cast<std::int64_t>(difference * kSecond), fraction_digits());
  writer_.decimal(difference, 1);
  writer_.raw(source);
  end_row(RecordType::ClockRef);
}

void LogBuilder::event_init() {
  // Read before `end_row` raises the count, so zero means that no such row has been written yet.
  const bool first = counts_[static_cast<std::size_t>(RecordType::EventInit)] == 0;
  const std::string_view firmware = first ? receiver_.kind->firmware : receiver_.kind->later_firmware;
  const std::int64_t at = soon();
  auto& facts = report_.inspection;
  // Later calls pass null, which leaves the device time of the first initialisation in the report.
  begin_timed(RecordType::EventInit, at, first ? &facts.init_device_time : nullptr);
  if (first) {
    facts.receiver_model = std::string(receiver_.kind->model);
    facts.receiver_serial = receiver_.serial;
    facts.firmware_version = std::string(firmware);
    facts.local_timezone = std::string(receiver_.zone.name);
  }
  // A whole number of seconds, from 0 to 7,199, before the event itself.
  writer_.time(at - static_cast<std::int64_t>(random_.below(7'200)) * kSecond, fraction_digits());
  writer_.text(receiver_.zone.name);
  writer_.raw(firmware);
  writer_.raw("MAP-114");
  writer_.number(receiver_.kind->nextrak_diag ? 16'384 : 512);
  end_row(RecordType::EventInit);
}

void LogBuilder::cfg_transmitter(std::string_view status) {
  begin_timed(RecordType::CfgTransmitter, soon());
  writer_.raw(self_.info.full_id);
  writer_.raw(receiver_.kind->high_residence ? "PPM+HR" : "PPM");
  writer_.raw("HIGH");
  writer_.number(540);
  writer_.number(720);
  writer_.raw(status);
  end_row(RecordType::CfgTransmitter);
}

void LogBuilder::event_offload() {
  const std::int64_t at = soon();
  auto& facts = report_.inspection;
  begin_timed(RecordType::EventOffload, at, &facts.offload_device_time);
  writer_.time(at + static_cast<std::int64_t>(random_.below(300)) * kSecond, fraction_digits());
  // Taken straight after the external time is written, while that is still the last field.
  facts.offload_external_time = std::string(writer_.last_field());
  // Both counts are those reached at this call, so detections written afterwards are missing from
  // the row and from these facts.
  facts.offload_ppm_count = ppm_detections_;
  writer_.number(ppm_detections_);
  if (receiver_.kind->high_residence) {
    facts.offload_hr_count = hr_detections_;
    writer_.number(hr_detections_);
  } else {
    // An absent value tells a receiver without this count from one that counted zero, and the log
    // gets an empty field to match.
    facts.offload_hr_count.reset();
    writer_.empty();
  }
  // Formatted once and used for both the report and the row, so the two texts are identical.
  facts.offload_memory_remaining_percent = percent_text(random_.between(5.0, 99.0));
  facts.offload_battery_remaining_percent = percent_text(random_.between(10.0, 100.0));
  writer_.raw(*facts.offload_memory_remaining_percent);
  writer_.raw(*facts.offload_battery_remaining_percent);
  writer_.decimal(random_.between(3.3, 3.7), 2);
  end_row(RecordType::EventOffload);
}

std::expected<LogReport, SynthError> LogBuilder::finish() {
  // Flushes first: a sink failure surfaces here and no report is returned.
  if (auto done = writer_.finish(); !done) return std::unexpected(done.error());
  report_.bytes = writer_.bytes();
  report_.lines = writer_.lines();
  report_.self_transmissions = self_transmissions_;
  for (std::size_t i = 0; i < kRecordTypeCount; ++i) {
    // Types without rows get no entry in `record_counts`.
    if (counts_[i] == 0) continue;
    const auto& def = record_type_defs()[i];
    report_.record_counts.emplace(std::string(def.name), counts_[i]);
    report_.total_rows += counts_[i];
    // `loaded_rows` is the part of `total_rows` whose type is marked as loaded.
    if (def.loaded) report_.loaded_rows += counts_[i];
  }
  for (std::uint64_t index = 0; index < heard_.size(); ++index) {
    if (heard_[index]) report_.transmitter_ids.push_back(transmitter_info(index).full_id);
  }
  // The loop above yields index order, so the ids are sorted as text to give the list a defined
  // order.
  std::sort(report_.transmitter_ids.begin(), report_.transmitter_ids.end());
  // Moves the report out, so call `finish` once, as the last step.
  return std::move(report_);
}

}  // namespace corv::synth::detail
