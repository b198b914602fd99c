// Secrets at rest on Windows: the Data Protection API seals them with a key
// derived from the user's logon credentials, so the file is worthless to
// anyone else and on any other machine.

#include "platform/secret.h"
#include "platform/win32.wide.h"

#include <dpapi.h>

#include <climits>

namespace talvor::platform {

namespace {

// Blob layout: magic (4 bytes, the last one the format version), then the
// DPAPI blob. The magic starts with 0xFF, which never occurs in UTF-8.
constexpr std::string_view kMagic("\xffTD\x01", 4);
// DPAPI's own header and its MAC make any blob it gives far longer than this.
constexpr std::size_t kSmallestSealedBlob = 64;

// Mixed into the protection so other programs of the same user that call
// CryptUnprotectData on our file without knowing it get nothing.
constexpr char kEntropy[] = "talvor-launcher invite key";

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

}  // namespace

bool is_protected_blob(std::string_view stored) {
  return stored.starts_with(kMagic);
}

bool could_be_sealed_secret(std::string_view stored) {
  return is_protected_blob(stored) && stored.size() >= kMagic.size() + kSmallestSealedBlob;
}

// DPAPI never prompts (CRYPTPROTECT_UI_FORBIDDEN) and answers at once, so
// there is nothing to wait for.
std::expected<ProtectedSecret, std::string> protect_secret(std::string_view plain,
                                                           std::chrono::milliseconds) {
  if (plain.size() > INT_MAX) return std::unexpected(std::string("secret too large"));
  DATA_BLOB in = blob_of(plain);
  DATA_BLOB entropy = blob_of(std::string_view(kEntropy, sizeof kEntropy - 1));
  LocalBlob out;
  if (!::CryptProtectData(&in, L"Talvor Launcher invite key", &entropy, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    return std::unexpected("the Data Protection API refused: " +
                           windows_error_text(::GetLastError()));
  }
  std::string stored(kMagic);
  stored.append(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
  return ProtectedSecret{std::move(stored), false};
}

std::optional<std::string> unprotect_secret(std::string_view stored, std::chrono::milliseconds) {
  if (!could_be_sealed_secret(stored) || stored.size() > INT_MAX) return std::nullopt;
  DATA_BLOB in = blob_of(stored.substr(kMagic.size()));
  DATA_BLOB entropy = blob_of(std::string_view(kEntropy, sizeof kEntropy - 1));
  LocalBlob out;
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out.blob)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

void wipe(void* data, std::size_t size) noexcept {
  ::SecureZeroMemory(data, size);
}

}  // namespace talvor::platform
