// The fast routes against the reference ones: from_slice (the decoders called through TextSource's
// own type, strings read straight into their fields) against the same decode through Source&, and
// compact_json / pretty_json (TextWriter) against the reference writer behind Sink&, and compact() /
// pretty() of a value tree against append_compact() / append_pretty().

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/json/codec.h"
#include "core/json/float_text.h"
#include "core/json/parse.h"
#include "core/json/write.h"
#include "core/json/tests/test_records.h"

namespace corv::json::testing {

// Field names that need escaping or are not ASCII: the writer must fall back from its compile-time
// keys to the escaping route for them.
struct OddNames {
  std::string quoted;
  std::uint32_t accented = 0;
  std::vector<double> tabbed;
  bool operator==(const OddNames&) const = default;
};

// A long array between other members, so reading sizes it from the text around it.
struct Series {
  std::string before;
  std::vector<Observation> items;
  std::vector<double> values;
  std::string after;
  bool operator==(const Series&) const = default;
};

}  // namespace corv::json::testing

template <>
struct corv::json::Record<corv::json::testing::OddNames> {
  using T = testing::OddNames;
  static constexpr std::string_view name = "OddNames";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("say \"hi\"", &T::quoted), field("caf\xC3\xA9", &T::accented),
                                            field("tab\tkey", &T::tabbed)};
};

template <>
struct corv::json::Record<corv::json::testing::Series> {
  using T = testing::Series;
  static constexpr std::string_view name = "Series";
  static constexpr auto unknown_keys = UnknownKeys::reject;
  static constexpr auto fields = std::tuple{field("before", &T::before), field("items", &T::items),
                                            field("values", &T::values), field("after", &T::after)};
};

