// The resolution index as data: documents in, (transmitters, host attachments) out.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/expanded_metadata/text_forms.h"
#include "core/metadata_resolution/metadata_resolution.h"

namespace corv::metadata_resolution {
namespace {

using expanded_metadata::ExpandedMetadataFile;

// Throws when the text does not parse, which makes the running test fail with the parser's
// message. The ASSERT macros would not work here, since they need a function returning void.
ExpandedMetadataFile doc(std::string_view json) {
  auto document = expanded_metadata::from_text(json);
  if (!document) throw std::runtime_error(document.error().display());
  return std::move(*document);
}

// Dividing by 1000 gets back the exact milliseconds, because canonical_micros made the value by
// multiplying by 1000.
std::string time_text(const std::optional<std::int64_t>& micros) {
  if (!micros) return "*";
  return *expanded_metadata::format_canonical_timestamp(*micros / 1000);
}

// "ID=SERIAL" per transmitter and "SERIAL KIND NAME START..END" per attachment ("*" when open).
std::vector<std::string> lines(const ExpandedMetadataResolution& resolution) {
  std::vector<std::string> out;
  for (const auto& t : resolution.transmitters) out.push_back(t.transmitter_id + "=" + t.transmitter_serial);
  for (const auto& a : resolution.host_attachments) {
    out.push_back(a.device_serial + " " + std::string(host_kind_name(a.host_kind)) + " " + a.host_name + " " +
                  time_text(a.start_micros) + ".." + time_text(a.end_micros));
  }
  return out;
}

// Neither device lists a transmitter id, so cases using this default expect attachment lines only.
constexpr std::string_view kDevices = R"("devices": [{"serial_number": "D1"}, {"serial_number": "D2"}])";

// The expected lines are compared exactly and in order: transmitters first, then attachments, each
// in the sort order that build gives them.
struct Case {
  std::string_view name;
  std::string document;
  std::vector<std::string> expected;
};

// `hosts` holds complete JSON members without a trailing comma; when it is empty, the separator is
// left out as well, so the document stays valid.
std::string with_devices(std::string_view hosts, std::string_view devices = kDevices) {
  return "{\"schema_version\": 1, " + std::string(hosts) + (hosts.empty() ? "" : ", ") + std::string(devices) + "}";
}

// Animals are written with this helper too, as they take the same name and deployments members.
// Texts go in unescaped, so a name must not contain a quote or a backslash.
std::string station(std::string_view name, std::string_view deployments) {
  return R"({"name": ")" + std::string(name) + R"(", "deployments": [)" + std::string(deployments) + "]}";
}

// `times` is raw member text rather than a time, which lets a case pass a "_source" object in the
// same place.
std::string attach(std::string_view serial, std::string_view times = "") {
  return R"({"device_serial": ")" + std::string(serial) + "\"" + (times.empty() ? "" : ", ") + std::string(times) + "}";
}

std::string deployment(std::string_view times, std::string_view attachments) {
  return "{" + std::string(times) + (times.empty() ? "" : ", ") + R"("device_attachments": [)" +
         std::string(attachments) + "]}";
}

// The same texts as day(1) and day(10), so cases can feed these in and state the expected lines
// with day().
constexpr std::string_view kJan1 = "2024-01-01T00:00:00Z";
constexpr std::string_view kJan10 = "2024-01-10T00:00:00Z";

// An empty argument leaves its member out, which means an open end. With both empty the result is
// empty, and attach and deployment then drop their comma.
std::string span(std::string_view start, std::string_view end) {
  std::string out;
  if (!start.empty()) out += R"("start_time": ")" + std::string(start) + "\"";
  if (!end.empty()) out += std::string(out.empty() ? "" : ", ") + R"("end_time": ")" + std::string(end) + "\"";
  return out;
}

// Pads to two digits, as the canonical form needs; `d` must be a day of January, 1 to 31.
std::string day(int d) { return "2024-01-" + std::string(d < 10 ? "0" : "") + std::to_string(d) + "T00:00:00Z"; }

