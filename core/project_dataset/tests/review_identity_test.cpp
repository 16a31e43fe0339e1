/*
 * Checks the building blocks of review identities against exact expected texts: the canonical JSON
 * writer, the SHA-256 helper and the facts that an identity consists of. The second half, in the
 * review_hash namespace, checks the problem, baseline and record identities made from such facts.
 * An identity is a JSON object with a kind, a schema and facts sorted by name, or the string
 * absent when there is nothing to identify. Identities are part of the hashed review document, so
 * changing their form changes review ids.
 */
#include "core/project_dataset/review_identity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/parse.h"
#include "core/project_dataset/review_hash.h"
#include "core/project_dataset/tests/review_fixtures.h"

namespace corv::review_identity {
namespace {

using json::Value;

TEST(CanonicalJsonTest, ScalarsAreWrittenInTheirOneForm) {
  struct Case {
    Value value;
    std::string text;
  };
  // Doubles stay distinct from integers: 1.0 keeps its fraction, and 1e16 takes an exponent where
  // 1e15 is still written out. On the small side 0.00001 is written out and 1e-7 is not. NaN and
  // infinity have no JSON form and become null. The lowest 64-bit integer is spelled as a
  // subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  const std::vector<Case> cases = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {Value(std::uint64_t{0}), "0"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Value(std::int64_t{42}), "42"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {12.34, "12.34"},
      {0.001234, "0.001234"},
      {0.00001, "0.00001"},
      {1e-7, "1e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e30, "1e30"},
      {1.234e33, "1.234e33"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_json(c.value), c.text) << c.text;
}

TEST(CanonicalJsonTest, StringsEscapeOnlyWhatMustBeEscaped) {
  const Value text = "\t\x1f/\"\\\xC3\xA9\x7f\b\f\n\r";
  EXPECT_EQ(canonical_json(text), "\"\\t\\u001f/\\\"\\\\\xC3\xA9\x7f\\b\\f\\n\\r\"");
}

TEST(CanonicalJsonTest, ObjectsSortKeysByBytesAndArraysKeepTheirOrder) {
  // B (0x42) sorts before a (0x61), and a.b before a_b because '.' is 0x2e and '_' is 0x5f. The
  // object inside the array is sorted too, while the array keeps its order.
  const Value value = json::parse(R"({"a_b":1,"a.b":2,"a":[{"z":1,"y":2},3,"x"],"B":{"é":1,"e":2}})").value();
  EXPECT_EQ(canonical_json(value), R"({"B":{"e":2,"é":1},"a":[{"y":2,"z":1},3,"x"],"a.b":2,"a_b":1})");
  EXPECT_EQ(canonical_json(Value::object()), "{}");
  EXPECT_EQ(canonical_json(Value::array()), "[]");
}

TEST(CanonicalJsonTest, DigestIsLowerCaseSha256) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ReviewIdentityTest, FactsAreSortedAndRepeatsDropped) {
  // The first list has path twice and in another order than the second, yet both must give the
  // same text, so callers need not sort or filter their facts.
  const Value a = identity_value("problem", {fact("problem.code", "x"), fact("path", "p"), fact("path", "p")});
  const Value b = identity_value("problem", {fact("path", "p"), fact("problem.code", "x")});
  EXPECT_EQ(canonical_json(a), canonical_json(b));
  EXPECT_EQ(canonical_json(a),
            R"({"facts":[{"name":"path","value":"p"},{"name":"problem.code","value":"x"}],)"
            R"("identity_kind":"problem","identity_schema":"review-identity-v1"})");
  // A name sorts before the longer names that continue it: '"' (0x22) is below '.' (0x2e).
  const Value c = identity_value("k", {fact("inspection.b", "1"), fact("inspection", "2"), fact("inspection.a", "3")});
  EXPECT_EQ(c["facts"][0]["name"], "inspection");
  EXPECT_EQ(c["facts"][1]["name"], "inspection.a");
}

TEST(ReviewIdentityTest, FlatteningNamesEveryLeaf) {
  std::vector<Value> facts;
  // Object keys and array indexes are joined with dots, so the v inside element 1 of a is named
  // root.a.1.k. The empty e and o have no leaf and add no fact. String values go in without their
  // JSON quotes.
  const Value value = json::parse(R"({"n":null,"t":true,"i":-3,"f":1.5,"s":"x y","a":[1,{"k":"v"}],"e":[],"o":{}})").value();
  flatten_facts(facts, "root", value);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : facts) got.emplace_back(f["name"], f["value"]);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"root.a.0", "1"}, {"root.a.1.k", "v"}, {"root.f", "1.5"}, {"root.i", "-3"},
      {"root.n", "null"}, {"root.s", "x y"}, {"root.t", "true"}};
  EXPECT_EQ(got, want);
}

TEST(ReviewIdentityTest, EnumTextIsTheJsonText) {
  EXPECT_EQ(enum_text(files::DiagnosticStage::inspection), "inspection");
  EXPECT_EQ(enum_text(files::DiagnosticSeverity::warning), "warning");
}

}  // namespace
}  // namespace corv::review_identity

