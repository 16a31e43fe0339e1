#pragma once

// Canonical JSON and review identities: one exact byte sequence for any JSON value, and the identity
// of one file's evidence as a sorted, duplicate-free set of name/value facts. Ids that must be
// recomputed later and compared as text (the files review id, the cleanup confirmation id) are
// digests of canonical bytes, so two computations over equal inputs give equal bytes whatever order
// the inputs were gathered in.
//
// Canonical form: no whitespace and no final newline; null, true, false; integers in decimal with a
// leading minus when negative; floats in their shortest round-trip digits ("1.0", "12.34",
// "0.001234", "1e30", "1.234e-7"; zero "0.0"; NaN and infinities null); strings with only '"', '\',
// the control characters escaped (\b \t \n \f \r, others \u00xx in lower case) and every other
// character as its UTF-8 bytes (ill-formed parts as U+FFFD); arrays in their own order; object
// members in ascending byte order of their keys.
//
// Everything here is a pure function of its arguments and may run on any thread.

#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.h"
#include "core/json/value.h"

namespace corv::review_identity {

inline constexpr std::string_view kIdentitySchema = "review-identity-v1";
// Stands in for an identity that cannot be given.
inline constexpr std::string_view kAbsent = "absent";

// Appends the canonical bytes of `value` to `out`.
void write_canonical_json(const json::Value& value, std::string& out);
std::string canonical_json(const json::Value& value);

// The lower-case hexadecimal SHA-256 digest (64 digits) of `bytes`.
std::string sha256_hex(std::string_view bytes);

// {"name": name, "value": value}.
json::Value fact(std::string_view name, std::string_view value);

// The fact text of an enumeration value: its JSON form when that is a string, else the form's compact
// text. A value without a JSON form stops the process ("review enum serializes").
template <class E>
std::string enum_text(const E& value);

// Appends the facts of `value` under `name`: null, booleans, numbers and strings give one fact each
// (strings unquoted); array elements are flattened under NAME.INDEX and object members, in key order,
// under NAME.KEY; empty arrays and objects add nothing.
void flatten_facts(std::vector<json::Value>& facts, std::string_view name, const json::Value& value);

// {"facts": the facts sorted by their canonical text and without repeats, "identity_kind": kind,
// "identity_schema": "review-identity-v1"}.
json::Value identity_value(std::string_view kind, std::vector<json::Value> facts);

// The same three as canonical texts, for writers that produce canonical bytes directly:
// fact_text(n, v) == canonical_json(fact(n, v)); flatten_fact_texts appends the canonical texts of
// the facts flatten_facts would append; identity_text(kind, texts) is the canonical text of
// identity_value(kind, facts) where `texts` are the facts' canonical texts.
std::string fact_text(std::string_view name, std::string_view value);
void flatten_fact_texts(std::vector<std::string>& facts, std::string_view name, const json::Value& value);
std::string identity_text(std::string_view kind, std::vector<std::string> facts);

namespace detail {
[[noreturn]] void fatal(std::string_view what);
std::string enum_text_of_form(const json::Value& form);
}  // namespace detail

template <class E>
std::string enum_text(const E& value) {
  auto form = json::to_value(value);
  if (!form) detail::fatal("review enum serializes");
  return detail::enum_text_of_form(*form);
}

}  // namespace corv::review_identity
