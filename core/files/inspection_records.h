#pragma once

// What the system learns about one receiver-log file without parsing it in full, and the problems it
// reports about a file. These records are persisted in the project control directory (scan cache,
// accepted scan evidence, records build receipts) and travel inside command answers.
//
// Ordered maps hold their keys in ascending byte order (std::string compares as unsigned bytes), the
// order in which they are written. Every record is described to the JSON codec at the end of this
// header: InspectionResult writes absent facts as null and takes defaults for missing keys and missing
// trailing array elements; FathomCsvProducer skips unknown keys; every other record refuses them.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json/codec.h"

namespace corv::files {

// The producer identification of a log's first line: its first four comma-separated fields, each
// trimmed; a field the line lacks is the empty text. The three version-like texts are opaque.
struct FathomCsvProducer {
  std::string record_type;  // begins with "VEMCO DATA LOG"
  std::string format_version;
  std::string fathom_connect;
  std::string vdatapi;

  bool operator==(const FathomCsvProducer&) const = default;
};

// Column name -> raw (untrimmed) field text of one captured row.
using CapturedRow = std::map<std::string, std::string>;

// The raw evidence of an inspection. A result made by the inspection always has a producer and at
// most the record types DATA_SOURCE_FILE, DET, EVENT_INIT (their first rows) and EVENT_OFFLOAD (its
// last row) in `records`.
struct FathomCsvResult {
  std::optional<FathomCsvProducer> producer;
  std::map<std::string, CapturedRow> records;

  bool operator==(const FathomCsvResult&) const = default;
};

// The header facts of one receiver-log file. Each fact is the trimmed value of one column of one
// record; an absent column and a blank value both leave it absent. Times and percentages are kept as
// the receiver wrote them. Equality covers all sixteen fields; the scan cache relies on it to tell
// whether a file's evidence changed.
struct InspectionResult {
  std::optional<std::string> source_filename;
  std::optional<std::uint64_t> source_size_bytes;
  std::optional<std::string> receiver_model;
  std::optional<std::string> receiver_serial;
  std::optional<std::string> offload_receiver_serial;
  std::optional<std::string> firmware_version;
  std::optional<std::string> source_uuid;
  std::optional<std::string> local_timezone;
  std::optional<std::string> init_device_time;
  std::optional<std::string> offload_device_time;
  std::optional<std::string> offload_external_time;
  std::optional<std::uint64_t> offload_ppm_count;
  std::optional<std::uint64_t> offload_hr_count;
  std::optional<std::string> offload_memory_remaining_percent;
  std::optional<std::string> offload_battery_remaining_percent;
  FathomCsvResult fathom_csv;

  bool operator==(const InspectionResult&) const = default;
};

enum class DiagnosticSeverity { error, warning, info };

// The step at which a problem arose: a path that does not resolve to a readable regular file
// (resolution), opening or reading the file (read), its content failing inspection (inspection),
// loading it into the records database (load).
enum class DiagnosticStage { resolution, read, inspection, load };

// The lower snake_case names these enumerations are written with.
constexpr std::string_view severity_name(DiagnosticSeverity severity) {
  switch (severity) {
    case DiagnosticSeverity::error: return "error";
    case DiagnosticSeverity::warning: return "warning";
    case DiagnosticSeverity::info: return "info";
  }
  return "error";
}

constexpr std::string_view stage_name(DiagnosticStage stage) {
  switch (stage) {
    case DiagnosticStage::resolution: return "resolution";
    case DiagnosticStage::read: return "read";
    case DiagnosticStage::inspection: return "inspection";
    case DiagnosticStage::load: return "load";
  }
  return "resolution";
}

// A problem's identity: its stage name, ":" and its code, wherever it is written or checked.
inline std::string issue_identity(DiagnosticStage stage, std::string_view code) {
  std::string identity(stage_name(stage));
  identity += ':';
  identity += code;
  return identity;
}

// The one problem a file observation can carry.
struct StructuredIssueWire {
  DiagnosticStage stage = DiagnosticStage::resolution;
  std::string code;      // stable snake_case code, e.g. "unsupported_format"
  std::string identity;  // issue_identity(stage, code)
  std::string message;   // for inspection problems, the inspection's failure text

