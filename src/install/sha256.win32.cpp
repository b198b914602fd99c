// SHA-256 from Windows' own cryptography library (CNG).

#include "install/sha256.h"

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <climits>
#include <vector>

namespace talvor::install {
namespace {

// Builds the hex text from the top four bits down and keeps leading zeros, so there are always
// eight digits: status 0xc000000d ends the message with "(status 0xc000000d)".
std::string status_text(const char* what, NTSTATUS status) {
  return std::string(what) + " (status 0x" + [&] {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    for (int shift = 28; shift >= 0; shift -= 4)
      digits += kHex[(static_cast<unsigned long>(status) >> shift) & 0xf];
    return digits;
  }() + ")";
}

// The provider is opened once and kept: opening it is the costly part.
BCRYPT_ALG_HANDLE sha256_provider(NTSTATUS& status) {
  static BCRYPT_ALG_HANDLE provider = nullptr;
  // Static initialisation runs once even if several threads arrive together. A failed open is
  // remembered too, so each later call reports the same status.
  static NTSTATUS opened =
      ::BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  status = opened;
  return BCRYPT_SUCCESS(opened) ? provider : nullptr;
}

}  // namespace

// The destructor body runs before the members are destroyed, so the hash is gone before the object
// buffer it works in is freed.
struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<unsigned char> object;
  ~State() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
  }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

std::expected<Sha256, std::string> Sha256::begin() {
  NTSTATUS status = 0;
  BCRYPT_ALG_HANDLE provider = sha256_provider(status);
  if (provider == nullptr)
    return std::unexpected(status_text("cannot open the SHA-256 provider", status));
  // CNG tells how many bytes the caller must provide for the hash object; begin() allocates them
  // in State so that they live as long as the handle.
  DWORD object_size = 0;
  ULONG written = 0;
  status =
      ::BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_size),
                          sizeof object_size, &written, 0);
  if (!BCRYPT_SUCCESS(status))
    return std::unexpected(status_text("cannot start a SHA-256 computation", status));
  auto state = std::make_unique<State>();
  state->object.resize(object_size);
  status =
      ::BCryptCreateHash(provider, &state->hash, state->object.data(), object_size, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) {
    // Keeps ~State from destroying a handle that was not created.
    state->hash = nullptr;
    return std::unexpected(status_text("cannot start a SHA-256 computation", status));
  }
  return Sha256(std::move(state));
}

bool Sha256::update(const void* data, std::size_t size) {
  // The CNG parameter is not const, although the input is only read.
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
  while (size > 0) {
    // The length parameter has 32 bits, so larger input goes in pieces: 5 GiB is hashed as
    // 4294967295 bytes and then 1073741825. Empty input skips the loop and succeeds.
    const ULONG piece = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(::BCryptHashData(state_->hash, bytes, piece, 0))) return false;
    bytes += piece;
    size -= piece;
  }
  return true;
}

std::expected<std::string, std::string> Sha256::finish_hex() {
  // The size passed to BCryptFinishHash must equal the digest length, 32 bytes for SHA-256.
  unsigned char digest[32];
  const NTSTATUS status = ::BCryptFinishHash(state_->hash, digest, sizeof digest, 0);
  if (!BCRYPT_SUCCESS(status))
    return std::unexpected(status_text("cannot finish a SHA-256 computation", status));
  return hex_of_digest(digest, sizeof digest);
}

}  // namespace talvor::install