namespace corv::review_hash {
namespace {

using namespace review_testing;
using json::Value;
using review_identity::canonical_json;

std::vector<std::string> fact_names(const Value& identity) {
  std::vector<std::string> names;
  for (const auto& f : identity["facts"]) names.push_back(f["name"]);
  return names;
}

std::string fact_of(const Value& identity, std::string_view name) {
  for (const auto& f : identity["facts"]) {
    if (f["name"] == name) return f["value"];
  }
  return "<none>";
}

TEST(ReviewHashIdentityTest, ProblemIdentityNamesStageCodeAndIdentityButNotTheMessage) {
  const auto observation = problem(DiagnosticStage::read, "permission_denied", "first message");
  const Value identity = problem_identity("logs/a.csv", *observation.problem);
  EXPECT_EQ(canonical_json(identity),
            R"({"facts":[{"name":"path","value":"logs/a.csv"},{"name":"problem.code","value":"permission_denied"},)"
            R"({"name":"problem.identity","value":"read:permission_denied"},{"name":"problem.stage","value":"read"}],)"
            R"("identity_kind":"problem","identity_schema":"review-identity-v1"})");
  // The path is part of the identity but the message is not, so rewording an error leaves the
  // identity as it was.
  auto other = observation;
  other.problem->message = "another message";
  EXPECT_EQ(identity, problem_identity("logs/a.csv", *other.problem));
}

TEST(ReviewHashIdentityTest, BaselineIdentityOfEachKindOfObservation) {
  // A recorded problem wins over filesystem evidence and fingerprint.
  auto with_problem = good('a');
  with_problem.problem = files::StructuredIssueWire::make(DiagnosticStage::inspection, "unsupported_format", "m");
  EXPECT_EQ(baseline_identity("p.csv", with_problem)["identity_kind"], "problem");

  auto observation = good('b');
  // A time before 1970 must keep its minus sign. The optional cleared below still adds a fact,
  // with the text null, unlike an empty object.
  observation.filesystem_evidence->mtime_unix_seconds = -12;
  observation.filesystem_evidence->mtime_nanos = 7;
  observation.inspection_result->offload_ppm_count = std::nullopt;
  observation.inspection_result->fathom_csv.records.clear();  // an empty object adds no fact
  const Value identity = baseline_identity("p.csv", observation);
  EXPECT_EQ(identity["identity_kind"], "successful_baseline");
  EXPECT_EQ(fact_of(identity, "filesystem.mtime_unix_seconds"), "-12");
  EXPECT_EQ(fact_of(identity, "filesystem.mtime_nanos"), "7");
  EXPECT_EQ(fact_of(identity, "filesystem.size_bytes"), "1000");
  EXPECT_EQ(fact_of(identity, "content_fingerprint"), "sha256:" + std::string(64, 'b'));
  EXPECT_EQ(fact_of(identity, "inspection.offload_ppm_count"), "null");
  EXPECT_EQ(fact_of(identity, "inspection.source_size_bytes"), "4096");
  EXPECT_EQ(fact_of(identity, "inspection.fathom_csv.producer.vdatapi"), "4.5.6");
  // rfind with start 0 returns 0 only when the name begins with the prefix, so this rejects any
  // fact from the cleared records.
  for (const auto& name : fact_names(identity)) EXPECT_NE(name.rfind("inspection.fathom_csv.records", 0), 0u) << name;

  // A fingerprint without filesystem evidence gives no baseline.
  auto no_evidence = good('c');
  no_evidence.filesystem_evidence.reset();
  EXPECT_EQ(baseline_identity("p.csv", no_evidence), "absent");
}

TEST(ReviewHashIdentityTest, RecordIdentitiesFromScanAndFromReport) {
  const auto observation = good('d');
  EXPECT_EQ(fact_names(observation_record_identity("p.csv", observation)),
            (std::vector<std::string>{"content_fingerprint", "path"}));
  EXPECT_EQ(observation_record_identity("p.csv", problem(DiagnosticStage::read, "io")), "absent");

  auto identity = project_state::RecordIdentity::from_observation(observation);
  // Nested facts of the report are flattened under the inspection prefix and sorted by name, so
  // models.0 comes before serial although serial is given first.
  identity->inspection_facts["receiver"] = Value{{"serial", "9"}, {"models", Value::array({"VR2W"})}};
  const Value from_report = report_record_identity("p.csv", identity);
  EXPECT_EQ(from_report["identity_kind"], "successful_record");
  EXPECT_EQ(fact_names(from_report), (std::vector<std::string>{"content_fingerprint", "inspection.receiver.models.0",
                                                                "inspection.receiver.serial", "path"}));
  EXPECT_EQ(report_record_identity("p.csv", std::nullopt), "absent");
  // Inspection facts alone are not enough: without a fingerprint there is no record identity.
  identity->content_fingerprint.reset();
  EXPECT_EQ(report_record_identity("p.csv", identity), "absent");
}

}  // namespace
}  // namespace corv::review_hash
