#pragma once

// The front-end files compiled into the program: each kept Brotli-compressed in read-only data under
// its key ("/index.html", "/assets/index-TAG.js", ...), sorted by key. A client that accepts Brotli
// gets the stored bytes as they are; everyone else gets them decompressed, once per process.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corv::desktop::assets {

struct CompressedAsset {
  std::string_view key;
  std::span<const unsigned char> brotli;
};

// The table generated at build time from the front-end build output.
std::span<const CompressedAsset> embedded_assets();

struct ServedAsset {
  std::string_view key;                   // the entry found, after the fallbacks
  std::span<const unsigned char> brotli;  // its stored bytes, valid for the table's lifetime
  std::string_view content_type;
  bool is_html = false;
};

// Finds the asset for a request path: one leading and one trailing "/" removed, "index.html" for an
// empty path; a missing key is tried with ".html" appended, then with "/index.html" appended, then
// "index.html" itself. None only when even that is missing.
std::optional<ServedAsset> serve_asset(std::string_view request_path,
                                       std::span<const CompressedAsset> table = embedded_assets());

// The asset's decompressed bytes. The first call per asset decompresses and keeps the result for the
// life of the process; later calls (from any thread) share it. Null when the stored bytes are not
// valid Brotli.
std::shared_ptr<const std::string> decoded_bytes(const ServedAsset& asset);

// Whether an Accept-Encoding header value admits Brotli: a "br" coding (or "*") whose q is not 0.
bool accepts_brotli(std::string_view accept_encoding);

// The Content-Type for a key's extension ("application/octet-stream" for an unknown one).
std::string_view content_type_for(std::string_view key);

}  // namespace corv::desktop::assets
