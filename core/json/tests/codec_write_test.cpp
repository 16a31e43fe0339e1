// Writing records: declaration order in text, sorted keys in value trees, layouts, omissions, failures.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/json/codec.h"
#include "core/json/write.h"
#include "core/json/tests/test_records.h"

namespace corv::json::testing {
namespace {

// Sets the integer limits and a float large enough to need an exponent, and gives tags and the
// free object out of order so that sorting shows. maybe_f64 and counts stay at their defaults,
// which are written as null and {}.
Kinds sample_kinds() {
  Kinds k;
  k.u8 = 1;
  k.u16 = 2;
  k.u32 = 3;
  k.u64 = std::numeric_limits<std::uint64_t>::max();
  k.usize = 5;
  k.i32 = -6;
  k.i64 = std::numeric_limits<std::int64_t>::min();
  k.f64 = 1e16;
  k.tags = {"b", "B", "a", "ab"};
  k.free = Value::parse(R"({"z":[],"a":{"k":[1,{}]}})");
  k.observations = {Observation{.observed_at = "t"}};
  return k;
}

// The free value is indented as part of the document around it: it opens at level 1, so the
// elements of k stand eight spaces in. Empty containers stay on one line at any depth.
TEST(WriteRecord, PrettyLayoutOfNestedAndEmptyContainers) {
  EXPECT_EQ(pretty_json(sample_kinds()).value(),
            R"({
  "u8": 1,
  "u16": 2,
  "u32": 3,
  "u64": 18446744073709551615,
  "usize": 5,
  "i32": -6,
  "i64": -9223372036854775808,
  "f64": 1e+16,
  "maybe_f64": null,
  "tags": [
    "B",
    "a",
    "ab",
    "b"
  ],
  "counts": {},
  "free": {
    "a": {
      "k": [
        1,
        {}
      ]
    },
    "z": []
  },
  "observations": [
    {
      "observed_at": "t",
      "size": null
    }
  ]
})");
  EXPECT_EQ(compact_json(sample_kinds()).value(),
            R"({"u8":1,"u16":2,"u32":3,"u64":18446744073709551615,"usize":5,"i32":-6,"i64":-9223372036854775808,)"
            R"("f64":1e+16,"maybe_f64":null,"tags":["B","a","ab","b"],"counts":{},"free":{"a":{"k":[1,{}]},"z":[]},)"
            R"("observations":[{"observed_at":"t","size":null}]})");
}

// Text keeps the order in which the record writes its fields, but a value tree sorts its keys, so
// schema_version moves from first to last. Code that compares stored text must not swap one route
// for the other.
TEST(WriteRecord, DeclarationOrderInTextSortedKeysInValueTrees) {
  const StateHeader header{1, "rev-1", "logs\\a.csv"};
  EXPECT_EQ(compact_json(header).value(),
            R"({"schema_version":1,"accepted_project_revision":"rev-1","root":"logs\\a.csv"})");
  const Value tree = to_value(header).value();
  EXPECT_EQ(compact(tree), R"({"accepted_project_revision":"rev-1","root":"logs\\a.csv","schema_version":1})");
  EXPECT_EQ(pretty(tree), pretty_json(tree).value());
  // Both forms read back to the same record.
  EXPECT_EQ(from_value<StateHeader>(tree)->accepted_project_revision, "rev-1");
  EXPECT_EQ(from_slice<StateHeader>(compact_json(header).value())->root, "logs\\a.csv");
}

// Omission is decided per field: an empty file or row leaves no key, so a record with neither
// becomes {}, while an empty size in Observation is still written as null.
TEST(WriteRecord, OmittedMembersLeaveNoKey) {
  Deployment d{.name = "d", .source = {}, .history = {{}, {"f.csv", 7}}, .by_key = {{"k", {}}}};
  EXPECT_EQ(pretty_json(d).value(), R"({
  "name": "d",
  "_source": {},
  "history": [
    {},
    {
      "file": "f.csv",
      "row": 7
    }
  ],
  "by_key": {
    "k": {}
  }
})");
  EXPECT_EQ(compact(to_value(d).value()),
            R"({"_source":{},"by_key":{"k":{}},"history":[{},{"file":"f.csv","row":7}],"name":"d"})");

  Observation o{.observed_at = "t", .problem = "gone"};
  EXPECT_EQ(compact_json(o).value(), R"({"observed_at":"t","size":null,"problem":"gone"})");
  EXPECT_EQ(compact(to_value(o).value()), R"({"observed_at":"t","problem":"gone","size":null})");
}

