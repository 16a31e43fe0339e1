// The review identities of one file's evidence.

#include <string>

#include "core/project_dataset/review_hash.h"
#include "core/project_dataset/review_hash_internal.h"
#include "core/project_dataset/review_identity.h"

namespace corv::review_hash {

namespace {

using detail::fingerprint_text;
using review_identity::fact;

// The string is built explicitly because kAbsent is a string_view; the result is a plain JSON
// string, not an identity object.
json::Value absent() { return std::string(review_identity::kAbsent); }

}  // namespace

// The path is itself a fact, so the same problem in two files gives two identities. The facts may
// be listed in any order, since identity_value sorts them.
json::Value problem_identity(std::string_view path, const files::StructuredIssueWire& problem) {
  return review_identity::identity_value(
      "problem", {fact("path", path), fact("problem.stage", review_identity::enum_text(problem.stage)),
                  fact("problem.code", problem.code), fact("problem.identity", problem.identity)});
}

// A problem outranks everything else: filesystem evidence beside it is ignored. With neither a
// problem nor filesystem evidence the answer is the absent string, even if a fingerprint is there.
json::Value baseline_identity(std::string_view path, const scan_cache::ProjectFileObservation& observation) {
  if (observation.problem) return problem_identity(path, *observation.problem);
  if (!observation.filesystem_evidence) return absent();
  const auto& evidence = *observation.filesystem_evidence;
  std::vector<json::Value> facts = {fact("path", path),
                                    fact("filesystem.size_bytes", std::to_string(evidence.size_bytes)),
                                    fact("filesystem.mtime_unix_seconds", std::to_string(evidence.mtime_unix_seconds)),
                                    fact("filesystem.mtime_nanos", std::to_string(evidence.mtime_nanos))};
  // A missing fingerprint leaves the fact out altogether, so gaining one later changes the
  // identity.
  if (observation.content_fingerprint) {
    facts.push_back(fact("content_fingerprint", fingerprint_text(*observation.content_fingerprint)));
  }
  if (observation.inspection_result) {
    // An inspection result that has no JSON form contributes no facts.
    if (auto value = json::to_value(*observation.inspection_result)) {
      review_identity::flatten_facts(facts, "inspection", *value);
    }
  }
  return review_identity::identity_value("successful_baseline", std::move(facts));
}

// Path and fingerprint alone make this identity; size, times and inspection results leave it
// unchanged.
json::Value observation_record_identity(std::string_view path, const scan_cache::ProjectFileObservation& observation) {
  if (!observation.content_fingerprint) return absent();
  return review_identity::identity_value(
      "successful_record",
      {fact("path", path), fact("content_fingerprint", fingerprint_text(*observation.content_fingerprint))});
}

// A record without a content fingerprint counts as absent, whatever inspection facts it holds.
json::Value report_record_identity(std::string_view path,
                                   const std::optional<project_state::RecordIdentity>& record_identity) {
  if (!record_identity || !record_identity->content_fingerprint) return absent();
  std::vector<json::Value> facts = {
      fact("path", path), fact("content_fingerprint", fingerprint_text(*record_identity->content_fingerprint))};
  for (const auto& [name, value] : record_identity->inspection_facts) {
    // Each stored name gets the prefix "inspection.", so a name "rows" holding 3 becomes the fact
    // inspection.rows with the value "3", the name flatten_facts would give a member "rows" of an
    // inspection result.
    review_identity::flatten_facts(facts, "inspection." + name, value);
  }
  return review_identity::identity_value("successful_record", std::move(facts));
}

}  // namespace corv::review_hash
