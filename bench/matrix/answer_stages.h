#pragma once

// The stages of one large answer, timed apart: the query that builds the answer record, then the
// two ways to text: through a JSON value tree (record -> value -> compact text) and straight from
// the record (record -> compact text). Figures are printed, never judged; a skipped stage prints nan.

#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "bench/support/records_bench.h"
#include "core/json/codec.h"
#include "core/json/write.h"

namespace corv::bench {

struct AnswerStages {
  Figures query;        // building the answer record
  Figures to_value;     // record -> value tree
  Figures value_text;   // value tree -> compact text
  Figures direct_text;  // record -> compact text
  std::size_t bytes = 0;
};

// Runs `query` warm + runs times (each run answers the record or none), then times the text stages
// on the last answer.
// Answers whose text passes this size skip the value-tree stages: the tree of an answer of many
// hundreds of megabytes takes several times its size in memory and can exhaust the machine.
inline constexpr std::size_t kValueStagesMaxBytes = 256u << 20;

template <class Answer>
std::optional<AnswerStages> measure_answer_stages(int warm, int runs,
                                                  const std::function<std::optional<Answer>()>& query) {
  AnswerStages stages;
  std::optional<Answer> answer;
  stages.query = measure(warm, runs, [&] { answer = query(); });
  if (!answer) return std::nullopt;
  stages.direct_text = measure(0, runs, [&] {
    auto text = json::compact_json(*answer);
    if (text) stages.bytes = text->size();
  });
  if (stages.bytes > kValueStagesMaxBytes) {
    stages.to_value.p50 = stages.value_text.p50 = std::numeric_limits<double>::quiet_NaN();
    return stages;
  }
  std::optional<json::Value> value;
  stages.to_value = measure(0, runs, [&] {
    auto made = json::to_value(*answer);
    if (made) value = std::move(*made);
  });
  if (!value) return std::nullopt;
  stages.value_text = measure(0, runs, [&] { (void)json::compact(*value).size(); });
  return stages;
}

inline void print_stage_header() {
  std::printf("%-46s %9s %9s %9s %9s %9s %10s %9s\n", "answer (p50 ms)", "query", "of it SQL", "to value",
              "value->txt", "rec->txt", "MB", "floor ms");
}

// `sql_ms` is the query's own statement time from its timing event (negative: not known);
// `floor_ms` the bare statement's p50 (negative: none).
inline void print_stages(const std::string& label, const AnswerStages& s, double sql_ms, double floor_ms) {
  char sql[32] = "-", floor[32] = "-";
  if (sql_ms >= 0) std::snprintf(sql, sizeof sql, "%.2f", sql_ms);
  if (floor_ms >= 0) std::snprintf(floor, sizeof floor, "%.2f", floor_ms);
  std::printf("%-46s %9.2f %9s %9.2f %9.2f %9.2f %10.2f %9s\n", label.c_str(), s.query.p50, sql, s.to_value.p50,
              s.value_text.p50, s.direct_text.p50, static_cast<double>(s.bytes) / 1e6, floor);
}

}  // namespace corv::bench
