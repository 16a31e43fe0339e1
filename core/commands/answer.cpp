/*
 * Writes a command's answer as compact JSON and gathers its log summary in the same pass. The
 * encoder's calls arrive in nesting order: levels_ holds the objects and arrays still open, while
 * members_ and keys_ remember where each member of an open object starts in out_, so that
 * out-of-order members can be rearranged when the object closes. An empty levels_ marks the root
 * value, the one that is summarised. CommandAnswer chooses between a ready value tree and a
 * deferred record.
 */
#include "core/commands/answer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/commands/runner.h"
#include "core/json/write.h"

namespace corv::commands {
namespace detail {

SortedCompactWriter::SortedCompactWriter(std::size_t reserve) : out_(std::max<std::size_t>(reserve, 4096)) {
  levels_.reserve(16);
  members_.reserve(64);
}

void SortedCompactWriter::null() {
  before_value();
  out_.put("null", 4);
  // A scalar met with no open level is the whole answer, so it gives the summary; nested ones are
  // covered by their container. The other scalar writers follow the same rule.
  if (levels_.empty()) summary_ = result_summary(json::Value());
}

void SortedCompactWriter::boolean(bool value) {
  before_value();
  if (value) out_.put("true", 4);
  else out_.put("false", 5);
  if (levels_.empty()) summary_ = result_summary(json::Value(value));
}

void SortedCompactWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  out_.integer(value);
  if (levels_.empty()) summary_ = result_summary(json::Value(value));
}

void SortedCompactWriter::signed_integer(std::int64_t value) {
  before_value();
  out_.integer(value);
  if (levels_.empty()) summary_ = result_summary(json::Value(value));
}

void SortedCompactWriter::floating(double value) {
  before_value();
  out_.floating(value);
  // A float that is not finite is written as null, and a root null is summarised as null.
  if (levels_.empty()) summary_ = result_summary(std::isfinite(value) ? json::Value(value) : json::Value());
}

void SortedCompactWriter::string(std::string_view utf8) {
  before_value();
  out_.quoted(utf8);
  if (levels_.empty()) summary_ = result_summary(json::Value(""));
}

// A free value's tree holds its keys ascending and once each already: its compact text as it is.
void SortedCompactWriter::value(const json::Value& value) {
  before_value();
  out_.compact(value);
  if (levels_.empty()) summary_ = result_summary(value);
}

void SortedCompactWriter::open(char bracket, bool array) {
  // The comma belongs to the parent, so it is put before the new level is pushed; the sizes stored
  // in that level mark where this object's entries begin.
  before_value();
  out_.put(bracket);
  levels_.push_back({array, true, members_.size(), keys_.size(), 0});
}

void SortedCompactWriter::begin_object() { open('{', false); }
void SortedCompactWriter::begin_array() { open('[', true); }

void SortedCompactWriter::key(std::string_view utf8) {
  // Has to come first: it puts the comma and records the offset at which the quoted key starts.
  note_key(utf8);
  out_.quoted(utf8);
  out_.put(':');
}

void SortedCompactWriter::end_object() {
  const Level level = levels_.back();
  // The level is popped before the closing steps, because they take an empty levels_ to mean that
  // the root has closed.
  levels_.pop_back();
  // Has to run before the brace is put, as the last member's text is taken to end at out_.size().
  if (!level.ordered) put_ordered(level);
  out_.put('}');
  ended(level);
}

void SortedCompactWriter::end_array() {
  const Level level = levels_.back();
  levels_.pop_back();
  out_.put(']');
  ended(level);
}

// Rewrites the members of the object now closing in ascending key order, the last of equal keys
// kept: the order a value tree holds them in.
void SortedCompactWriter::put_ordered(const Level& level) {
  const std::size_t first = level.members;
  const std::size_t n = members_.size() - first;
  auto key_of = [this](std::size_t i) {
    const Member& m = members_[i];
    return std::string_view(keys_).substr(m.key, m.key_len);
  };
  order_.resize(n);
  for (std::size_t i = 0; i < n; ++i) order_[i] = first + i;
  // Stability keeps equal keys in arrival order, so skipping an entry that is followed by an equal
  // key leaves the last one.
  std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return key_of(a) < key_of(b); });
  const std::size_t begin = members_[first].text;
  const std::size_t end = out_.size();
  scratch_.clear();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && key_of(order_[i]) == key_of(order_[i + 1])) continue;
    const std::size_t at = order_[i];
    // A member ends one byte before the next one's start, which leaves out the comma. For
    // {"b":1,"a":2 the starts are 1 and 7 and the end is 12, so both members take 5 bytes and the
    // object becomes {"a":2,"b":1.
    const std::size_t text_end = at + 1 < members_.size() ? members_[at + 1].text - 1 : end;
    if (kept++ != 0) scratch_ += ',';
    scratch_.append(out_.data() + members_[at].text, text_end - members_[at].text);
    order_[kept - 1] = at;  // the kept entries, in order, for the root summary
  }
  out_.truncate(begin);
  out_.put(scratch_.data(), scratch_.size());
  order_.resize(kept);
  if (levels_.empty()) {
    json::Value keys = json::Value::array();
    for (std::size_t at : order_) keys.push_back(std::string(key_of(at)));
    summary_ = json::Value{{"result_kind", "object"}, {"result_keys", std::move(keys)}};
  }
}

void SortedCompactWriter::ended(const Level& level) {
  // A root object that needed reordering has its summary from put_ordered already, where repeated
  // keys were dropped.
  if (levels_.empty()) {
    if (level.array) {
      summary_ = json::Value{{"result_kind", "array"}, {"result_len", level.count}};
    } else if (level.ordered) {
      json::Value keys = json::Value::array();
      for (std::size_t i = level.members; i < members_.size(); ++i) {
        keys.push_back(std::string(std::string_view(keys_).substr(members_[i].key, members_[i].key_len)));
      }
      summary_ = json::Value{{"result_kind", "object"}, {"result_keys", std::move(keys)}};
    }
  }
  // Drops this level's entries, so the parent's latest member is last again; note_key compares the
  // parent's next key against it.
  members_.resize(level.members);
  keys_.resize(level.keys);
}

std::expected<AnswerText, json::WriteError> SortedCompactWriter::finish() {
  if (failed()) return std::unexpected(*error());
  return AnswerText{out_.take(), std::move(summary_)};
}

AnswerText text_of_value(const json::Value& value) { return {json::compact(value), result_summary(value)}; }

}  // namespace detail

namespace {

CommandError serialize_error(std::string_view command, const json::WriteError& error) {
  return CommandError::internal(std::string(command) + ": serialize: " + error.message);
}

}  // namespace

std::expected<json::Value, CommandError> CommandAnswer::into_value() && {
  if (auto* value = std::get_if<json::Value>(&form_)) return std::move(*value);
  auto value = std::get<1>(form_)->value();
  if (!value) return std::unexpected(serialize_error(command_, value.error()));
  return std::move(*value);
}

std::expected<AnswerText, CommandError> CommandAnswer::into_text() && {
  // This tree was built by the route, so its text comes from json::compact rather than from the
  // writer above.
  if (auto* value = std::get_if<json::Value>(&form_)) return detail::text_of_value(*value);
  auto text = std::get<1>(form_)->text();
  if (!text) return std::unexpected(serialize_error(command_, text.error()));
  return std::move(*text);
}

}  // namespace corv::commands
