/*
 * Finds the embedded file for a request and supplies its bytes in a form the client can take.
 * serve_asset maps the path to a table entry through a row of fallback keys; accepts_brotli tells
 * whether the stored bytes can go out unchanged, and decoded_bytes supplies the plain ones
 * otherwise. The only shared state is the cache of decoded files, which a mutex guards and which
 * never drops an entry.
 */
#include "desktop/assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <utility>

#include "core/json/decimal_text.h"

namespace corv::desktop::assets {
namespace {

// A binary search, so the table must be sorted by key in byte order or existing keys can be
// missed. lower_bound returns the first key not less than the wanted one, hence the equality test
// after it.
const CompressedAsset* find(std::span<const CompressedAsset> table, std::string_view key) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const CompressedAsset& a, std::string_view k) { return a.key < k; });
  if (it == table.end() || it->key != key) return nullptr;
  return &*it;
}

// The decoded size is not known beforehand, so the output is collected through a 64 KiB chunk.
std::optional<std::string> decompress(std::span<const unsigned char> data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  const uint8_t* next_in = data.data();
  size_t available_in = data.size();
  std::array<uint8_t, 65536> chunk{};
  // This starting value only serves to enter the loop.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = chunk.data();
    size_t available_out = chunk.size();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder lowers available_out by what it wrote: with 1,000 bytes of room left, 65,536 -
    // 1,000 = 64,536 bytes are appended.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Truncated data ends the loop with a request for more input, which counts as a failure too; the
  // partial output is discarded.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char can hold for bytes above
           // 127.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The q value among a coding's parameters ("q=0.5; ..."), read as a decimal number (0 when it is
// none); 1 when the coding has no q.
double quality_of(std::string_view parameters) {
  while (!parameters.empty()) {
    const auto semicolon = parameters.find(';');
    std::string_view parameter = trim(parameters.substr(0, semicolon));
    parameters = semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
    if (parameter.size() > 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=') {
      return json::read_decimal_double(parameter.substr(2)).value_or(0.0);
    }
  }
  return 1.0;
}

}  // namespace

std::string_view content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  // The dot is part of each extension, so ".js" does not match a ".mjs" file and the order of the
  // entries is free. A name such as "app.js.map" is typed by its last extension. Case matters.
  for (const auto& [extension, type] : types) {
    if (key.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(std::string_view request_path, std::span<const CompressedAsset> table) {
  std::string_view path = request_path;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.ends_with('/')) path.remove_suffix(1);
  const std::string base = path.empty() ? std::string("index.html") : std::string(path);
  // From exact to general: "/docs/" tries "/docs", "/docs.html", "/docs/index.html" and finally
  // "/index.html". The last one gives an unknown path the start page instead of nothing.
  const std::array<std::string, 4> candidates = {"/" + base, "/" + base + ".html", "/" + base + "/index.html",
                                                 "/index.html"};
  for (const auto& key : candidates) {
    const CompressedAsset* asset = find(table, key);
    if (!asset) continue;
    // Type and HTML flag follow the entry found, not the path asked for, so "/docs" answered by
    // "/docs.html" is still served as HTML.
    return ServedAsset{asset->key, asset->brotli, content_type_for(asset->key), asset->key.ends_with(".html")};
  }
  return std::nullopt;
}

std::shared_ptr<const std::string> decoded_bytes(const ServedAsset& asset) {
  // Keyed by where the stored bytes live: one entry per table entry, whatever key led to it.
  static std::mutex mutex;
  // An address identifies an asset only while its stored bytes stay in place, so a table used here
  // must live as long as the process.
  static std::map<const unsigned char*, std::shared_ptr<const std::string>> decoded;
  // Held during decompression as well, so two first callers do not both do the work; callers for
  // other assets wait meanwhile.
  std::lock_guard lock(mutex);
  auto& slot = decoded[asset.brotli.data()];
  if (!slot) {
    auto bytes = decompress(asset.brotli);
    // The slot stays empty after a failure, so the next call tries again.
    if (!bytes) return nullptr;
    slot = std::make_shared<const std::string>(std::move(*bytes));
  }
  return slot;
}

bool accepts_brotli(std::string_view accept_encoding) {
  // Left empty until the header names the coding, which keeps "not mentioned" apart from "refused
  // with q=0".
  std::optional<bool> br, any;
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto semicolon = item.find(';');
    std::string_view coding = trim(item.substr(0, semicolon));
    const bool allowed = semicolon == std::string_view::npos || quality_of(item.substr(semicolon + 1)) > 0;
    if (equal_ignoring_case(coding, "br")) br = allowed;
    if (coding == "*") any = allowed;
  }
  // An explicit "br" outweighs "*" in whatever order they come: "br;q=0, *" gives false, "gzip,
  // *;q=0.5" gives true, and an empty header gives false.
  return br.value_or(any.value_or(false));
}

}  // namespace corv::desktop::assets
