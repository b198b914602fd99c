#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace talvor::install {

// One SHA-256 computation over bytes fed in pieces, from the system's own
// cryptography library (OpenSSL on Linux, CNG on Windows).
class Sha256 {
 public:
  // A fresh computation, or the library's reason it cannot start one.
  static std::expected<Sha256, std::string> begin();

  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  // Adds `size` bytes at `data`. False when the library fails.
  bool update(const void* data, std::size_t size);

  // Ends the computation: the digest as 64 lower-case hex digits.
  std::expected<std::string, std::string> finish_hex();

  struct State;

 private:
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// 32 digest bytes as 64 lower-case hex digits.
std::string hex_of_digest(const unsigned char* digest, std::size_t size);

}  // namespace talvor::install