namespace corv::json::testing {
namespace {

template <class T>
std::expected<T, DecodeError> from_slice_reference(std::string_view text) {
  T out{};
  auto run = [&out](Source& source) { return decode(source, out); };
  if (auto r = detail::decode_text(text, run); !r) return std::unexpected(r.error());
  return out;
}

// "ok" or the positioned failure, for comparing outcomes.
template <class T>
std::string outcome(const std::expected<T, DecodeError>& r) {
  return r ? std::string("ok") : r.error().display();
}

template <class T>
void expect_same_decode(std::string_view text) {
  const auto fast = from_slice<T>(text);
  const auto reference = from_slice_reference<T>(text);
  ASSERT_EQ(outcome(fast), outcome(reference)) << text;
  if (fast) {
    EXPECT_TRUE(*fast == *reference) << text;
  }
}

std::string nested(char open, int levels) { return std::string(static_cast<std::size_t>(levels), open); }

constexpr std::string_view kKinds =
    R"({"u8":1,"u16":2,"u32":3,"u64":18446744073709551615,"usize":5,"i32":-6,"i64":-9223372036854775808,)"
    R"("f64":1e16,"maybe_f64":null,"tags":["b","a"],"counts":{"x":1},"free":{"z":[1.5,"\u00e9\ud83d\ude00"]},)"
    R"("observations":[{"observed_at":"t","size":7}]})";

// Valid documents and one of every class of failure; the same answer or the same message (with its
// line and column) on both routes, and parse() agrees with the route that builds a free value.
TEST(FastPath, DecodesAndFailsExactlyAsTheReferenceRoute) {
  const std::vector<std::string> strict_documents = {
      R"({"name":"a","flag":true,"count":3})",
      R"(["a",false,4294967295])",
      "{\n  \"name\": \"caf\xC3\xA9\",\n  \"flag\": false,\n  \"count\": 0\n}",
      R"({"name":tru,"flag":true,"count":3})",          // bad token
      R"({"name":"a","flag":true,"count":3,})",         // trailing comma
      R"({"name":"a" "flag":true})",                    // missing comma
      R"({"name":"a","name":"b","flag":true,"count":1})",  // duplicate key
      R"({"name":"a","flag":true,"count":3,"other":1})",  // unknown key
      R"({"name":"a","flag":true})",                    // missing field
      R"({"name":"\udc00","flag":true,"count":3})",     // lone trailing surrogate
      R"({"name":"\ud800x","flag":true,"count":3})",    // lone leading surrogate
      R"({"name":"\ud800\u0041","flag":true,"count":3})",
      "{\"name\":\"\xC3\x28\",\"flag\":true,\"count\":3}",  // ill-formed UTF-8
      "{\"name\":\"a\x01\",\"flag\":true,\"count\":3}",     // control character
      R"({"name":"a\q","flag":true,"count":3})",        // bad escape
      R"({"name":"a","flag":true,"count":4294967296})",  // beyond u32
      R"({"name":"a","flag":true,"count":-1})",
      R"({"name":"a","flag":true,"count":1e400})",      // huge number
      R"({"name":"a","flag":true,"count":123456789012345678901234567890})",
      R"({"name":"a","flag":true,"count":01})",
      R"({"name":"a","flag":true,"count":1.})",
      R"({"name":"a","flag":true,"count":3} x)",        // trailing data
      R"({"name":"a","flag":true,"count":3}})",
      R"({"name":"a)",                                  // truncated
      R"({"name":"a","flag":)",
      "",
      "   ",
      R"({"name":1,"flag":true,"count":3})",            // wrong types
      R"({"name":"a","flag":"yes","count":3})",
      R"({"name":"a","flag":null,"count":3})",
      "[" + nested('[', 200),                           // deep nesting
      R"({"name":"a","flag":true,"count":-})",          // number forms the one-pass reader must word alike
      R"({"name":"a","flag":true,"count":1e})",
      R"({"name":"a","flag":true,"count":1e+})",
      R"({"name":"a","flag":true,"count":1.e5})",
      R"({"name":"a","flag":true,"count":-a})",
      R"({"name":"a","flag":true,"count":.5})",
      R"({"name":"a","flag":true,"count":1E5x})",
      R"({"name":"a","flag":true,"count":3.0})",
      R"({"name":"a","flag":true,"count":-0})",
      R"({"name":"a","flag":true,"count":-)",
      R"({"name":"a","flag":true,"count":12)",
      R"({"name":"a","flag":true,"count":1.5e)",
      R"({"na\u006de":"a","flag":true,"count":3})",    // an escaped key
      R"({"flag":true,"count":3,"name":"a"})",          // keys out of declaration order
      R"({"count":3,"name":"a","flag":true,"name":"b"})",
      "{\"name\":\"abcdefgh\x01\",\"flag\":true,\"count\":3}",  // a control character past eight plain bytes
      "{\"name\":\"abcdefg\xC3\xA9hijklmnop\xE2\x80\",\"flag\":true,\"count\":3}",
      "{\"nam\xFF\":\"a\",\"flag\":true,\"count\":3}",  // ill-formed UTF-8 in a key
      "\"abcdefghijklmn",                              // a string the text ends in
      "\"abcdefghijklmnop\"",
  };
  for (const auto& text : strict_documents) expect_same_decode<Strict>(text);

  const std::vector<std::string> kinds_documents = {
      std::string(kKinds),
      R"({"u8":256})",
      R"({"u8":1,"u16":2,"u32":3,"u64":18446744073709551616})",
      R"({"u8":1,"u16":2,"u32":3,"u64":4,"i32":-2147483649})",
      R"({"u8":1,"u16":2,"u32":3,"u64":4,"i32":1,"i64":-9223372036854775809})",
      R"({"u8":1,"u16":2,"u32":3,"u64":4,"i32":1,"i64":2,"f64":-0,"maybe_f64":1e-400,"tags":[],"counts":{},"free":null,"observations":[]})",
      R"({"u8":1,"u16":2,"u32":3,"u64":4,"i32":1,"i64":2,"f64":1,"maybe_f64":null,"tags":[],"counts":{"a":1,"a":2},"free":null,"observations":[]})",
      R"({"u8":1,"u16":2,"u32":3,"u64":4,"i32":1,"i64":2,"f64":1,"maybe_f64":null,"tags":[],"counts":{},"free":{"a":1,"a":[2]},"observations":[]})",
      R"({"u8":1,"u16":2,"u32":3,"u64":4,"i32":1,"i64":2,"f64":1,"maybe_f64":null,"tags":[],"counts":{},"free":)" + nested('[', 130),
      R"({"u8":1,"u16":2,"u32":3,"u64":4,"i32":1,"i64":2,"f64":1,"maybe_f64":null,"tags":[1],"counts":{},"free":null,"observations":[]})",
      R"({"u8":1,"u16":2,"u32":3,"u64":4,"i32":1,"i64":2,"f64":1,"maybe_f64":null,"tags":[],"counts":{},"free":null,"observations":[{}]})",
  };
  for (const auto& text : kinds_documents) expect_same_decode<Kinds>(text);

