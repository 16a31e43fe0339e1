#pragma once

// Reading a command call's arguments by their exact camelCase key, and the texts of a refusal.
//
// A call carries one payload: normally a JSON object, or raw bytes. An argument is looked up by its
// top-level key; every other member is ignored. A required argument must be present (a typed one is
// also refused when it is null, which its decoder describes); an optional one that is absent or null
// has no value. A refusal reads "invalid args `KEY` for command `CMD`: REASON".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.h"
#include "core/json/value.h"

namespace corv::desktop {

// The payload of one call. `bytes` marks a call whose payload was raw bytes instead of JSON.
// `text`, in place of `value`, holds the arguments' object as JSON text not yet read, with its keys
// as the page wrote them, for a command whose wrapper takes its arguments as text (command_table.h).
struct Payload {
  std::optional<json::Value> value;
  bool bytes = false;
  std::optional<std::string> text;
};

class CallArgs {
 public:
  CallArgs(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

  // Required argument decoded as T; the decoder's own message is the reason of a refusal.
  template <class T>
  std::expected<T, std::string> required(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(refusal(key, "command " + command_ + " missing required key " + std::string(key)));
    return decode<T>(key, **found);
  }

  // Optional argument: absent or null gives none.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    auto found = lookup(key);
    if (!found) return std::unexpected(found.error());
    if (!*found || (*found)->is_null()) return std::optional<T>{};
    auto decoded = decode<T>(key, **found);
    if (!decoded) return std::unexpected(decoded.error());
    return std::optional<T>(std::move(*decoded));
  }

  // Required argument of kind JSON: any value, null included.
  std::expected<json::Value, std::string> required_json(std::string_view key) const;

  // "invalid args `KEY` for command `CMD`: REASON".
  std::string refusal(std::string_view key, std::string_view reason) const;

  // The arguments as text, when the call carries them so (Payload::text).
  const std::optional<std::string>& text() const { return payload_.text; }

 private:
  // The member under `key` (none when absent), or the bytes-payload refusal.
  std::expected<const json::Value*, std::string> lookup(std::string_view key) const;

  template <class T>
  std::expected<T, std::string> decode(std::string_view key, const json::Value& value) const {
    auto decoded = json::from_value<T>(value);
    if (!decoded) return std::unexpected(refusal(key, decoded.error().message));
    return std::move(*decoded);
  }

  std::string command_;
  const Payload& payload_;
};

// The page's key rule: every "_" followed by an ASCII lower-case letter or a digit is dropped and
// that character upper-cased ("expected_project_root" -> "expectedProjectRoot"); other underscores
// stay. Applied to top-level keys only.
std::string camel_case_key(std::string_view key);
json::Value camel_case_top_level(json::Value args);

}  // namespace corv::desktop
