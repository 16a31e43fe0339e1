// Answers written in key order: over generated documents and issue lists, every object's keys reach
// the writer in ascending byte order, and what is written is exactly the record's value tree.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/expanded_metadata/expanded_metadata.h"
#include "core/expanded_metadata/key_ordered.h"

namespace corv::expanded_metadata {
namespace {

// Builds nothing: fails the test when an object's keys do not come in ascending order.
class OrderCheckingSink final : public json::Sink {
 public:
  // Scalars and arrays carry no keys, so their callbacks do nothing.
  void null() override {}
  void boolean(bool) override {}
  void unsigned_integer(std::uint64_t) override {}
  void signed_integer(std::int64_t) override {}
  void floating(double) override {}
  void string(std::string_view) override {}
  // The inside of a ready-made value is not checked here. The json::Value fields that generated()
  // fills hold only null, text or numbers, which have no keys.
  void value(const json::Value&) override {}
  // Every open object gets its own entry, so the keys of a nested object are never compared with
  // those of the object around it.
  void begin_object() override { last_keys_.push_back(std::nullopt); }
  // Must be called inside an object, since back() needs an entry. The comparison is strict, so a
  // repeated key fails as well, and it goes by bytes: `_source` must come before `deployments`
  // because the underscore sorts before lowercase letters.
  void key(std::string_view key) override {
    auto& last = last_keys_.back();
    if (last) {
      EXPECT_LT(*last, key) << "keys out of order";
    }
    // Stored as a copy, because the view is only known to be valid during this call.
    last = std::string(key);
    ++keys_;
  }
  // Drops the finished object's entry, so the next key is again compared with the last one of the
  // enclosing object.
  void end_object() override { last_keys_.pop_back(); }
  void begin_array() override {}
  void end_array() override {}

  // Lets the test check that keys arrived at all; an encoder that wrote none would pass the order
  // check.
  std::size_t keys() const { return keys_; }

 private:
  // Innermost object last; nullopt stands for an object that has not had a key yet.
  std::vector<std::optional<std::string>> last_keys_;
  std::size_t keys_ = 0;
};

// Gives nothing about one time in three. The argument is built before the call, so its draws from
// rng are used up even when the value is dropped.
template <class T>
std::optional<T> maybe(std::mt19937_64& rng, T value) {
  if (rng() % 3 == 0) return std::nullopt;
  return value;
}

// The texts include an empty one, quotes, a backslash, a newline and non-ASCII characters, so
// escaping is exercised along with the key order.
std::string text(std::mt19937_64& rng) {
  static const std::vector<std::string> kTexts = {"", "a", "2024-01-01T00:00:00Z", "45 30 N", "quote \" and \\",
                                                  "line\nfeed", "\u00e9\u3000", std::string(40, 'x')};
  return kTexts[rng() % kTexts.size()];
}

// Includes negative zero and values large or small enough to be written with an exponent.
double number(std::mt19937_64& rng) {
  static const std::vector<double> kNumbers = {0.0, -0.0, 1.5, -120.25, 1e21, 1e-7, 45.000001};
  return kNumbers[rng() % kNumbers.size()];
}

std::vector<DeviceAttachment> attachments(std::mt19937_64& rng) {
  std::vector<DeviceAttachment> out(rng() % 3);
  for (auto& a : out) {
    a = {text(rng), maybe(rng, text(rng)), maybe(rng, text(rng)), maybe(rng, number(rng)),
         maybe(rng, DeviceAttachmentSource{maybe(rng, text(rng)), maybe(rng, text(rng)), maybe(rng, text(rng))})};
  }
  return out;
}

// The same seed gives the same response everywhere: the engine's sequence is fixed by the
// standard, the draws use plain remainders instead of library distributions, and braced lists are
// evaluated from left to right. A seed named in a failure is therefore enough to rebuild its
// response.
MetadataResponse generated(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  MetadataResponse response;
  ExpandedMetadataFile& d = response.metadata;
  d.updated_at = maybe(rng, text(rng));
  // The count, 0 to 2, is drawn once in the loop's initialiser, so empty lists are common. The
  // loops below work the same way.
  for (std::size_t i = rng() % 3; i > 0; --i) {
    AnimalMetadata animal{text(rng), {}};
    for (std::size_t j = rng() % 3; j > 0; --j) {
      animal.deployments.push_back({maybe(rng, text(rng)), maybe(rng, text(rng)), attachments(rng),
                                    maybe(rng, HostDeploymentSource{maybe(rng, text(rng)), maybe(rng, text(rng))})});
    }
    d.animals.push_back(std::move(animal));
  }
  for (std::size_t i = rng() % 3; i > 0; --i) {
    StationMetadata station{text(rng), {}};
    for (std::size_t j = rng() % 3; j > 0; --j) {
      // Positions are filled in afterwards, and the source is always absent for station
      // deployments.
      StationDeployment deployment{maybe(rng, text(rng)), maybe(rng, text(rng)), attachments(rng), {}, std::nullopt};
      for (std::size_t k = rng() % 3; k > 0; --k) {
        deployment.positions.push_back(
            {maybe(rng, text(rng)), maybe(rng, text(rng)), maybe(rng, number(rng)), maybe(rng, number(rng)),
             maybe(rng, number(rng)),
             maybe(rng, PositionSource{maybe(rng, text(rng)), maybe(rng, text(rng)), maybe(rng, text(rng)),
                                       maybe(rng, text(rng)), maybe(rng, text(rng))})});
      }
      station.deployments.push_back(std::move(deployment));
    }
    d.stations.push_back(std::move(station));
  }
  for (std::size_t i = rng() % 3; i > 0; --i) {
    DeviceMetadata device{text(rng), maybe(rng, text(rng)), maybe(rng, text(rng)), {}};
    for (std::size_t j = rng() % 3; j > 0; --j) device.transmitter_ids.push_back({text(rng)});
    d.devices.push_back(std::move(device));
  }
  for (std::size_t i = rng() % 3; i > 0; --i) {
    const auto value = [&]() -> json::Value { return rng() % 2 ? json::Value(text(rng)) : json::Value(number(rng)); };
    // One of these fields is a plain json::Value, so its empty state is a JSON null; the last two
    // are optional and can be missing altogether.
    response.source_issues.push_back({text(rng), text(rng), text(rng), text(rng), text(rng), text(rng),
                                      rng() % 3 == 0 ? json::Value() : value(), text(rng), maybe(rng, value()),
                                      maybe(rng, value())});
  }
  return response;
}

// Two checks complement each other: the sink sees the order in which keys are written, and the
// tree comparison sees that no key or value is lost, added or changed. Comparing trees alone would
// not prove the order of writing.
TEST(KeyOrdered, WritesTheValueTreeWithEveryObjectsKeysAscending) {
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    const MetadataResponse response = generated(seed);
    const KeyOrdered<MetadataResponse> ordered{response};
    OrderCheckingSink sink;
    json::encode(sink, ordered);
    EXPECT_GT(sink.keys(), 0u);
    EXPECT_EQ(*json::to_value(ordered), *json::to_value(response)) << "seed " << seed;
    // The sink's expectations do not stop the test, so this ends the run at the first bad seed
    // instead of repeating the failure for hundreds of others.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace corv::expanded_metadata
