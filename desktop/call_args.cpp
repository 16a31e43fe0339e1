/*
 * Looks up call arguments, words the refusals and turns underscore keys into the page's camelCase.
 * lookup is the step shared by required_json and the typed readers of the class; it keeps a
 * refusal apart from mere absence, so each reader decides whether a missing key is an error.
 */
#include "desktop/call_args.h"

#include <cctype>

namespace corv::desktop {

std::string CallArgs::refusal(std::string_view key, std::string_view reason) const {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command_;
  text += "`: ";
  text += reason;
  return text;
}

// The pointer leads into the payload and is valid only while that lives. A payload that is missing
// or not an object counts as having no such key.
std::expected<const json::Value*, std::string> CallArgs::lookup(std::string_view key) const {
  if (payload_.bytes) {
    return std::unexpected(refusal(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                            " but the IPC call used a bytes payload"));
  }
  if (!payload_.value || !payload_.value->is_object()) return nullptr;
  auto found = payload_.value->find(key);
  if (found == payload_.value->end()) return nullptr;
  return &*found;
}

std::expected<json::Value, std::string> CallArgs::required_json(std::string_view key) const {
  auto found = lookup(key);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(refusal(key, "command " + command_ + " missing required key " + std::string(key)));
  return **found;
}

std::string camel_case_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Zero at the end of the key, so a trailing underscore stays.
    const unsigned char next = i + 1 < key.size() ? static_cast<unsigned char>(key[i + 1]) : 0;
    if (key[i] == '_' && ((next >= 'a' && next <= 'z') || (next >= '0' && next <= '9'))) {
      out += static_cast<char>(std::toupper(next));
      // Skips the character just written in upper case. "a__b" becomes "a_B": the first underscore
      // is followed by another and stays, the second is dropped. A digit is unchanged by toupper,
      // so "page_2" becomes "page2".
      ++i;
    } else {
      out += key[i];
    }
  }
  return out;
}

json::Value camel_case_top_level(json::Value args) {
  if (!args.is_object()) return args;
  json::Value out = json::Value::object();
  // Keys that become equal, such as "a_b" and "aB", collapse into one member, and the one visited
  // later wins.
  for (auto& [key, value] : args.items()) out[camel_case_key(key)] = std::move(value);
  return out;
}

}  // namespace corv::desktop