// The inner record adds its members where it stands, between state and files, without a key or
// braces of its own.
TEST(WriteRecord, FlattenedRecordWritesIntoTheEnclosingObject) {
  const LoadState load{"ready", {true, std::nullopt}, 3};
  EXPECT_EQ(compact_json(load).value(), R"({"state":"ready","syncing":true,"last_error":null,"files":3})");
  EXPECT_EQ(compact(to_value(load).value()), R"({"files":3,"last_error":null,"state":"ready","syncing":true})");
}

TEST(WriteRecord, FloatsAndNonFiniteValues) {
  const std::vector<double> floats = {1.0,   0.1,  1e16, 1e-6, 1e-5, 1e15, -0.0, std::numeric_limits<double>::max(),
                                      std::nan(""), std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity()};
  // The exponent starts at 1e16 and at 1e-6; 1e15 and 1e-5 are written out. Whole floats keep
  // ".0", so they read back as floats and not as integers.
  const std::string text = "[1.0,0.1,1e+16,1e-6,0.00001,1000000000000000.0,-0.0,1.7976931348623157e+308,null,null,null]";
  EXPECT_EQ(compact_json(floats).value(), text);
  EXPECT_EQ(compact(to_value(floats).value()), text);
  // Looks at the tree itself, since printed text alone would not tell a stored null from a NaN
  // printed as null.
  EXPECT_TRUE(to_value(floats).value()[8].is_null());
  EXPECT_EQ(compact_json(std::optional<double>{}).value(), "null");
}

// Only the quote, the backslash and control characters below 0x20 are escaped; 0x7f, non-ASCII
// bytes and the slash pass through. Decoder messages differ, as they do escape 0x7f.
TEST(WriteRecord, EscapingEnumerationsAndFreeValues) {
  EXPECT_EQ(compact_json(std::string("\t\"\\\x1f\x7f\xc3\xa9/")).value(), "\"\\t\\\"\\\\\\u001f\x7f\xc3\xa9/\"");
  EXPECT_EQ(compact_json(Args{"p", Mode::repair}).value(), R"({"path":"p","mode":"repair"})");
  EXPECT_EQ(compact_json(Args{"p", std::nullopt}).value(), R"({"path":"p","mode":null})");
  EXPECT_EQ(compact_json(std::map<std::string, int>{{"b", 1}, {"B", 2}, {"a", 3}, {"ab", 4}}).value(),
            R"({"B":2,"a":3,"ab":4,"b":1})");
}

// The bad path is the last member, so the earlier ones are already written when it fails; the
// caller must get the error and no partial text.
TEST(WriteRecord, PathWithoutUtf8FormFailsTheWholeWrite) {
  const StateHeader header{1, "r", std::filesystem::path("logs/\xff.csv")};
  const std::string message = "path contains invalid UTF-8 characters";
  EXPECT_EQ(pretty_json(header).error().message, message);
  EXPECT_EQ(compact_json(header).error().message, message);
  EXPECT_EQ(to_value(header).error().message, message);
  // The byte 0xc3 starts a two-byte sequence that "(" cannot complete. The failure must also
  // surface from inside an optional in a list, after good elements.
  EXPECT_EQ(to_value(std::vector<std::optional<std::filesystem::path>>{"ok", std::nullopt, "\xc3("}).error().message,
            message);
  // Non-ASCII names are fine as long as their bytes are valid UTF-8.
  EXPECT_TRUE(compact_json(std::filesystem::path("caf\xc3\xa9")).has_value());
}

TEST(WriteRecord, HandWrittenCodecRoundTrips) {
  EXPECT_EQ(compact_json(Scope{}).value(), R"("all_detected")");
  const Scope criteria{Criteria{{"b", "a"}}};
  EXPECT_EQ(compact(to_value(criteria).value()), R"({"criteria":{"specific_ids":["b","a"]}})");
  EXPECT_EQ(from_value<Scope>(to_value(criteria).value()).value(), criteria);
  EXPECT_EQ(from_slice<Scope>(pretty_json(criteria).value()).value(), criteria);
}

// The sample must hold no NaN or infinity in f64: these are written as null, which an f64 refuses
// to read.
TEST(WriteRecord, TextReadsBackToTheSameRecord) {
  const Kinds k = sample_kinds();
  EXPECT_EQ(from_slice<Kinds>(pretty_json(k).value()).value(), k);
  EXPECT_EQ(from_value<Kinds>(to_value(k).value()).value(), k);
}

}  // namespace
}  // namespace corv::json::testing
