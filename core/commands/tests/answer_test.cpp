// An answer written straight to text must be byte for byte the compact text of its value tree, with
// the same log summary: over described records (fields out of key order, flattened members, maps,
// free values), over random documents with repeated and escaped keys, and over random texts, floats,
// free values and records of every kind the writers tell apart.

#include "core/commands/answer.h"
#include "core/commands/codec.h"
#include "core/commands/runner.h"
#include "core/expanded_metadata/key_ordered.h"
#include "core/json/write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace corv::commands::answer_testing {

struct Cell {
  std::uint32_t z = 0;
  double m = 0.0;
  std::optional<std::string> a;
  std::int64_t b = 0;
};
struct Extra {
  std::string y;
  std::string c;
};
struct Grid {
  std::string title;
  std::vector<Cell> cells;
  Extra extra;  // flattened: its keys land among Grid's own
  std::map<std::string, Cell> by_name;
  json::Value raw;
  std::optional<std::string> note;
  std::filesystem::path path;
};

// A document from a seed, sent the same way to whichever sink encodes it. `rich`: its strings and
// floats are drawn from every case the writers tell apart (see random_text, random_double).
struct RandomDocument {
  std::uint64_t seed = 0;
  bool rich = false;
};

}  // namespace corv::commands::answer_testing

namespace at = corv::commands::answer_testing;

template <>
struct corv::json::Record<at::Cell> {
  static constexpr std::string_view name = "Cell";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("z", &at::Cell::z), field("m", &at::Cell::m),
                                            field("a", &at::Cell::a, omit_when_absent), field("b", &at::Cell::b)};
};
template <>
struct corv::json::Record<at::Extra> {
  static constexpr std::string_view name = "Extra";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("y", &at::Extra::y), field("c", &at::Extra::c)};
};
template <>
struct corv::json::Record<at::Grid> {
  static constexpr std::string_view name = "Grid";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields =
      std::tuple{field("title", &at::Grid::title),     field("cells", &at::Grid::cells),
                 field("extra", &at::Grid::extra, flatten), field("by_name", &at::Grid::by_name),
                 field("raw", &at::Grid::raw),         field("note", &at::Grid::note),
                 field("path", &at::Grid::path)};
};

namespace {

// Random keys from a small alphabet (so keys repeat within an object) with quotes, backslashes,
// control characters and ill-formed UTF-8 among them.
std::string random_key(std::mt19937_64& rng) {
  static const std::vector<std::string> pieces = {"a", "b", "ab", "", "\"", "\\", "\n", "\x01", "\xc3\xa9", "\xff", "\xe2\x82", "Z", "~"};
  std::string key;
  const int n = static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) key += pieces[rng() % pieces.size()];
  return key;
}

// Text of every kind the escaping tells apart, in runs long enough for the eight-byte scans to meet
// each case at every offset: plain runs, quotes, backslashes, each control character, DEL, two- to
// four-byte UTF-8, and ill-formed bytes (stray continuations, truncated, overlong and surrogate
// sequences, code points past U+10FFFF).
std::string random_text(std::mt19937_64& rng) {
  static const std::vector<std::string> pieces = {
      "plain", "abcdefghijklmnop", " ", "\"", "\\", "/", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x90\x9f",
      "\x80", "\xbf", "\xc3", "\xe2\x82", "\xf0\x9f\x90", "\xc0\x80", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
      "\xff", "\xfe"};
  std::string text;
  for (std::uint64_t i = rng() % 14; i > 0; --i) {
    if (rng() % 4 == 0) text += static_cast<char>(rng() % 0x20);
    else text += pieces[rng() % pieces.size()];
  }
  return text;
}

// Any bit pattern (NaN, infinities, subnormals, either zero, every exponent), or a round decimal.
double random_double(std::mt19937_64& rng) {
  if (rng() % 3 == 0) return static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / 1000.0;
  const std::uint64_t bits = rng();
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

corv::json::Value random_tree(std::mt19937_64& rng, int depth) {
  using corv::json::Value;
  switch (depth > 3 ? rng() % 5 : rng() % 7) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return static_cast<std::int64_t>(rng()) >> (rng() % 64);
    case 3: return random_double(rng);
    case 4: return random_text(rng);
    case 5: {
      Value array = Value::array();
      for (std::uint64_t i = rng() % 4; i > 0; --i) array.push_back(random_tree(rng, depth + 1));
      return array;
    }
    default: {
      Value object = Value::object();
      for (std::uint64_t i = rng() % 5; i > 0; --i) object[random_text(rng)] = random_tree(rng, depth + 1);
      return object;
    }
  }
}

