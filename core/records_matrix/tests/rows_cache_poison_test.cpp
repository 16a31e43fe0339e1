// The process-wide cache of the unrestricted transmitter rows once a holder of its lock failed: the
// rows just read are dropped, every later request fails the same way, and the perspectives that do
// not use the cache keep answering.

#include <gtest/gtest.h>

#include "core/records_matrix/executors.h"
#include "core/records_matrix/matrix_queries.h"
#include "core/records_matrix/tests/matrix_fixture.h"

namespace corv::records_matrix::testing {
namespace {

class RowsCachePoison : public MatrixFixture {
 protected:
  void TearDown() override { set_before_transmitter_rows_store({}); }

  std::expected<DetailMatrixRowsResult, RecordsQueryError> rows(MatrixPerspective perspective) {
    auto ctx = context();
    return run_detail_matrix_rows(ctx, {perspective, std::nullopt});
  }
};

TEST_F(RowsCachePoison, AFailedHolderPoisonsTheStoreAndEveryLaterLookup) {
  build({{"R1", kDay0 + 5, "T1"}, {"R2", kDay0 + 9, "T2"}});
  ASSERT_EQ(rows(MatrixPerspective::transmitter_id)->rows, (std::vector<std::string>{"T1", "T2"}));
  build({{"R1", kDay0 + 5, "T3"}});  // a new database instance: the cache misses and reads again
  set_before_transmitter_rows_store([] { poison_transmitter_rows_cache(); });
  const RecordsQueryError poisoned{RecordsQueryError::Kind::failed, "matrix transmitter rows cache lock poisoned"};
  EXPECT_EQ(rows(MatrixPerspective::transmitter_id).error(), poisoned);  // at the store
  set_before_transmitter_rows_store({});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(rows(MatrixPerspective::transmitter_id).error(), poisoned);  // at the lookup
  auto ctx = context();
  DetailMatrixArgs grid;
  grid.range_start_micros = kDay0;
  grid.range_end_micros = kDay0 + kDay;
  grid.bucket_width_micros = kHour;
  grid.bucket_origin_micros = kDay0;
  grid.perspective = MatrixPerspective::transmitter_id;
  EXPECT_EQ(run_detail_matrix(ctx, grid).error(), poisoned);
  EXPECT_EQ(rows(MatrixPerspective::receiver_serial)->rows, (std::vector<std::string>{"R1"}));
  auto listed = context();
  auto scoped = run_detail_matrix_rows(
      listed, {MatrixPerspective::transmitter_id, TransmitterIdScopeArgs{payloads::TransmitterIdCriteria{{"T3"}}}});
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->rows, std::vector<std::string>{"T3"});
}

}  // namespace
}  // namespace corv::records_matrix::testing
