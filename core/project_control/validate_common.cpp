/*
 * Holds the text checks behind the stored-observation rules: a Unicode-aware blank test, on which
 * the checks of problem identities and observation times are built.
 */
#include "core/project_control/validate_common.h"

#include <string>

#include "core/json/utf8.h"

namespace corv::project_state::detail {

namespace {

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t length = json::detail::utf8_sequence(text, i, cp);
    // A length of 0 means no character could be decoded. Such text counts as not blank, and
    // returning here also keeps the loop from standing still.
    if (length == 0 || !is_white_space(cp)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool issue_identity_matches(files::DiagnosticStage stage, std::string_view code, std::string_view identity) {
  // Without the blank test, an empty code would match an identity of just the stage and a colon.
  return !is_blank(code) && identity == files::issue_identity(stage, code);
}

std::optional<std::string_view> observation_times_problem(const scan_cache::ProjectFileObservation& observation) {
  if (is_blank(observation.observed_at)) {
    // The leading space lets a caller append this directly to a subject such as "scan-cache
    // observation for a.csv".
    return " requires observed_at";
  }
  if (observation.last_confirmed_at && is_blank(*observation.last_confirmed_at)) {
    return " requires non-empty last_confirmed_at when present";
  }
  return std::nullopt;
}

}  // namespace corv::project_state::detail
