/*
 * Hashes an archive in fixed-size pieces and compares the result with an expected digest.
 * verify_archive_digest opens the path and passes the handle to verify_open_archive, which callers
 * holding an open file can use directly. I/O and hashing failures stay distinct from a mismatch.
 */
#include "install/digest.h"

#include "install/archive.h"
#include "install/sha256.h"
#include "platform/file_io.h"

#include <memory>

namespace talvor::install {
namespace {

// Leaves bytes outside A to Z alone and does not depend on the locale.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::expected<std::string, InstallError> sha256_hex_of_file(platform::NativeHandle fd) {
  auto sha = Sha256::begin();
  if (!sha) return std::unexpected(InstallError::io(sha.error()));

  platform::advise_sequential(fd);
  constexpr std::size_t kChunk = 64 * 1024;
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
  std::uint64_t offset = 0;
  for (;;) {
    // Reads at an explicit offset, so hashing starts at byte 0 wherever the handle's position is.
    // With full reads, a 150,000-byte file gives 65,536, 65,536 and 18,928 bytes, then 0 to end
    // the loop.
    const auto n = platform::pread_all(fd, buffer.get(), kChunk, offset);
    if (!n) return std::unexpected(InstallError::io(n.error().text));
    if (*n == 0) break;
    if (!sha->update(buffer.get(), *n))
      return std::unexpected(InstallError::io("SHA-256 computation failed"));
    offset += *n;
  }

  auto hex = sha->finish_hex();
  if (!hex) return std::unexpected(InstallError::io(hex.error()));
  return std::move(*hex);
}

bool digests_match(std::string_view computed, std::string_view expected) {
  // Also keeps the loop below within both views.
  if (computed.size() != expected.size()) return false;
  for (std::size_t i = 0; i < computed.size(); ++i)
    if (ascii_lower(computed[i]) != ascii_lower(expected[i])) return false;
  return true;
}

std::expected<void, InstallError> verify_archive_digest(const std::filesystem::path& archive,
                                                        std::string_view expected_sha256) {
  // The handle must stay open until hashing ends, so file lives through the call below.
  const auto file = platform::open_file(archive, platform::OpenFor::Read);
  if (!file) return std::unexpected(InstallError::io(file.error().text));
  return verify_open_archive(file->get(), expected_sha256);
}

std::expected<void, InstallError> verify_open_archive(platform::NativeHandle fd,
                                                      std::string_view expected_sha256) {
  auto computed = sha256_hex_of_file(fd);
  if (!computed) return std::unexpected(computed.error());
  if (!digests_match(*computed, expected_sha256))
    return std::unexpected(InstallError::digest_mismatch(std::string(expected_sha256), *computed));
  return {};
}

}  // namespace talvor::install