  for (const auto& text : strict_documents) {
    const auto parsed = parse(text);
    const auto free = from_slice<Value>(text);
    ASSERT_EQ(parsed ? std::string("ok") : parsed.error().display(), outcome(free)) << text;
    if (parsed) {
      EXPECT_EQ(*parsed, *free) << text;
    }
  }
}

// Random text mixing plain ASCII, characters that need escapes, multi-byte characters and bytes
// that are not UTF-8.
std::string random_text(std::mt19937_64& rng) {
  static const std::vector<std::string> pieces = {
      "a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\r", "\b", "\f", std::string(1, '\0'), "\x1f", "\x7f",
      "\xC3\xA9", "\xE2\x80\xA6", "\xF0\x9F\x98\x80", "\xC3", "\xE2\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\x80",
      "receiver-", "VR2W-123456"};
  std::string out;
  const std::size_t n = rng() % 12;
  for (std::size_t i = 0; i < n; ++i) out += pieces[rng() % pieces.size()];
  return out;
}

double random_double(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: return std::bit_cast<double>(rng());  // any bit pattern: NaN, infinities, subnormals
    case 1: return static_cast<double>(static_cast<std::int64_t>(rng()) >> (rng() % 64));
    case 2: return static_cast<double>(rng() % 100000) / std::pow(10.0, static_cast<double>(rng() % 12));
    case 3: return std::ldexp(static_cast<double>(rng() % 1000), static_cast<int>(rng() % 200) - 100);
    case 4: {
      static const double specials[] = {0.0, -0.0, 1e15, 1e16, 9.999999999999999e15, 1e-5, 1e-6, 0.1, 5e-324,
                                        std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity()};
      return specials[rng() % std::size(specials)];
    }
    default: return static_cast<double>(rng() % 1000) + 0.5;
  }
}

Kinds random_kinds(std::mt19937_64& rng) {
  Kinds k;
  k.u8 = static_cast<std::uint8_t>(rng());
  k.u16 = static_cast<std::uint16_t>(rng());
  k.u32 = static_cast<std::uint32_t>(rng());
  k.u64 = rng() >> (rng() % 64);
  k.usize = rng() % 1000;
  k.i32 = static_cast<std::int32_t>(rng());
  k.i64 = static_cast<std::int64_t>(rng()) >> (rng() % 64);
  k.f64 = random_double(rng);
  if (rng() % 2) k.maybe_f64 = random_double(rng);
  for (std::size_t i = rng() % 4; i > 0; --i) k.tags.insert(random_text(rng));
  for (std::size_t i = rng() % 4; i > 0; --i) k.counts[random_text(rng)] = rng();
  Value free = Value::object();
  for (std::size_t i = rng() % 3; i > 0; --i) free[random_text(rng)] = Value::array({random_double(rng), random_text(rng), nullptr, true});
  k.free = std::move(free);
  for (std::size_t i = rng() % 3; i > 0; --i) {
    Observation o{.observed_at = random_text(rng)};
    if (rng() % 2) o.size = rng();
    if (rng() % 2) o.problem = random_text(rng);
    k.observations.push_back(std::move(o));
  }
  return k;
}

