/*
 * Reads one receiver log in a single pass that parses and hashes it together. parse_file checks
 * the name, then stacks a HashingReader on a buffered file reader and hands it to the parser, so
 * each block is digested as the parser asks for it. The same reader is then drained and its digest
 * finished, in that order, since a finished digest takes no more bytes. Failures of the file come
 * back as values in the result, while a failure of the digest itself ends the process.
 */
#include "core/records_db/ingest_file.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/json/value.h"

namespace corv::records_db::ingest {
namespace {

constexpr std::size_t kRestReadBytes = 65'536;

[[noreturn]] void digest_failure() {
  std::fputs("sha256 digest failed\n", stderr);
  std::abort();
}

// The length test comes first because `size() - 4` would wrap on a shorter name. A bare ".csv"
// passes here; is_ingestable_file_name turns it away for its leading dot.
bool ends_with_csv(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view tail = name.substr(name.size() - 4);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return tail[0] == '.' && lower(tail[1]) == 'c' && lower(tail[2]) == 's' && lower(tail[3]) == 'v';
}

// Reads the rest of `reader` to its end; the error of the read that failed, if one did.
std::optional<std::string> drain(HashingReader& reader) {
  std::vector<char> buffer(kRestReadBytes);
  while (true) {
    auto read = reader.read(buffer);
    if (!read) return std::move(read.error());
    if (*read == 0) return std::nullopt;
  }
}

}  // namespace

struct HashingReader::Digest {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Digest() {
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) digest_failure();
  }
};

fcsv::ParseOptions parse_options() { return fcsv::ParseOptions::make(512, 8, 65'536); }

HashingReader::HashingReader(fcsv::ByteReader& inner) : inner_(inner), digest_(std::make_unique<Digest>()) {}
// Defined here, where Digest is complete, because the unique_ptr needs the full type to delete it.
HashingReader::~HashingReader() = default;

std::expected<std::size_t, std::string> HashingReader::read(std::span<char> buffer) {
  auto read = inner_.read(buffer);
  if (!read) return read;
  if (*read > 0 && EVP_DigestUpdate(digest_->context.get(), buffer.data(), *read) != 1) digest_failure();
  // Caps the count instead of wrapping: with room for 3 more and 10 bytes read, it adds 3 and
  // stays at the maximum.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - bytes_read_;
  bytes_read_ += *read < room ? *read : room;
  if (*read == 0) at_end_ = true;
  return read;
}

FileFingerprint finish_fingerprint(HashingReader& reader) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(reader.digest_->context.get(), digest, &length) != 1) digest_failure();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0xAF becomes "af".
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return FileFingerprint{{"sha256", std::move(hex)}, reader.bytes_read(), reader.at_end()};
}

bool is_ingestable_file_name(const std::filesystem::path& path) {
  if (!path.has_filename()) return false;
  const std::string name = path.filename().native();
  if (name.empty() || name.front() == '.' || !json::is_utf8(name)) return false;
  return ends_with_csv(name);
}

FileReadResult parse_file(const std::filesystem::path& source_path, std::string_view project_path,
                          const fcsv::ParseOptions& options, fcsv::RecordBatchSink& sink) {
  if (!is_ingestable_file_name(source_path)) {
    return {std::unexpected(fcsv::FcsvError::unsupported_extension()), std::nullopt};
  }
  auto file = fcsv::FileReader::open(source_path);
  if (!file) return {std::unexpected(std::move(file.error())), std::nullopt};
  fcsv::BufferedReader buffered(*file);
  HashingReader hashing(buffered);

  auto parse = fcsv::parser::parse_into_sink(hashing, std::filesystem::path(project_path), options, sink);
  // Runs after a failed parse too, so a file that was opened gets a fingerprint whatever the
  // parser made of it.
  const std::optional<std::string> read_error = drain(hashing);
  FileFingerprint fingerprint = finish_fingerprint(hashing);
  if (parse && read_error) parse = std::unexpected(fcsv::FcsvError::io(*read_error));
  return {std::move(parse), std::move(fingerprint)};
}

}  // namespace corv::records_db::ingest
