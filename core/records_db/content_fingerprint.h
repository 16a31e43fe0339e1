#pragma once

// The fingerprint of a file's bytes: the ingest computes it while it reads a file, the scan cache
// and the build receipt keep it. Lives here, below both, so that the records database needs nothing
// of the project store.

#include <string>

namespace corv::records_db {

struct ContentFingerprint {
  std::string algorithm;  // "sha256"
  std::string value;      // lower-case hex digits
  bool operator==(const ContentFingerprint&) const = default;
};

}  // namespace corv::records_db
