// Secrets at rest on Windows: the Data Protection API seals them with a key
// derived from the user's logon credentials, so the file is worthless to
// anyone else and on any other machine.
//
// The file holds exactly what CryptProtectData returns for the current user,
// with no extra entropy. An earlier launcher stored a four-byte prefix
// (0xFF 'T' 'D' 0x01) before a blob sealed with an entropy string; such files
// still open, and the next stored key replaces them with the plain blob.

#include "platform/secret.h"
#include "platform/wide.win32.h"
#include "text/utf8.h"

#include <dpapi.h>

#include <climits>

namespace talvor::platform {

namespace {

// A blob that CryptProtectData gives is never UTF-8: on Windows its header
// (the format version, then the provider {df9d8cd0-1501-11d1-8c7a-
// 00c04fc297eb}) has 0x9D after 0xD0 0x8C, and every implementation's
// blob carries random bytes (salt, cipher text, MAC). A plain key is UTF-8.
// DPAPI's own header and its MAC make any blob it gives far longer than this.
constexpr std::size_t kSmallestSealedBlob = 64;

// The earlier form: this magic (0xFF never occurs in UTF-8), then a blob
// sealed with kLegacyEntropy.
constexpr std::string_view kLegacyMagic("\xffTD\x01", 4);
constexpr std::string_view kLegacyEntropy("talvor-launcher invite key");

DATA_BLOB blob_of(std::string_view bytes) {
  DATA_BLOB blob{};
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return blob;
}

struct LocalBlob {
  DATA_BLOB blob{};
  ~LocalBlob() {
    if (blob.pbData != nullptr) {
      ::SecureZeroMemory(blob.pbData, blob.cbData);
      ::LocalFree(blob.pbData);
    }
  }
};

bool is_legacy_blob(std::string_view stored) {
  return stored.starts_with(kLegacyMagic);
}

std::optional<std::string> open_blob(std::string_view blob, std::string_view entropy) {
  if (blob.empty() || blob.size() > INT_MAX) return std::nullopt;
  DATA_BLOB in = blob_of(blob);
  DATA_BLOB extra = blob_of(entropy);
  LocalBlob out;
  if (!::CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

}  // namespace

bool is_protected_blob(std::string_view stored) {
  return is_legacy_blob(stored) || !text::is_valid_utf8(stored);
}

bool could_be_sealed_secret(std::string_view stored) {
  if (is_legacy_blob(stored)) return stored.size() >= kLegacyMagic.size() + kSmallestSealedBlob;
  return is_protected_blob(stored) && stored.size() >= kSmallestSealedBlob;
}

// DPAPI never prompts (CRYPTPROTECT_UI_FORBIDDEN) and answers at once, so
// there is nothing to wait for.
std::expected<ProtectedSecret, std::string> protect_secret(std::string_view plain,
                                                           std::chrono::milliseconds) {
  if (plain.size() > INT_MAX) return std::unexpected(std::string("secret too large"));
  DATA_BLOB in = blob_of(plain);
  LocalBlob out;
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out.blob)) {
    return std::unexpected("the Data Protection API refused: " +
                           windows_error_text(::GetLastError()));
  }
  return ProtectedSecret{
      std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData), false};
}

std::optional<std::string> unprotect_secret(std::string_view stored, std::chrono::milliseconds) {
  // Whatever the system accepts is a key it sealed; it refuses anything else
  // at once, plain text included.
  if (is_legacy_blob(stored)) return open_blob(stored.substr(kLegacyMagic.size()), kLegacyEntropy);
  return open_blob(stored, {});
}

void wipe(void* data, std::size_t size) noexcept {
  ::SecureZeroMemory(data, size);
}

}  // namespace talvor::platform
