// The whole-file parse that keeps only counts: every answer of the whole-file parse (row counts,
// the memory of its unified batches, header facts, transmitters, profile counters) without keeping
// a batch.
#include "test_support.h"

#include <functional>
#include <map>

#include "fcsv/src/table.h"

namespace corv::fcsv {
namespace {

using testing::real_fixture;

constexpr std::string_view kMagic = "VEMCO DATA LOG,2.0.0,fc,vd\n";

struct Forms {
  ParsedReceiverLog whole;
  ParseProfile whole_profile;
  ParsedReceiverLog counted;
  ParseProfile counted_profile;
};

std::optional<Forms> parse_both(const std::string& text, ParseOptions options) {
  Forms forms;
  MemoryReader whole_reader(text);
  auto whole = parser::parse_reader(whole_reader, "memory.csv", options, true, parser::Retention::batches);
  MemoryReader counted_reader(text);
  auto counted = parser::parse_reader(counted_reader, "memory.csv", options, true, parser::Retention::counts);
  EXPECT_TRUE(whole) << whole.error().message();
  EXPECT_TRUE(counted) << counted.error().message();
  if (!whole || !counted) return std::nullopt;
  return Forms{std::move(whole->log), whole->profile, std::move(counted->log), counted->profile};
}

std::map<std::string, std::uint64_t> table_rows(const ParsedReceiverLog& log) {
  std::map<std::string, std::uint64_t> rows;
  for (const auto& [type, table] : log.tables) rows.emplace(type, table.total_rows);
  return rows;
}

void expect_same_answers(const ParsedReceiverLog& whole, const ParsedReceiverLog& counted) {
  EXPECT_TRUE(counted.tables.empty());
  EXPECT_EQ(whole.record_counts, table_rows(whole));
  EXPECT_EQ(counted.record_counts, whole.record_counts);
  EXPECT_EQ(counted.total_row_count(), whole.total_row_count());
  EXPECT_EQ(counted.total_rows, whole.total_rows);
  EXPECT_EQ(counted.estimated_memory_bytes, whole.estimated_memory_bytes);
  EXPECT_EQ(counted.transmitter_ids, whole.transmitter_ids);
  EXPECT_EQ(counted.summary, whole.summary);
  EXPECT_EQ(counted.format_version + "|" + counted.fathom_connect + "|" + counted.vdatapi,
            whole.format_version + "|" + whole.fathom_connect + "|" + whole.vdatapi);
}

void expect_same_counters(const ParseProfile& whole, const ParseProfile& counted) {
  const auto counters = [](const ParseProfile& p) {
    return std::vector<std::uint64_t>{p.bytes_read,   p.total_lines,   p.schema_rows,   p.data_rows,
                                      p.tables,       p.columns,       p.arrow_batches, p.flush_calls,
                                      p.flushed_rows, p.flushed_bytes, p.max_staged_bytes};
  };
  EXPECT_EQ(counters(counted), counters(whole));
}

std::string rows_of(std::string_view type, int count, const std::function<std::string(int)>& cells) {
  std::string rows;
  for (int i = 0; i < count; ++i) rows += std::string(type) + "," + cells(i) + "\n";
  return rows;
}

// Batches of 5,000, 5,000 and 4,200 rows whose columns change type from batch to batch, so that
// unification rebuilds them: a dictionary column all null in the second batch that passes the
// distinct limit in the third (decoded to text), one that stays a dictionary with an all-null last
// batch, one whose first value comes in the last batch, and text columns all null in the last batch.
std::string changing_types() {
  std::string text = std::string(kMagic) + "DET_DESC,Time,Model,Channel,Station Name,Note,Empty\n";
  text += rows_of("DET", 5'000, [](int i) { return "t" + std::to_string(i) + ",VR2W,1,,note,"; });
  text += rows_of("DET", 5'000, [](int i) { return "t" + std::to_string(i) + ",,2,,note,"; });
  text += rows_of("DET", 4'200, [](int i) { return ",m" + std::to_string(i) + ",,S" + std::to_string(i % 3) + ",,"; });
  return text;
}

// A declaration of 10,000 columns: rows of one value, and now and then one with a value in every
// column, or a value far along the columns.
std::string wide_short_rows() {
  std::string text = std::string(kMagic) + "W_DESC";
  for (int i = 0; i < 10'000; ++i) text += ",c" + std::to_string(i);
  text += "\n";
  std::string full = "W";
  for (int i = 0; i < 10'000; ++i) full += ",v" + std::to_string(i % 7);
  for (int r = 0; r < 3'000; ++r) {
    if (r % 1'000 == 500) {
      text += full + "\n";
    } else if (r % 100 == 30) {
      text += "W,a" + std::string(4'000, ',') + "b\n";
    } else {
      text += "W," + std::to_string(r) + "\n";
    }
  }
  return text;
}

// Very many record types with a few rows each, some past the rows a table holds before it makes its
// builders, some quoted or short, some with no row at all.
std::string many_small_types() {
  std::string text(kMagic);
  for (int t = 0; t < 300; ++t) {
    const std::string type = "T" + std::to_string(t);
    text += type + "_DESC,a,Model,c,d\n";
    for (int r = 0; r < t % 70; ++r) {
      if (r % 9 == 4) {
        text += type + ",\"q," + std::to_string(r) + "\",M\n";
      } else {
        text += type + "," + std::to_string(r) + ",M" + std::to_string(r % 3) + ",x,y\n";
      }
    }
  }
  return text;
}

// Every fact and the transmitters, over batches of three rows.
std::string facts_and_transmitters() {
  return std::string(kMagic) +
         "DATA_SOURCE_FILE_DESC,File Name,UUID,Size\n"
         "EVENT_INIT_DESC,Model,Serial Number,Firmware Version\n"
         "EVENT_OFFLOAD_DESC,Device Time (UTC),PPM Total Accepted Detections,Memory Remaining (%)\n"
         "DET_DESC,Time,Model,Serial Number,Full ID,Detection Type\n"
         "TEMP_DESC,Time,Ambient\n"
         "DATA_SOURCE_FILE,a.vrl,u-1, 42 \n"
         "EVENT_INIT,,,3.1\n"
         "EVENT_OFFLOAD,2024-01-02,10,90\n"
         "EVENT_OFFLOAD,2024-01-03,,91\n" +
         rows_of("DET", 10, [](int i) {
           return "t," + std::string(i < 7 ? "" : "VR2AR") + ",5554" + std::to_string(i) + ",A69-" +
                  std::to_string(i % 4) + (i % 3 == 0 ? ",PPM_SELF" : ",PPM");
         });
}

struct FormCase {
  const char* name;
  std::string text;
  ParseOptions options;
};

void PrintTo(const FormCase& form, std::ostream* out) { *out << form.name; }

class CountingForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(CountingForm, GivesTheWholeFileAnswersWithoutItsBatches) {
  const auto forms = parse_both(GetParam().text, GetParam().options);
  ASSERT_TRUE(forms);
  EXPECT_GT(forms->whole.total_rows, 0u);
  expect_same_answers(forms->whole, forms->counted);
  expect_same_counters(forms->whole_profile, forms->counted_profile);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, CountingForm,
    ::testing::Values(FormCase{"ChangingTypes", changing_types(), ParseOptions::make(512, 8, 5'000)},
                      FormCase{"WideShortRows", wide_short_rows(), ParseOptions::standard()},
                      FormCase{"WideShortRowsSmallBatches", wide_short_rows(), ParseOptions::make(512, 1, 700)},
                      FormCase{"ManySmallTypes", many_small_types(), ParseOptions::make(512, 8, 16)},
                      FormCase{"FactsAndTransmitters", facts_and_transmitters(), ParseOptions::make(512, 8, 3)}),
    [](const auto& info) { return info.param.name; });

TEST(CountingForm, ChangingTypesDoChangeTheUnifiedBatches) {
  // The case above is worth its name: unification rebuilt columns there (text from a dictionary,
  // all-null arrays shared by columns).
  const auto forms = parse_both(changing_types(), ParseOptions::make(512, 8, 5'000));
  ASSERT_TRUE(forms);
  const RecordTypeBatches& det = forms->whole.tables.at("DET");
  ASSERT_EQ(det.batches.size(), 3u);
  const auto type = [&](std::string_view column) { return det.schema->fields[*det.schema->field_index(column)].type; };
  EXPECT_EQ(type("Model"), DataType::Utf8);
  EXPECT_EQ(type("Channel"), DataType::Dictionary);
  EXPECT_EQ(type("Station Name"), DataType::Dictionary);
  EXPECT_EQ(type("Note"), DataType::Utf8);
  EXPECT_EQ(type("Empty"), DataType::Null);
  // The last batch's all-null Time and Note are one shared text array.
  const auto column = [&](std::size_t batch, std::string_view name) {
    return det.batches[batch].columns[*det.schema->field_index(name)].get();
  };
  EXPECT_EQ(column(2, "Time"), column(2, "Note"));
  EXPECT_EQ(column(2, "Time")->type, DataType::Utf8);
  EXPECT_EQ(column(1, "Model")->type, DataType::Utf8);
  EXPECT_EQ(column(2, "Channel")->type, DataType::Dictionary);
}

TEST(CountingForm, FoldersAndFilesReportAsTheWholeFileParse) {
  const std::filesystem::path folder = real_fixture("");
  const ParseOptions options = ParseOptions::make(512, 8, 40);
  const ParsedLogSet whole = parser::parse_directory_profiled(folder, options, 2);
  const ParsedLogSet counted = parser::count_directory_profiled(folder, options, 2);
  ASSERT_EQ(counted.files.size(), whole.files.size());
  ASSERT_FALSE(whole.files.empty());
  for (std::size_t i = 0; i < whole.files.size(); ++i) {
    EXPECT_EQ(counted.files[i].path, whole.files[i].path);
    expect_same_answers(whole.files[i], counted.files[i]);
    expect_same_counters(whole.profile->files[i].parse, counted.profile->files[i].parse);
  }
  ASSERT_EQ(counted.failures.size(), whole.failures.size());
  for (std::size_t i = 0; i < whole.failures.size(); ++i) EXPECT_EQ(counted.failures[i].error, whole.failures[i].error);
  EXPECT_EQ(counted.record_type_totals(), whole.record_type_totals());
  EXPECT_EQ(counted.estimated_memory_bytes(), whole.estimated_memory_bytes());
  EXPECT_EQ(counted.total_records(), whole.total_records());
  EXPECT_EQ(counted.unique_transmitters(), whole.unique_transmitters());

  const std::filesystem::path file = real_fixture("VR2AR-69_555438-long.csv");
  const ParsedLogSet one = parser::count_file(file, ParseOptions::standard());
  ASSERT_EQ(one.files.size(), 1u);
  expect_same_answers(parser::parse_file(file, ParseOptions::standard()).files.front(), one.files.front());
  EXPECT_EQ(parser::count_file(real_fixture("VR2W_109924_20110718_1-vue-export.csv"), options).failures.size(), 1u);
}

TEST(CountingForm, ATableCountsEachBatchAndKeepsNone) {
  detail::RecordTypeTable table = detail::create_table("A", {"Model", "Note"});
  std::uint64_t flushed = 0;
  for (int batch = 0; batch < 3; ++batch) {
    for (int r = 0; r < 100; ++r) {
      const std::vector<std::string_view> fields = {batch == 1 ? "" : "VR2W", "x"};
      ASSERT_TRUE(detail::append_row(table, fields, 0, 7, 2));
    }
    auto memory = detail::flush_table(table, nullptr, detail::BatchTarget::count, nullptr, batch == 2);
    ASSERT_TRUE(memory);
    flushed += *memory;
    EXPECT_TRUE(table.batches.empty());
    EXPECT_TRUE(table.batch_row_offsets.empty());
  }
  EXPECT_EQ(table.total_rows, 300u);
  EXPECT_TRUE(table.builders.empty());  // the last flush lets them go
  EXPECT_GT(flushed, 0u);
}

}  // namespace
}  // namespace corv::fcsv