void random_value(corv::json::Sink& sink, std::mt19937_64& rng, int depth, bool rich) {
  switch (depth > 4 ? rng() % 6 : rng() % 9) {
    case 0: return sink.null();
    case 1: return sink.boolean(rng() % 2 == 0);
    case 2: return sink.unsigned_integer(rng() % 3 == 0 ? std::numeric_limits<std::uint64_t>::max() : rng() % 1000);
    case 3: return sink.signed_integer(static_cast<std::int64_t>(rng()) >> (rng() % 64));
    case 4: {
      if (rich) return sink.floating(random_double(rng));
      const double special[] = {0.1, -0.0, 1e16, 1.5e-7, 150.0, std::nan(""), std::numeric_limits<double>::infinity()};
      return sink.floating(rng() % 2 ? special[rng() % 7] : std::ldexp(static_cast<double>(rng() % 100000), static_cast<int>(rng() % 80) - 40));
    }
    case 5: return sink.string(rich && rng() % 2 ? random_text(rng) : random_key(rng));
    case 6: {
      sink.begin_array();
      for (std::uint64_t i = rng() % 5; i > 0; --i) random_value(sink, rng, depth + 1, rich);
      return sink.end_array();
    }
    case 7:
      if (rich) return sink.value(random_tree(rng, depth));
      return sink.value(corv::json::Value{{"q", 1}, {"b", corv::json::Value::array({1.5, "x"})}});
    default: {
      sink.begin_object();
      for (std::uint64_t i = rng() % 7; i > 0; --i) {
        sink.key(rich && rng() % 3 == 0 ? random_text(rng) : random_key(rng));
        random_value(sink, rng, depth + 1, rich);
      }
      return sink.end_object();
    }
  }
}

}  // namespace

template <>
struct corv::json::Codec<at::RandomDocument> {
  static void encode(Sink& sink, const at::RandomDocument& document) {
    std::mt19937_64 rng(document.seed);
    random_value(sink, rng, 0, document.rich);
  }
};

namespace corv::commands {
namespace {

using json::Value;

// Both forms of the answer record: the text, and the compact text and summary of the value tree.
// The tree's text is also taken from the plain reference writer, which shares no buffer or escaping
// code with the writers under test.
template <class T>
void expect_same_answer(const T& record) {
  auto value = CommandAnswer::of_record("c", record).into_value();
  auto text = CommandAnswer::of_record("c", record).into_text();
  ASSERT_TRUE(value.has_value());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->json, json::compact(*value));
  std::string reference;
  json::append_compact(reference, *value);
  EXPECT_EQ(text->json, reference);
  EXPECT_EQ(text->summary, result_summary(*value));
}

TEST(AnswerText, DescribedRecordsWriteTheirValueTreesText) {
  at::Cell cell{7, 0.25, "x\"y", -3};
  at::Grid empty;
  at::Grid full{"t\n", {cell, {1, std::nan(""), std::nullopt, 0}}, {"why", "see"}, {{"k", cell}, {"", {}}},
                Value{{"z", 1}, {"a", Value::object()}}, "n", "/p/q"};
  at::Grid clash = full;
  clash.raw = Value::array({Value::object(), 1e300, -0.0});
  expect_same_answer(empty);
  expect_same_answer(full);
  expect_same_answer(clash);
  expect_same_answer(std::vector<at::Cell>{});
  expect_same_answer(std::vector<at::Cell>(3, cell));
  expect_same_answer(std::optional<at::Cell>());
  expect_same_answer(std::string("scalar"));
  expect_same_answer(std::numeric_limits<double>::infinity());
  expect_same_answer(std::map<std::string, int>{{"b", 1}, {"a", 2}});
}

TEST(AnswerText, RandomDocumentsWithRepeatedAndEscapedKeys) {
  for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
    SCOPED_TRACE(seed);
    expect_same_answer(at::RandomDocument{seed});
  }
}

TEST(AnswerText, RandomDocumentsWithEveryKindOfTextAndFloat) {
  for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
    SCOPED_TRACE(seed);
    expect_same_answer(at::RandomDocument{seed, true});
  }
}

// Records whose field names are written whole at compile time, filled at random: in declaration
// order (their members put in key order as each object closes, a flattened member's keys among
// them), and in key order through KeyOrdered, where nothing is reordered.
TEST(AnswerText, RandomRecordsWithCompileTimeKeys) {
  for (std::uint64_t seed = 1; seed <= 500; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    auto cell = [&] {
      return at::Cell{static_cast<std::uint32_t>(rng()), random_double(rng),
                      rng() % 2 ? std::optional<std::string>(random_text(rng)) : std::nullopt,
                      static_cast<std::int64_t>(rng())};
    };
    at::Grid grid{random_text(rng), {}, {random_text(rng), random_text(rng)}, {}, random_tree(rng, 0),
                  rng() % 2 ? std::optional<std::string>(random_text(rng)) : std::nullopt, "/p"};
    for (std::uint64_t i = rng() % 4; i > 0; --i) grid.cells.push_back(cell());
    for (std::uint64_t i = rng() % 4; i > 0; --i) grid.by_name[random_text(rng)] = cell();
    expect_same_answer(grid);
    expect_same_answer(expanded_metadata::KeyOrdered<std::vector<at::Cell>>{grid.cells});
  }
}

TEST(AnswerText, WriteFailureIsTheSerializeErrorInBothForms) {
  at::Grid bad;
  bad.path = std::string("/p/\xff");
  const char* expected = "internal error: c: serialize: path contains invalid UTF-8 characters";
  EXPECT_EQ(CommandAnswer::of_record("c", bad).into_value().error().display(), expected);
  EXPECT_EQ(CommandAnswer::of_record("c", bad).into_text().error().display(), expected);
  EXPECT_EQ(serialize_result("c", bad).error().display(), expected);
}

TEST(AnswerText, ValueAnswersKeepTheirValue) {
  const Value value{{"b", 1}, {"a", Value::array({nullptr, "x"})}};
  auto text = CommandAnswer(value).into_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->json, R"({"a":[null,"x"],"b":1})");
  EXPECT_EQ(text->summary, result_summary(value));
  EXPECT_EQ(*CommandAnswer(value).into_value(), value);
}

}  // namespace
}  // namespace corv::commands
