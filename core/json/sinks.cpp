#include <charconv>
#include <cmath>
#include <vector>

#include "core/json/codec_run.h"
#include "core/json/write.h"

namespace corv::json::detail {
namespace {

// Writes text in the order values arrive: pretty (two-space indentation, one member or element per
// line, empty containers as "{}" / "[]") or compact (no whitespace).
class TextSink final : public Sink {
 public:
  TextSink(std::string& out, bool pretty) : out_(out), pretty_(pretty) { levels_.reserve(16); }

  void null() override { scalar("null"); }
  void boolean(bool value) override { scalar(value ? "true" : "false"); }
  void unsigned_integer(std::uint64_t value) override { integer(value); }
  void signed_integer(std::int64_t value) override { integer(value); }
  void floating(double value) override {
    before_value();
    append_number(out_, value);
  }
  void string(std::string_view utf8) override {
    before_value();
    append_string(out_, utf8);
  }
  void value(const Value& value) override {
    before_value();
    if (pretty_) append_pretty(out_, value, static_cast<int>(levels_.size()));
    else append_compact(out_, value);
  }

  void begin_object() override { open('{', false); }
  void key(std::string_view utf8) override {
    separate(levels_.back());
    append_string(out_, utf8);
    out_ += pretty_ ? ": " : ":";
  }
  void end_object() override { close('}'); }
  void begin_array() override { open('[', true); }
  void end_array() override { close(']'); }

 private:
  struct Level {
    bool array;
    bool empty;
  };

  void scalar(std::string_view text) {
    before_value();
    out_ += text;
  }
  template <class Int>
  void integer(Int value) {
    before_value();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  }
  // Elements of an array are separated here; object members are separated by key().
  void before_value() {
    if (!levels_.empty() && levels_.back().array) separate(levels_.back());
  }
  void separate(Level& level) {
    if (!level.empty) out_ += ',';
    level.empty = false;
    if (pretty_) {
      out_ += '\n';
      out_.append(levels_.size() * 2, ' ');
    }
  }
  void open(char bracket, bool array) {
    before_value();
    out_ += bracket;
    levels_.push_back({array, true});
  }
  void close(char bracket) {
    const Level level = levels_.back();
    levels_.pop_back();
    if (pretty_ && !level.empty) {
      out_ += '\n';
      out_.append(levels_.size() * 2, ' ');
    }
    out_ += bracket;
  }

  std::string& out_;
  bool pretty_;
  std::vector<Level> levels_;
};

// Builds a value tree; objects order their keys themselves. Non-negative integers are stored as
// unsigned, non-finite floats as null.
class ValueSink final : public Sink {
 public:
  void null() override { slot() = nullptr; }
  void boolean(bool value) override { slot() = value; }
  void unsigned_integer(std::uint64_t value) override { slot() = value; }
  void signed_integer(std::int64_t value) override {
    if (value >= 0) slot() = static_cast<std::uint64_t>(value);
    else slot() = value;
  }
  void floating(double value) override {
    if (std::isfinite(value)) slot() = value;
    else slot() = nullptr;
  }
  void string(std::string_view utf8) override { slot() = std::string(utf8); }
  void value(const Value& value) override { slot() = value; }

  void begin_object() override { open(Value::object()); }
  void key(std::string_view utf8) override { key_.assign(utf8); }
  void end_object() override { open_.pop_back(); }
  void begin_array() override { open(Value::array()); }
  void end_array() override { open_.pop_back(); }

  Value take() { return std::move(root_); }

 private:
  // The place the next value goes: the root, the end of the open array, or the pending key of the
  // open object. Pointers to open containers stay valid: only the innermost one grows.
  Value& slot() {
    if (open_.empty()) return root_;
    Value& top = *open_.back();
    if (top.is_array()) return top.get_ref<Value::array_t&>().emplace_back();
    return top.get_ref<Value::object_t&>()[key_];
  }
  void open(Value empty) {
    Value& target = slot();
    target = std::move(empty);
    open_.push_back(&target);
  }

  Value root_;
  std::vector<Value*> open_;
  std::string key_;
};

}  // namespace

std::expected<Value, WriteError> encode_value(FnRef<void(Sink&)> encode) {
  ValueSink sink;
  encode(sink);
  if (sink.failed()) return std::unexpected(*sink.error());
  return sink.take();
}

std::expected<std::string, WriteError> encode_text(bool pretty, FnRef<void(Sink&)> encode) {
  std::string out;
  TextSink sink(out, pretty);
  encode(sink);
  if (sink.failed()) return std::unexpected(*sink.error());
  return out;
}

}  // namespace corv::json::detail