TEST(MetadataResolution, DocumentsToTransmittersAndHostAttachments) {
  const std::string stations = R"("stations": [)";
  // Three cases carry the finer rules. In a deployment of days 5 to 10, an own start on day 4, an
  // own end on day 11 and an own start on day 12 are each rejected, while days 6 to 8 stay. D1 on
  // days 1 to 3 at a station and 2 to 4 on an animal removes both, since hosts do not matter. D2
  // on days 1 to 2 and 2 to 3 only touches, and its empty interval on day 5 survives inside days 4
  // to 6.
  const Case cases[] = {
      {"empty", R"({"schema_version": 1})", {}},
      {"serials equal after trimming",
       with_devices(stations + station("S", deployment("", attach("D1") + "," + attach(" D2 "))) + "]",
                    R"("devices": [{"serial_number": " D1", "transmitter_ids": [{"transmitter_id": "T1"}]},
                                   {"serial_number": "D1\t", "transmitter_ids": [{"transmitter_id": "T9"}]},
                                   {"serial_number": "D2", "transmitter_ids": [{"transmitter_id": " T2 "}, {"transmitter_id": " "}]},
                                   {"serial_number": " ", "transmitter_ids": [{"transmitter_id": "T3"}]}])"),
       {"T2=D2", "D2 station S *..*"}},
      {"ambiguous ids",
       with_devices("", R"("devices": [{"serial_number": "D1", "transmitter_ids": [{"transmitter_id": "T1"}, {"transmitter_id": "T2"}]},
                                       {"serial_number": "D2", "transmitter_ids": [{"transmitter_id": "T2 "}]},
                                       {"serial_number": "D3", "transmitter_ids": [{"transmitter_id": "T3"}, {"transmitter_id": "T3"}, {"transmitter_id": "T0"}]},
                                       {"serial_number": "D4", "transmitter_ids": [{"transmitter_id": "T4"}]},
                                       {"serial_number": "D5", "transmitter_ids": [{"transmitter_id": "T4"}]},
                                       {"serial_number": "D5", "transmitter_ids": []}])"),
       {"T0=D3", "T1=D1"}},
      {"repeated host names",
       with_devices(stations + station("S", deployment("", attach("D1"))) + "," + station(" S ", deployment("", attach("D2"))) +
                    "," + station("R", deployment("", attach("D2"))) + "," + station(" ", deployment("", attach("D1"))) +
                    R"(], "animals": [)" + station("S", deployment(span(day(1), day(2)), attach("D1"))) + "]"),
       {"D1 animal S " + day(1) + ".." + day(2), "D2 station R *..*"}},
      {"intervals inherited from the deployment",
       with_devices(stations + station("S", deployment(span(kJan1, kJan10), attach("D1")) + "," +
                                                deployment(span("", kJan1), attach("D2", span(day(1), ""))) + "," +
                                                deployment("", attach("D2", span(day(20), "")))) + "]"),
       {"D1 station S " + day(1) + ".." + day(10), "D2 station S " + day(1) + ".." + day(1),
        "D2 station S " + day(20) + "..*"}},
      {"attachments outside the deployment",
       with_devices(stations + station("S", deployment(span(day(5), day(10)),
                                                       attach("D1", span(day(4), "")) + "," + attach("D1", span("", day(11))) +
                                                           "," + attach("D1", span(day(12), "")) + "," +
                                                           attach("D2", span(day(6), day(8))))) + "," +
                    station("T", deployment(span(day(5), ""), attach("D1", span("", day(30))))) + "]"),
       {"D1 station T " + day(5) + ".." + day(30), "D2 station S " + day(6) + ".." + day(8)}},
      {"source texts without canonical values and unusable times",
       with_devices(stations + station("S", R"({"_source": {"end_time": "soon"}, "device_attachments": [)" + attach("D1") + "]}," +
                                                deployment(span(day(9), day(8)), attach("D1")) + "," +
                                                deployment(span("2024-01-01 00:00", ""), attach("D1")) + "," +
                                                deployment("", attach("D1", R"("_source": {"start_time": "x"})") + "," +
                                                                   attach("D1", span(day(3), day(2))) + "," +
                                                                   attach("D2", R"("start_time": "bad", "_source": {"start_time": "x"})") +
                                                                   "," + attach("D2", span(day(2), "")))) + "]"),
       {"D2 station S " + day(2) + "..*"}},
      {"overlaps removed, touching and empty intervals kept",
       with_devices(stations + station("S", deployment("", attach("D1", span(day(1), day(3))) + "," +
                                                              attach("D2", span(day(1), day(2))) + "," +
                                                              attach("D2", span(day(2), day(3))) + "," +
                                                              attach("D2", span(day(5), day(5))))) + "," +
                    station("R", deployment("", attach("D2", span(day(4), day(6))))) + R"(], "animals": [)" +
                    station("A", deployment("", attach("D1", span(day(2), day(4))) + "," + attach("D1", span(day(10), ""))))+ "," +
                    station("B", deployment("", attach("D1", span("", day(1))))) + "]"),
       {"D1 animal A " + day(10) + "..*", "D1 animal B *.." + day(1), "D2 station R " + day(4) + ".." + day(6), "D2 station S " + day(1) + ".." + day(2),
        "D2 station S " + day(2) + ".." + day(3), "D2 station S " + day(5) + ".." + day(5)}},
  };
  for (const Case& c : cases) {
    const ExpandedMetadataFile document = doc(c.document);
    EXPECT_EQ(lines(ExpandedMetadataResolution::build(document)), c.expected) << c.name;

    // Listing order does not change the answer.
    ExpandedMetadataFile reversed = document;
    // Works on a copy, so the parsed document is untouched. The expected lines still hold because
    // uniqueness is a count, overlap marking ignores the position in the list, and build sorts
    // both results.
    std::reverse(reversed.stations.begin(), reversed.stations.end());
    std::reverse(reversed.animals.begin(), reversed.animals.end());
    std::reverse(reversed.devices.begin(), reversed.devices.end());
    for (auto& s : reversed.stations) {
      for (auto& d : s.deployments) std::reverse(d.device_attachments.begin(), d.device_attachments.end());
    }
    EXPECT_EQ(lines(ExpandedMetadataResolution::build(reversed)), c.expected) << c.name << " (reversed)";
  }
}