TEST(FastPath, WriterBytesMatchTheReferenceWriter) {
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 3000; ++i) {
    const Kinds k = random_kinds(rng);
    auto run = [&k](Sink& sink) { encode(sink, k); };
    for (const bool pretty : {false, true}) {
      const auto reference = detail::encode_text(pretty, run);
      const auto fast = pretty ? pretty_json(k) : compact_json(k);
      ASSERT_TRUE(reference.has_value() && fast.has_value());
      ASSERT_EQ(*fast, *reference) << "record " << i << (pretty ? " pretty" : " compact");
    }
    const Value tree = to_value(k).value();
    std::string compact_reference, pretty_reference;
    append_compact(compact_reference, tree);
    append_pretty(pretty_reference, tree);
    ASSERT_EQ(compact(tree), compact_reference) << "value " << i;
    ASSERT_EQ(pretty(tree), pretty_reference) << "value " << i;
  }
}

// Numbers as text in every form the reader takes apart: digits of every length (past 19 and past
// the exact range), fractions with leading zeros, exponents near and beyond the double range.
std::string random_number_text(std::mt19937_64& rng) {
  auto digits = [&](std::size_t n, bool leading_zero_ok) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      out += static_cast<char>('0' + rng() % 10);
      if (i == 0 && !leading_zero_ok && out[0] == '0') out[0] = static_cast<char>('1' + rng() % 9);
    }
    return out;
  };
  std::string out = rng() % 3 == 0 ? "-" : "";
  const std::size_t integer_digits = rng() % 4 == 0 ? 0 : 1 + rng() % (rng() % 2 ? 8 : 24);
  out += integer_digits == 0 ? "0" : digits(integer_digits, false);
  if (rng() % 2) {
    out += '.';
    if (rng() % 3 == 0) out += std::string(rng() % 8, '0');
    out += digits(1 + rng() % (rng() % 2 ? 6 : 22), true);
  }
  if (rng() % 3 == 0) {
    out += rng() % 2 ? 'e' : 'E';
    if (rng() % 2) out += rng() % 2 ? '-' : '+';
    const int magnitude = static_cast<int>(rng() % (rng() % 2 ? 30 : 400));
    out += std::to_string(magnitude);
  }
  return out;
}

// The reader's numbers against the standard conversion of the same token: the same kind and, for
// floats, the same bits (the short-float path must round as the full conversion does).
TEST(FastPath, NumbersReadAsTheStandardConversionReadsThem) {
  std::mt19937_64 rng(1217);
  for (int i = 0; i < 200000; ++i) {
    const std::string token = random_number_text(rng);
    const auto parsed = parse(token);
    double expected = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), expected);
    ASSERT_EQ(end, token.data() + token.size()) << token;
    if (ec == std::errc::result_out_of_range) {
      // Too large fails; too small is zero (sign kept).
      if (!parsed) {
        EXPECT_EQ(parsed.error().message, "number out of range") << token;
      } else {
        ASSERT_TRUE(parsed->is_number_float()) << token;
        EXPECT_EQ(parsed->get<double>(), 0.0) << token;
        EXPECT_EQ(std::signbit(parsed->get<double>()), token[0] == '-') << token;
      }
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << token << ": " << parsed.error().display();
    const bool integer_form = token.find_first_of(".eE") == std::string::npos;
    if (parsed->is_number_float()) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(parsed->get<double>()), std::bit_cast<std::uint64_t>(expected)) << token;
    } else {
      ASSERT_TRUE(integer_form) << token;
      EXPECT_EQ(parsed->get<double>(), expected) << token;
    }
    // A double field reads the same value straight from the text.
    const auto field = from_slice<double>(token);
    ASSERT_TRUE(field.has_value()) << token;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*field), std::bit_cast<std::uint64_t>(parsed->get<double>())) << token;
  }
}

// Random documents (strings with escapes, non-ASCII text and runs longer than eight bytes, keys
// given twice, numbers of every form) read by parse() and by another JSON reader: the same values.
Value random_document(std::mt19937_64& rng, int depth) {
  auto text = [&] {
    std::string out = random_text(rng);
    if (rng() % 3 == 0) out += std::string(rng() % 20, 'x');
    return to_utf8_lossy(out);
  };
  switch (depth > 4 ? rng() % 4 : rng() % 6) {
    case 0: return nullptr;
    case 1: return rng() % 2 == 0;
    case 2: return text();
    case 3: {
      const std::string token = random_number_text(rng);
      auto parsed = Value::parse(token, nullptr, false);
      if (parsed.is_discarded() || token == "-0") return 7;
      return parsed;
    }
    case 4: {
      Value out = Value::array();
      for (std::size_t i = rng() % 5; i > 0; --i) out.push_back(random_document(rng, depth + 1));
      return out;
    }
    default: {
      Value out = Value::object();
      for (std::size_t i = rng() % 5; i > 0; --i) out[text()] = random_document(rng, depth + 1);
      return out;
    }
  }
}

