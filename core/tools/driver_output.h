#pragma once

// The session output of the headless driver, for the seams of its fault-injection build: one line
// among the answers, written whole under the driver's output lock.

#include "core/json/value.h"

namespace corv::driver {

void write_session_line(const json::Value& value);

}  // namespace corv::driver
