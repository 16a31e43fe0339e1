#pragma once

// A command's answer as a route hands it to the runner: either a value tree already built, or an
// answer record kept as it is until the caller says which form it wants. The record then becomes
// either its value tree (exactly what serializing it always gave) or straight its compact text, with
// no tree between, byte for byte the text of that tree (object keys in ascending byte order).

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include <cstdint>
#include <cstddef>

#include "core/command_error/command_error.h"
#include "core/json/codec_io.h"
#include "core/json/text_writer.h"
#include "core/json/value.h"

namespace corv::commands {

// An answer written as compact text, with the runner's log summary of it (result_summary's form).
struct AnswerText {
  std::string json;
  json::Value summary;
};

namespace detail {

// Writes what it receives as the compact text json::compact gives for the value tree the same calls
// would build: keys ascending in byte order, a repeated key written once with its last value. Each
// object is written in the order its members come and, when that order is not ascending, its
// members' texts are put in order as it closes. Text goes through core/json's text buffer, so
// strings, numbers and free values get the same escaping and digits as every other writer; the
// generic encoders call it through its own type (it is final), without virtual calls.
class SortedCompactWriter final : public json::Sink {
 public:
  // `reserve`: the bytes the text is expected to take (a guess; it grows as needed).
  explicit SortedCompactWriter(std::size_t reserve = 0);

  void null() override;
  void boolean(bool value) override;
  void unsigned_integer(std::uint64_t value) override;
  void signed_integer(std::int64_t value) override;
  void floating(double value) override;
  void string(std::string_view utf8) override;
  void value(const json::Value& value) override;
  void begin_object() override;
  void key(std::string_view utf8) override;
  // A key that needs no escaping, with its text whole ("\"name\":"); the same as key(name).
  template <std::size_t N>
  void plain_key(std::string_view name, const std::array<char, N>& quoted_colon) {
    note_key(name);
    out_.put(quoted_colon.data(), N);
  }
  void end_object() override;
  void begin_array() override;
  void end_array() override;

  // The text and its summary, or the first write failure; the writer is spent.
  std::expected<AnswerText, json::WriteError> finish();

 private:
  struct Level {
    bool array;
    bool ordered;  // the keys so far came ascending, none twice
    std::size_t members;  // the first of this object's entries in members_
    std::size_t keys;     // where this object's keys start in keys_
    std::uint64_t count;  // members or elements so far
  };
  struct Member {
    std::size_t key;  // offset of the raw key in keys_
    std::size_t key_len;
    std::size_t text;  // offset of the member's quoted key in out_
  };

  void before_value() {
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (level.array && level.count++ != 0) out_.put(',');
  }
  // Separates the member and records its key and where its text starts.
  void note_key(std::string_view utf8) {
    Level& level = levels_.back();
    if (level.count++ != 0) out_.put(',');
    if (level.ordered && members_.size() > level.members) {
      const Member& last = members_.back();
      level.ordered = std::string_view(keys_).substr(last.key, last.key_len) < utf8;
    }
    members_.push_back({keys_.size(), utf8.size(), out_.size()});
    keys_.append(utf8);
  }
  void open(char bracket, bool array);
  void put_ordered(const Level& level);
  void ended(const Level& level);

  json::detail::TextBuffer out_;
  std::string keys_;
  std::string scratch_;
  std::vector<Level> levels_;
  std::vector<Member> members_;
  std::vector<std::size_t> order_;
  json::Value summary_;
};

// The compact text and summary of a value tree.
AnswerText text_of_value(const json::Value& value);

struct DeferredRecord {
  virtual ~DeferredRecord() = default;
  virtual std::expected<json::Value, json::WriteError> value() const = 0;
  virtual std::expected<AnswerText, json::WriteError> text() const = 0;
};

// One answer record kept until written (defined in codec.h, with the record codec).
template <class T>
struct DeferredRecordOf;

}  // namespace detail

class CommandAnswer {
 public:
  // An answer already built as a value tree (the small answers of most routes).
  CommandAnswer(json::Value value) : form_(std::move(value)) {}  // NOLINT: implicit on purpose

  // An answer record of `command`, written only when the caller asks for a form. A write failure
  // (a path without a UTF-8 form) then becomes Internal "COMMAND: serialize: MESSAGE".
  // Defined in codec.h (answer_record there is the usual way to reach it).
  // `written`, when given, is the record's text written beforehand (alongside other work, through
  // detail::write_answer_text with the record's own encoding): into_text() then answers it as it is.
  template <class T>
  static CommandAnswer of_record(std::string_view command, T record, std::optional<AnswerText> written = std::nullopt);

  // The value tree; for a record, exactly json::to_value of it.
  std::expected<json::Value, CommandError> into_value() &&;
  // The compact text, equal byte for byte to json::compact of into_value(), and its log summary.
  std::expected<AnswerText, CommandError> into_text() &&;

 private:
  CommandAnswer(std::string_view command, std::unique_ptr<detail::DeferredRecord> record)
      : command_(command), form_(std::move(record)) {}

  std::string command_;
  std::variant<json::Value, std::unique_ptr<detail::DeferredRecord>> form_;
};

// A route's outcome: its answer in either form, or the command's failure.
using RouteResult = std::expected<CommandAnswer, CommandError>;

}  // namespace corv::commands
