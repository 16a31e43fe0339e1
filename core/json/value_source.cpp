/*
 * Lets a decoder pull a JSON tree already in memory through the Source interface. Opening a
 * container pushes a frame and clears the current value; next_key or next_element then sets it to
 * a child, and reading that child clears it again. Reads therefore have to alternate with these
 * steps, and one made with nothing current returns an error. The source holds only pointers and
 * iterators into the tree, which must stay alive and unchanged while decoding runs.
 */
#include <vector>

#include "core/json/codec_run.h"

namespace corv::json::detail {
namespace {

Scalar scalar_of(const Value& v) {
  Scalar s;
  using K = Scalar::Kind;
  switch (v.type()) {
    case Value::value_t::boolean:
      s.kind = K::boolean;
      s.boolean = v.get<bool>();
      break;
    case Value::value_t::number_unsigned:
      s.kind = K::unsigned_integer;
      s.u = v.get<std::uint64_t>();
      break;
    case Value::value_t::number_integer:
      // Only the sign decides the kind: a hand-built 5 becomes unsigned 5, so the cast never sees
      // a negative number.
      if (const auto i = v.get<std::int64_t>(); i < 0) {
        s.kind = K::negative_integer;
        s.i = i;
      } else {
        s.kind = K::unsigned_integer;
        s.u = static_cast<std::uint64_t>(i);
      }
      break;
    case Value::value_t::number_float:
      s.kind = K::floating;
      s.f = v.get<double>();
      break;
    case Value::value_t::string:
      s.kind = K::string;
      s.text = v.get_ref<const std::string&>();
      break;
    case Value::value_t::array: s.kind = K::array; break;
    case Value::value_t::object: s.kind = K::object; break;
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary: s.kind = K::null; break;
  }
  return s;
}

// Reads a parsed value. `current_` is the value the next read consumes (null once consumed); frames
// hold the open arrays and objects.
class ValueSource final : public Source {
 public:
  explicit ValueSource(const Value& root) : current_(&root) {}

  std::expected<Shape, DecodeError> peek() override {
    if (current_ == nullptr) return no_value();
    switch (current_->type()) {
      case Value::value_t::boolean: return Shape::boolean;
      case Value::value_t::number_unsigned:
      case Value::value_t::number_integer:
      case Value::value_t::number_float: return Shape::number;
      case Value::value_t::string: return Shape::string;
      case Value::value_t::array: return Shape::array;
      case Value::value_t::object: return Shape::object;
      default: return Shape::null;
    }
  }

  std::expected<Scalar, DecodeError> next_scalar() override {
    if (current_ == nullptr) return no_value();
    Scalar s = scalar_of(*current_);
    // An array or object stays current, so the caller can see its kind here and still open it with
    // begin_array or begin_object.
    if (s.kind != Scalar::Kind::array && s.kind != Scalar::Kind::object) current_ = nullptr;
    return s;
  }

  DecodeStatus begin_object() override {
    if (current_ == nullptr || !current_->is_object()) return no_value();
    // An object frame moves by its iterator alone; the index stays 0 and is used for arrays.
    frames_.push_back({current_, current_->get_ref<const Value::object_t&>().begin(), 0});
    current_ = nullptr;
    return {};
  }

  std::expected<std::optional<std::string>, DecodeError> next_key() override {
    if (frames_.empty()) return no_value();
    Frame& f = frames_.back();
    if (f.member == f.container->get_ref<const Value::object_t&>().end()) return std::nullopt;
    // The member's value becomes current before the iterator moves, so key and value belong
    // together. A value the caller left unread is simply replaced at the next key.
    current_ = &f.member->second;
    return (f.member++)->first;
  }

  DecodeStatus begin_member() override { return {}; }

  DecodeStatus skip_value() override {
    // Dropping the pointer skips the whole subtree at once; nothing below it is visited.
    current_ = nullptr;
    return {};
  }

  DecodeStatus end_object() override {
    if (!frames_.empty()) frames_.pop_back();
    return {};
  }

  DecodeStatus begin_array() override {
    if (current_ == nullptr || !current_->is_array()) return no_value();
    frames_.push_back({current_, {}, 0});
    current_ = nullptr;
    return {};
  }

  std::expected<bool, DecodeError> next_element() override {
    if (frames_.empty()) return no_value();
    Frame& f = frames_.back();
    if (f.index == f.container->size()) return false;
    current_ = &(*f.container)[f.index++];
    return true;
  }

  DecodeStatus end_array() override {
    if (frames_.empty()) return {};
    const Frame f = frames_.back();
    frames_.pop_back();
    // Elements left over are an error: closing a five-element array after three reads reports
    // length 5. end_object makes no such check, so a decoder may stop before the last member.
    if (f.index < f.container->size()) {
      return fail(messages::invalid_length(f.container->size(), messages::kFewerElements));
    }
    return {};
  }

  // A variant is either a bare string or an object with exactly one member. The tag's flag is true
  // in the second case, where the member's value becomes current and is read next as the payload.
  std::expected<EnumTag, DecodeError> begin_enum() override {
    if (current_ == nullptr) return no_value();
    const Value& v = *current_;
    if (v.is_string()) {
      current_ = nullptr;
      return EnumTag{v.get<std::string>(), false};
    }
    if (v.is_object()) {
      if (v.size() != 1) return fail(messages::invalid_value("map", messages::kSingleKeyMap));
      const auto& member = *v.get_ref<const Value::object_t&>().begin();
      current_ = &member.second;
      return EnumTag{member.first, true};
    }
    return fail(messages::invalid_type(messages::describe(scalar_of(v)), messages::kStringOrMap));
  }

  DecodeStatus end_enum(const EnumTag&) override { return {}; }

  std::expected<Value, DecodeError> read_value() override {
    if (current_ == nullptr) return no_value();
    const Value* v = current_;
    // The pointer is cleared first, but the local one still reaches the tree, and the caller gets
    // its own copy of the subtree.
    current_ = nullptr;
    return *v;
  }

  DecodeError fix(DecodeError error) const override { return error; }

 private:
  struct Frame {
    const Value* container;
    Value::object_t::const_iterator member;
    std::size_t index;
  };

  // A read out of order: a defect of the calling codec, reported rather than undefined.
  std::unexpected<DecodeError> no_value() const { return fail("codec read without a value to read"); }

  const Value* current_;
  std::vector<Frame> frames_;
};

}  // namespace

// The source lives only for this call, so `decode` must not keep a reference to it. Its status is
// returned as it is.
DecodeStatus decode_value(const Value& value, FnRef<DecodeStatus(Source&)> decode) {
  ValueSource source(value);
  return decode(source);
}

}  // namespace corv::json::detail