TEST(FastPath, ParsedValuesMatchAnotherReader) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 3000; ++i) {
    const Value document = random_document(rng, 0);
    for (const bool pretty_layout : {false, true}) {
      std::string text = pretty_layout ? document.dump(2) : document.dump();
      const auto ours = parse(text);
      ASSERT_TRUE(ours.has_value()) << text << ": " << ours.error().display();
      const Value theirs = Value::parse(text);
      ASSERT_EQ(*ours, theirs) << text;
      EXPECT_EQ(from_slice<Value>(text).value(), theirs) << text;
      // The same text cut short anywhere fails alike on every route.
      const std::string cut = text.substr(0, rng() % (text.size() + 1));
      const auto parsed = parse(cut);
      const auto free = from_slice<Value>(cut);
      ASSERT_EQ(parsed ? std::string("ok") : parsed.error().display(), outcome(free)) << cut;
    }
  }
}

// Field names that need escaping are written as the reference writer writes them; long arrays in the
// middle of a document, with and without a failure inside, read alike on both routes.
TEST(FastPath, EscapedFieldNamesAndLongArraysReadAndWriteAlike) {
  const OddNames odd{.quoted = "q", .accented = 3, .tabbed = {1.5, -0.0}};
  auto run = [&odd](Sink& sink) { encode(sink, odd); };
  for (const bool pretty_layout : {false, true}) {
    const auto fast = pretty_layout ? pretty_json(odd) : compact_json(odd);
    ASSERT_EQ(fast.value(), detail::encode_text(pretty_layout, run).value());
    EXPECT_EQ(from_slice<OddNames>(*fast).value(), odd);
    expect_same_decode<OddNames>(*fast);
  }

  std::mt19937_64 rng(5);
  for (const std::size_t count : {0, 1, 1023, 1024, 1025, 5000, 40000}) {
    Series series{.before = std::string(count % 7, 'b'), .after = "end"};
    for (std::size_t i = 0; i < count; ++i) {
      series.items.push_back(Observation{.observed_at = std::to_string(i), .size = i % 3 ? std::optional<std::uint64_t>(i) : std::nullopt});
      series.values.push_back(random_double(rng));
      if (!std::isfinite(series.values.back())) series.values.back() = 0.5;
    }
    const std::string text = compact_json(series).value();
    const auto read = from_slice<Series>(text);
    ASSERT_TRUE(read.has_value()) << count << ": " << read.error().display();
    EXPECT_EQ(*read, series) << count;
    EXPECT_EQ(read->items.capacity() <= 2 * read->items.size() + 64, true) << count;
    expect_same_decode<Series>(text);
    if (count > 0) {
      std::string broken = text;
      broken.insert(broken.find(std::to_string(count / 2) + "\""), "\\q");
      expect_same_decode<Series>(broken);
      expect_same_decode<Series>(text.substr(0, text.size() * 2 / 3));
    }
  }
}

TEST(FastPath, FloatTextMatchesTheReferenceForEveryKindOfValue) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const double value = i % 2 ? std::bit_cast<double>(rng()) : random_double(rng);
    if (!std::isfinite(value)) continue;
    for (const bool plus : {false, true}) {
      std::string reference;
      detail::append_float_text(reference, value, plus);
      char buffer[detail::kFloatTextMax];
      const char* end = detail::write_float_text(buffer, value, plus);
      ASSERT_EQ(std::string_view(buffer, static_cast<std::size_t>(end - buffer)), reference) << value;
    }
  }
}

}  // namespace
}  // namespace corv::json::testing
