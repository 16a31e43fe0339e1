/*
 * Writes JSON text along two paths. The append functions recurse through a value tree and add to
 * the caller's string, trying scalars first and then walking containers; compact and pretty
 * instead run a TextWriter over the tree and hand over its buffer. Both paths have to give the
 * same bytes, so a layout change here needs its match in the text writer.
 */
#include "core/json/write.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/json/float_text.h"
#include "core/json/text_writer.h"
#include "core/json/utf8.h"

namespace corv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

template <class Int>
void append_integer(std::string& out, Int value) {
  // The longest 64-bit integers take 20 characters, sign included, so 24 always suffice and the
  // error code can be ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

// Scalars are written alike by both layouts; returns false for containers.
bool append_scalar(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:
      out += "null";
      return true;
    case Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Value::value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return true;
    case Value::value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return true;
    case Value::value_t::number_float:
      append_number(out, value.get<double>());
      return true;
    case Value::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return true;
    case Value::value_t::object:
    case Value::value_t::array:
      return false;
  }
  return false;
}

}  // namespace

std::string format_float(double value) {
  std::string out;
  detail::append_float_text(out, value, true);
  return out;
}

void append_number(std::string& out, double value) {
  if (std::isfinite(value)) detail::append_float_text(out, value, true);
  else out += "null";
}

// Bytes that need no change are not copied singly: run_start marks the first one not yet written,
// and a run is flushed only at an escape, at an ill-formed part or at the end.
void append_string(std::string& out, std::string_view utf8) {
  out += '"';
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x80) {
      char32_t cp;
      if (const std::size_t length = detail::utf8_sequence(utf8, i, cp); length != 0) {
        i += length;
        continue;
      }
      out.append(utf8, run_start, i - run_start);
      out += "\xEF\xBF\xBD";  // U+FFFD for each maximal ill-formed subpart
      i += detail::ill_formed_length(utf8, i);
      run_start = i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(utf8, run_start, i - run_start);
    // The run restarts after the escaped byte, which must not be copied again; `c` still holds it
    // for the switch.
    run_start = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(utf8, run_start, utf8.size() - run_start);
  out += '"';
}

void append_compact(std::string& out, const Value& value) {
  if (append_scalar(out, value)) return;
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      append_string(out, key);
      out += ':';
      append_compact(out, member);
    }
    out += '}';
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& element : value) {
    if (!first) out += ',';
    first = false;
    append_compact(out, element);
  }
  out += ']';
}

void append_pretty(std::string& out, const Value& value, int depth) {
  if (append_scalar(out, value)) return;
  const bool is_object = value.is_object();
  // Settled before any line break is written, so that an empty container stays on its line.
  if (value.empty()) {
    out += is_object ? "{}" : "[]";
    return;
  }
  out += is_object ? '{' : '[';
  bool first = true;
  if (is_object) {
    for (const auto& [key, member] : value.items()) {
      // The break comes before each entry, with the comma in front of it from the second on, so no
      // comma trails the last one.
      out += first ? "\n" : ",\n";
      first = false;
      append_indent(out, depth + 1);
      append_string(out, key);
      out += ": ";
      append_pretty(out, member, depth + 1);
    }
  } else {
    for (const auto& element : value) {
      out += first ? "\n" : ",\n";
      first = false;
      append_indent(out, depth + 1);
      append_pretty(out, element, depth + 1);
    }
  }
  out += '\n';
  // The closing bracket goes back to the container's own depth: [1] at depth 0 puts 1 after two
  // spaces and the bracket at the margin.
  append_indent(out, depth);
  out += is_object ? '}' : ']';
}

std::string compact(const Value& value) {
  // false selects the layout without line breaks and indentation.
  detail::TextWriter writer(false);
  writer.value(value);
  return writer.take();
}

std::string pretty(const Value& value) {
  detail::TextWriter writer(true);
  writer.value(value);
  return writer.take();
}

}  // namespace corv::json
