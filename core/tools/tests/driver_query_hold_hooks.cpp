// Linked only into the fault-injection build of the driver (corvantiline-core-faults): when
// CORV_FAULT_HOLD_FAMILY names a records query family, the first query of that family that draws
// its token parks right there, says so with a session line {"held": FAMILY}, and stays parked until
// its token goes stale (a newer request, a cancel or a database replacement); then it goes on and
// meets the stale token at its next check. Tests sequence on the line, never on time.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/records_query/query_work.h"
#include "core/tools/driver_output.h"

namespace {

using corv::records_query_runtime::RecordsQueryFamily;

std::atomic<bool> held_once{false};

const bool installed = [] {
  const char* name = std::getenv("CORV_FAULT_HOLD_FAMILY");
  if (!name) return false;
  const auto family = corv::records_query_runtime::family_from_name(name);
  if (!family) return false;
  corv::records_query::testing::set_token_drawn_hook(
      [wanted = *family](const corv::records_query_context::RecordsQueryContext& context, RecordsQueryFamily drawn,
                         corv::records_query_runtime::RecordsQueryToken token) {
        if (drawn != wanted || held_once.exchange(true)) return;
        const std::string family_name(corv::records_query_runtime::family_name(drawn));
        corv::driver::write_session_line(corv::json::Value{{"held", family_name}});
        while (context.is_token_current(drawn, token)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        corv::driver::write_session_line(corv::json::Value{{"released", family_name}});
      });
  return true;
}();

}  // namespace
