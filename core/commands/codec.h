#pragma once

// Decoding a command's arguments (a parsed value, or their JSON text) into its argument record, and
// turning an answer record into the answer, with the command name joined to every failure.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_error/command_error.h"
#include "core/commands/answer.h"
#include "core/json/codec.h"
#include "core/json/parse.h"
#include "core/json/value.h"

namespace corv::commands {

// An absent value is read as null. A failure is InvalidArgs "COMMAND: MESSAGE" with the decoder's
// message (never a position: the value was parsed before).
template <class T>
std::expected<T, CommandError> parse_args(std::string_view command, const std::optional<json::Value>& args) {
  static const json::Value null_value;
  auto decoded = json::from_value<T>(args ? *args : null_value);
  if (!decoded) {
    return std::unexpected(CommandError::invalid_args(std::string(command) + ": " + decoded.error().display()));
  }
  return std::move(*decoded);
}

// The same straight from the arguments' JSON text, for arguments too large to build a value tree
// of (nullopt: no argument value, read as null). A success is the record parse_args gives for the
// parsed text; a failure has exactly parse_args's message (the text is then parsed to word it), or
// for text that is not one JSON document, InvalidArgs "COMMAND: MESSAGE" with the parser's message
// and position.
template <class T>
std::expected<T, CommandError> parse_args_text(std::string_view command, std::optional<std::string_view> text) {
  if (!text) return parse_args<T>(command, std::nullopt);
  auto decoded = json::from_slice<T>(*text);
  if (decoded) return std::move(*decoded);
  auto parsed = json::parse(*text);
  if (!parsed) {
    return std::unexpected(CommandError::invalid_args(std::string(command) + ": " + parsed.error().display()));
  }
  auto again = parse_args<T>(command, std::optional<json::Value>(std::move(*parsed)));
  if (again) return std::move(*again);  // not reached while both decoders agree
  return std::unexpected(again.error());
}

namespace detail {

// The answer text `encode` writes into a sorted writer. The writer starts at the size of the last
// answer text of T on this thread, so a large answer written again goes into one allocation,
// without regrowth copies.
template <class T>
std::size_t& last_answer_size() {
  thread_local std::size_t size = 0;
  return size;
}

template <class T, class Encode>
std::expected<AnswerText, json::WriteError> write_answer_text(Encode encode) {
  std::size_t& last_size = last_answer_size<T>();
  SortedCompactWriter writer(last_size + last_size / 16);
  encode(writer);
  auto text = writer.finish();
  if (text) last_size = text->json.size();
  return text;
}

template <class T>
struct DeferredRecordOf final : DeferredRecord {
  DeferredRecordOf(T r, std::optional<AnswerText> w) : record(std::move(r)), written(std::move(w)) {}
  std::expected<json::Value, json::WriteError> value() const override { return json::to_value(record); }
  // The text written beforehand is handed on once; otherwise it is written now.
  std::expected<AnswerText, json::WriteError> text() const override {
    if (written) {
      AnswerText text = std::move(*written);
      written.reset();
      return text;
    }
    return write_answer_text<T>([this](SortedCompactWriter& writer) { json::detail::encode_as(writer, record); });
  }
  T record;
  mutable std::optional<AnswerText> written;
};

}  // namespace detail

template <class T>
CommandAnswer CommandAnswer::of_record(std::string_view command, T record, std::optional<AnswerText> written) {
  return CommandAnswer(command, std::make_unique<detail::DeferredRecordOf<T>>(std::move(record), std::move(written)));
}

// The answer record as the route's answer, written in the form the caller asks for (a value tree,
// or compact text without one). A write failure is Internal "COMMAND: serialize: MESSAGE".
template <class T>
CommandAnswer answer_record(std::string_view command, T answer) {
  return CommandAnswer::of_record(command, std::move(answer));
}

// A failure (a path without a UTF-8 form) is Internal "COMMAND: serialize: MESSAGE".
template <class T>
std::expected<json::Value, CommandError> serialize_result(std::string_view command, const T& answer) {
  auto value = json::to_value(answer);
  if (!value) {
    return std::unexpected(CommandError::internal(std::string(command) + ": serialize: " + value.error().message));
  }
  return std::move(*value);
}

}  // namespace corv::commands