  // An issue whose identity is formed from `stage` and `code`.
  static StructuredIssueWire make(DiagnosticStage stage, std::string code, std::string message) {
    std::string identity = issue_identity(stage, code);
    return {stage, std::move(code), std::move(identity), std::move(message)};
  }

  bool operator==(const StructuredIssueWire&) const = default;
};

// A problem with a severity, listed per file in a records build receipt.
struct DiagnosticWire {
  DiagnosticSeverity severity = DiagnosticSeverity::error;
  DiagnosticStage stage = DiagnosticStage::resolution;
  std::string code;
  std::string identity;
  std::string message;

  // Copies stage, code, identity and message of `issue` and adds `severity`.
  static DiagnosticWire from_issue(const StructuredIssueWire& issue, DiagnosticSeverity severity) {
    return {severity, issue.stage, issue.code, issue.identity, issue.message};
  }

  bool operator==(const DiagnosticWire&) const = default;
};

}  // namespace corv::files

namespace corv::json {

template <>
struct Enum<files::DiagnosticSeverity> {
  static constexpr std::array variants = {variant("error", files::DiagnosticSeverity::error),
                                          variant("warning", files::DiagnosticSeverity::warning),
                                          variant("info", files::DiagnosticSeverity::info)};
};

template <>
struct Enum<files::DiagnosticStage> {
  static constexpr std::array variants = {variant("resolution", files::DiagnosticStage::resolution),
                                          variant("read", files::DiagnosticStage::read),
                                          variant("inspection", files::DiagnosticStage::inspection),
                                          variant("load", files::DiagnosticStage::load)};
};

template <>
struct Record<files::FathomCsvProducer> {
  using R = files::FathomCsvProducer;
  static constexpr std::string_view name = "FathomCsvProducer";
  static constexpr auto unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{field("record_type", &R::record_type),
                                            field("format_version", &R::format_version),
                                            field("fathom_connect", &R::fathom_connect),
                                            field("vdatapi", &R::vdatapi)};
};

template <>
struct Record<files::FathomCsvResult> {
  using R = files::FathomCsvResult;
  static constexpr std::string_view name = "FathomCsvResult";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("producer", &R::producer), field("records", &R::records)};
};

template <>
struct Record<files::InspectionResult> {
  using R = files::InspectionResult;
  static constexpr std::string_view name = "InspectionResult";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{
      field("source_filename", &R::source_filename, defaulted),
      field("source_size_bytes", &R::source_size_bytes, defaulted),
      field("receiver_model", &R::receiver_model, defaulted),
      field("receiver_serial", &R::receiver_serial, defaulted),
      field("offload_receiver_serial", &R::offload_receiver_serial, defaulted),
      field("firmware_version", &R::firmware_version, defaulted),
      field("source_uuid", &R::source_uuid, defaulted),
      field("local_timezone", &R::local_timezone, defaulted),
      field("init_device_time", &R::init_device_time, defaulted),
      field("offload_device_time", &R::offload_device_time, defaulted),
      field("offload_external_time", &R::offload_external_time, defaulted),
      field("offload_ppm_count", &R::offload_ppm_count, defaulted),
      field("offload_hr_count", &R::offload_hr_count, defaulted),
      field("offload_memory_remaining_percent", &R::offload_memory_remaining_percent, defaulted),
      field("offload_battery_remaining_percent", &R::offload_battery_remaining_percent, defaulted),
      field("fathom_csv", &R::fathom_csv, defaulted)};
};

template <>
struct Record<files::StructuredIssueWire> {
  using R = files::StructuredIssueWire;
  static constexpr std::string_view name = "StructuredIssueWire";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("stage", &R::stage), field("code", &R::code),
                                            field("identity", &R::identity), field("message", &R::message)};
};

template <>
struct Record<files::DiagnosticWire> {
  using R = files::DiagnosticWire;
  static constexpr std::string_view name = "DiagnosticWire";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("severity", &R::severity), field("stage", &R::stage), field("code", &R::code),
                 field("identity", &R::identity), field("message", &R::message)};
};

}  // namespace corv::json