// The sweep that removes overlaps agrees with the pairwise rule on random intervals.
TEST(MetadataResolution, OverlapRemovalMatchesThePairwiseRule) {
  // The fixed seed repeats the same intervals on every run. Taking remainders of the raw output
  // keeps them equal across standard libraries too, which the standard distributions do not
  // promise.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::string attachments;
    std::vector<std::pair<std::optional<int>, std::optional<int>>> spans;
    for (int i = 0; i < 6; ++i) {
      std::optional<int> start, end;
      // Three times out of four the start is set, to a day from 1 to 9; otherwise it stays open.
      if (random() % 4) start = 1 + static_cast<int>(random() % 9);
      // The end is 0 to 4 days after the start, or after day 1 when the start is open. It never
      // runs backwards, so build drops nothing for its times and the count below depends on
      // overlaps alone. An offset of 0 gives an empty interval.
      if (random() % 4) end = (start ? *start : 1) + static_cast<int>(random() % 5);
      spans.emplace_back(start, end);
      attachments += (i ? "," : "") + attach("D1", span(start ? day(*start) : "", end ? day(*end) : ""));
    }
    // The single deployment has no times, so the attachments inherit nothing and cannot reach
    // outside it.
    const auto built = ExpandedMetadataResolution::build(
        doc(with_devices(R"("stations": [)" + station("S", deployment("", attachments)) + "]")));
    std::size_t expected = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      // The limits lie far beyond the days drawn, 1 to 13, and so act as the infinities of the
      // sweep.
      const int si = spans[i].first.value_or(-1000), ei = spans[i].second.value_or(1000);
      bool conflict = false;
      for (std::size_t j = 0; j < spans.size(); ++j) {
        const int sj = spans[j].first.value_or(-1000), ej = spans[j].second.value_or(1000);
        // Two non-empty half-open intervals overlap exactly when each starts before the other
        // ends. For [1,3) and [3,5), 1 < 5 holds but 3 < 3 does not, so they only touch. The index
        // check is needed because a non-empty interval would otherwise conflict with itself.
        if (i != j && si < ei && sj < ej && si < ej && sj < ei) conflict = true;
      }
      if (!conflict) ++expected;
    }
    // Only the number of survivors is compared. Identical empty intervals count separately on both
    // sides, as build does not merge duplicates. On failure the message holds the attachments text
    // needed to replay the round.
    EXPECT_EQ(built.host_attachments.size(), expected) << attachments;
  }
}

}  // namespace
}  // namespace corv::metadata_resolution
