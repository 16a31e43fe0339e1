// The streaming parse: batches leave through the sink as tables fill up, nothing stays behind, and
// a sink failure ends the parse with the sink's own error.
#include "test_support.h"

namespace corv::fcsv {
namespace {

// One accepted call. The three parts stay together so that a test can check each batch against its
// own offsets and record type.
struct Received {
  std::string record_type;
  RecordBatch batch;
  std::vector<std::uint64_t> row_offsets;
};

class RecordingSink final : public RecordBatchSink {
 public:
  std::vector<Received> batches;
  // Counted over the batches of all record types together. Zero refuses the very first batch; left
  // empty, the sink accepts everything.
  std::optional<std::size_t> fail_at;  // index of the batch to refuse

  std::expected<void, FcsvError> accept(std::string record_type, RecordBatch batch,
                                        std::vector<std::uint64_t> row_offsets) override {
    // The number of batches stored so far is the index of the incoming one. A refused batch is not
    // stored, so the number stays at fail_at and a further call would be refused as well.
    if (fail_at && batches.size() == *fail_at) return std::unexpected(FcsvError::sink("database is full"));
    batches.push_back({std::move(record_type), std::move(batch), std::move(row_offsets)});
    return {};
  }

  std::uint64_t rows_of(std::string_view type) const {
    std::uint64_t rows = 0;
    // The conditional is evaluated before the addition, so batches of other types add zero.
    for (const auto& b : batches) rows += b.record_type == type ? static_cast<std::uint64_t>(b.batch.num_rows) : 0;
    return rows;
  }
};

// Builds six lines before the loop, then det_rows DET rows with a TEMP row after every third one,
// starting at the first. For 1,000 DET rows that gives 334 TEMP rows, and with the one EVENT_INIT
// row 1,335 in total. NONE is declared but never gets a row. Tests rely on these counts and on the
// line numbers, so a change here shifts their expected values.
std::string sample_log(int det_rows) {
  std::string text =
      "VEMCO DATA LOG,2.0.0,fc,vd\n"
      "DET_DESC,Device Time (UTC),Model,Full ID,Detection Type\n"
      "TEMP_DESC,Device Time (UTC),Ambient (deg C)\n"
      "NONE_DESC,x\n"
      "EVENT_INIT_DESC,Model,Serial Number\n"
      "EVENT_INIT,VR2AR,555438\n";
  for (int i = 0; i < det_rows; ++i) {
    // The remainder gives eleven different IDs once there are at least eleven rows, which is the
    // number of transmitters the batch test expects.
    text += "DET,2024-01-01 00:00:00,VR2AR,A69-" + std::to_string(i % 11) + (i % 5 == 0 ? ",PPM_SELF\n" : ",PPM\n");
    if (i % 3 == 0) text += "TEMP,2024-01-01 00:00:00,12.5\n";
  }
  return text;
}

std::expected<ParsedReceiverLog, FcsvError> stream(const std::string& text, RecordBatchSink& sink,
                                                   ParseOptions options) {
  MemoryReader reader(text);
  return parser::parse_into_sink(reader, "logs/a.csv", options, sink);
}

TEST(Streaming, HandsEveryRowToTheSinkInBatchesWithinTheRowLimit) {
  const std::string text = sample_log(1'000);
  RecordingSink sink;
  auto log = stream(text, sink, ParseOptions::make(1, 8, 100));
  ASSERT_TRUE(log) << log.error().message();
  // The rows went to the sink, so the returned log holds no tables, yet it still carries the path,
  // totals, transmitters and summary checked below.
  EXPECT_TRUE(log->tables.empty());
  EXPECT_EQ(log->path, "logs/a.csv");
  EXPECT_EQ(sink.rows_of("DET"), 1'000u);
  EXPECT_EQ(sink.rows_of("TEMP"), 334u);
  EXPECT_EQ(sink.rows_of("EVENT_INIT"), 1u);
  EXPECT_EQ(log->total_rows, 1'335u);
  std::uint64_t memory = 0;
  for (const auto& received : sink.batches) {
    EXPECT_NE(received.record_type, "NONE");  // a table without rows yields no batch
    EXPECT_LE(received.batch.num_rows, 100);
    EXPECT_EQ(received.row_offsets.size(), static_cast<std::size_t>(received.batch.num_rows));
    memory += received.batch.memory_size();
  }
  // The estimate must equal the exact sum over the batches handed over, although none of them
  // remain in the log.
  EXPECT_EQ(log->estimated_memory_bytes, memory);
  EXPECT_EQ(log->transmitter_ids.size(), 11u);
  EXPECT_EQ(log->summary.receiver_model, "VR2AR");
  EXPECT_EQ(log->format_version, "2.0.0");
}

TEST(Streaming, BatchesMatchTheWholeFileParse) {
  const std::string text = sample_log(500);
  // With at most 64 rows in a batch, 500 DET rows need at least eight batches, so the comparison
  // crosses batch borders.
  const ParseOptions options = ParseOptions::make(1, 8, 64);
  RecordingSink sink;
  ASSERT_TRUE(stream(text, sink, options));
  auto whole = testing::parse_text(text, options);
  ASSERT_TRUE(whole);
  const auto& det = whole->tables.at("DET");
  std::vector<std::uint64_t> streamed_offsets;
  std::vector<std::optional<std::string>> streamed_ids;
  for (const auto& received : sink.batches) {
    // Batches of different record types arrive through the same sink. Those of DET are joined in
    // arrival order, so the comparison also fails if they come out of order.
    if (received.record_type != "DET") continue;
    streamed_offsets.insert(streamed_offsets.end(), received.row_offsets.begin(), received.row_offsets.end());
    // Full ID is the third field of DET_DESC in sample_log, hence index 2. Adding a column before
    // it would make this read another one.
    const auto& column = *received.batch.columns[2];
    for (std::int64_t row = 0; row < column.length; ++row) {
      const auto cell = column.text(row);
      streamed_ids.push_back(cell ? std::optional<std::string>(*cell) : std::nullopt);
    }
  }
  std::vector<std::uint64_t> whole_offsets;
  // The whole-file table keeps one list of offsets per batch. Both sides are flattened, so the
  // test compares the sequence of rows and not where the batches were cut.
  for (const auto& offsets : det.row_offsets) whole_offsets.insert(whole_offsets.end(), offsets.begin(), offsets.end());
  EXPECT_EQ(streamed_offsets, whole_offsets);
  EXPECT_EQ(streamed_ids, testing::column_texts(*whole, "DET", "Full ID"));
}

TEST(Streaming, SinkFailureEndsTheParseWithTheSinkError) {
  const std::string text = sample_log(1'000);
  RecordingSink sink;
  // Two batches are accepted and the third is refused. The 1,000 DET rows alone need at least ten
  // batches of 100, so a third one is sure to come.
  sink.fail_at = 2;
  auto log = stream(text, sink, ParseOptions::make(1, 8, 100));
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error(), FcsvError::sink("database is full"));
  EXPECT_EQ(log.error().message(), "record batch sink error: database is full");
  EXPECT_EQ(sink.batches.size(), 2u);  // nothing is handed over after the refusal
}

TEST(Streaming, SinkFailureOnTheFinalFlushIsReturned) {
  RecordingSink sink;
  // The log has only five rows: three DET, one TEMP and one EVENT_INIT. Refusing index 0 makes the
  // first hand-over fail, whichever record type it holds.
  sink.fail_at = 0;
  auto log = stream(sample_log(3), sink, ParseOptions::standard());
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().kind, FcsvErrorKind::Sink);
}

TEST(Streaming, ParseErrorAfterHandedBatchesLeavesThemWithTheSink) {
  const std::string text = sample_log(300) + "DET,a,b,c,d,e\n";
  RecordingSink sink;
  auto log = stream(text, sink, ParseOptions::make(1, 8, 100));
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message(), "bad row at line 407: row has more populated columns (5) than schema (4)");
  // 300 is a multiple of the row limit, so the DET rows fit exactly into three full batches. With
  // 350 rows the result would also depend on what happens to a partly filled batch when the parse
  // fails.
  EXPECT_EQ(sink.rows_of("DET"), 300u);
}

}  // namespace
}  // namespace corv::fcsv
