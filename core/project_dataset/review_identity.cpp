/*
 * Turns JSON values into one fixed byte sequence and builds identities from name/value facts,
 * either as JSON values or directly as text. Nested evidence is flattened by one shared walk into
 * facts with dotted names, which are then sorted by their canonical text and stripped of repeats.
 * The value route and the text route must stay in step, because callers rely on both giving the
 * same bytes. The functions share no mutable state, and an input that cannot be written or
 * digested stops the process instead of giving a partial result.
 */
#include "core/project_dataset/review_identity.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/json/write.h"

namespace corv::review_identity {

namespace detail {

void fatal(std::string_view what) {
  // The precision argument bounds the output because a string_view need not end in a null
  // character.
  std::fprintf(stderr, "internal error: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// A string form is returned without quotes, since callers quote it themselves when they write it;
// any other form becomes its canonical JSON.
std::string enum_text_of_form(const json::Value& form) {
  if (form.is_string()) return form.get<std::string>();
  return canonical_json(form);
}

}  // namespace detail

namespace {

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // 24 characters hold any 64-bit value: at most 20 digits unsigned, or a minus and 19 digits
  // signed. The result of to_chars therefore needs no error check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// The shared float text writes a "+" before positive exponents; the canonical form has none.
void append_float(std::string& out, double value) {
  // JSON has no form for NaN or the infinities, so they become null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Dropping each "+" turns "1e+30" into "1e30"; the minus of a negative exponent stays.
  const std::string text = json::format_float(value);
  for (const char c : text) {
    if (c != '+') out += c;
  }
}

// The scalar text a fact carries: strings unquoted, everything else as written canonically.
std::string scalar_fact_text(const json::Value& value) {
  // The kind of the value is not carried over: the number 7 and the string "7" both give the text
  // 7.
  if (value.is_string()) return value.get<std::string>();
  std::string text;
  write_canonical_json(value, text);
  return text;
}

}  // namespace

void write_canonical_json(const json::Value& value, std::string& out) {
  using T = json::Value::value_t;
  switch (value.type()) {
    case T::null: out += "null"; return;
    case T::boolean: out += value.get<bool>() ? "true" : "false"; return;
    // Unsigned and signed integers are read separately, because an unsigned value above the signed
    // 64-bit maximum would not survive being read as signed.
    case T::number_unsigned: append_integer(out, value.get<std::uint64_t>()); return;
    case T::number_integer: append_integer(out, value.get<std::int64_t>()); return;
    case T::number_float: append_float(out, value.get<double>()); return;
    case T::string: json::append_string(out, value.get_ref<const std::string&>()); return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_canonical_json(element, out);
      }
      out += ']';
      return;
    }
    case T::object: {
      // The object map orders its keys by std::string comparison, which is unsigned byte order.
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        json::append_string(out, key);
        out += ':';
        write_canonical_json(member, out);
      }
      out += '}';
      return;
    }
    // A kind of value outside the cases above has no canonical form, so the process stops.
    default: detail::fatal("canonical scalar serializes");
  }
}

std::string canonical_json(const json::Value& value) {
  std::string out;
  write_canonical_json(value, out);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest hashes in one call and sets length, which bounds the loop below; any result but 1
  // is a failure.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    detail::fatal("sha256 digest");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0x3f gives "3" and then "f".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

json::Value fact(std::string_view name, std::string_view value) {
  json::Value object = json::Value::object();
  object["name"] = std::string(name);
  object["value"] = std::string(value);
  return object;
}

namespace {

// Calls `emit(name, text)` for each scalar of `value` under `name`, as flatten_facts describes.
template <class Emit>
void for_each_fact(std::string_view name, const json::Value& value, Emit& emit) {
  // Recursion extends the name at each level: under "inspection", {"a":[1,true]} emits
  // inspection.a.0 as 1 and inspection.a.1 as true. An empty array or object emits nothing,
  // because its loop has no turns.
  if (value.is_array()) {
    std::size_t index = 0;
    for (const auto& element : value) for_each_fact(std::string(name) + "." + std::to_string(index++), element, emit);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) for_each_fact(std::string(name) + "." + key, member, emit);
  } else {
    emit(name, scalar_fact_text(value));
  }
}

}  // namespace

void flatten_facts(std::vector<json::Value>& facts, std::string_view name, const json::Value& value) {
  auto emit = [&](std::string_view fact_name, const std::string& text) { facts.push_back(fact(fact_name, text)); };
  for_each_fact(name, value, emit);
}

// Uses the same walk as flatten_facts, so both give the same names and values in the same order.
void flatten_fact_texts(std::vector<std::string>& facts, std::string_view name, const json::Value& value) {
  auto emit = [&](std::string_view fact_name, const std::string& text) { facts.push_back(fact_text(fact_name, text)); };
  for_each_fact(name, value, emit);
}

std::string fact_text(std::string_view name, std::string_view value) {
  std::string out;
  // The 22 covers the fixed characters: 8 for the name key with its brace, 9 for the value key
  // with its comma, 4 quotes and the closing brace. Escaped characters can still make the string
  // grow.
  out.reserve(name.size() + value.size() + 22);
  out += "{\"name\":";
  json::append_string(out, name);
  out += ",\"value\":";
  json::append_string(out, value);
  out += '}';
  return out;
}

std::string identity_text(std::string_view kind, std::vector<std::string> facts) {
  // Sorting must come first, because unique removes only neighbouring repeats: b, a, b becomes a,
  // b, b and then a, b.
  std::ranges::sort(facts);
  facts.erase(std::unique(facts.begin(), facts.end()), facts.end());
  std::string out = "{\"facts\":[";
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (i != 0) out += ',';
    out += facts[i];
  }
  out += "],\"identity_kind\":";
  json::append_string(out, kind);
  out += ",\"identity_schema\":";
  json::append_string(out, kIdentitySchema);
  out += '}';
  return out;
}

json::Value identity_value(std::string_view kind, std::vector<json::Value> facts) {
  std::vector<std::pair<std::string, json::Value>> keyed;
  keyed.reserve(facts.size());
  for (auto& f : facts) {
    // The text is made before the fact is moved away. Sorting by it gives the same order as
    // identity_text, which sorts these very texts.
    std::string text = canonical_json(f);
    keyed.emplace_back(std::move(text), std::move(f));
  }
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, json::Value>::first);
  json::Value sorted = json::Value::array();
  const std::string* previous = nullptr;
  for (auto& [text, f] : keyed) {
    if (previous && *previous == text) continue;
    sorted.push_back(std::move(f));
    // Points into keyed, which does not change during the loop; only the fact was moved out, so
    // the text remains readable for the next comparison.
    previous = &text;
  }
  json::Value identity = json::Value::object();
  identity["facts"] = std::move(sorted);
  identity["identity_kind"] = std::string(kind);
  identity["identity_schema"] = std::string(kIdentitySchema);
  return identity;
}

}  // namespace corv::review_identity
