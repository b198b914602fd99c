// SHA-256 from OpenSSL, which the launcher links on Linux anyway.

#include "install/sha256.h"

#include <openssl/evp.h>

namespace talvor::install {

// The unique_ptr carries the free function as its deleter, so the context is released on every
// path, including the early error return in begin().
struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{nullptr, &EVP_MD_CTX_free};
};

// This and the members below are defined here because a unique_ptr can destroy State only where
// the type is complete.
Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

std::expected<Sha256, std::string> Sha256::begin() {
  auto state = std::make_unique<State>();
  state->ctx.reset(EVP_MD_CTX_new());
  // OpenSSL reports success as 1. The null test comes first, so the init call never sees a missing
  // context.
  if (!state->ctx || EVP_DigestInit_ex(state->ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::string("cannot start a SHA-256 computation"));
  return Sha256(std::move(state));
}

bool Sha256::update(const void* data, std::size_t size) {
  return EVP_DigestUpdate(state_->ctx.get(), data, size) == 1;
}

std::expected<std::string, std::string> Sha256::finish_hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  // Finalising ends the computation: the context takes no more data until it is initialised again.
  if (EVP_DigestFinal_ex(state_->ctx.get(), md, &md_len) != 1)
    return std::unexpected(std::string("cannot finish a SHA-256 computation"));
  return hex_of_digest(md, md_len);
}

}  // namespace talvor::install
