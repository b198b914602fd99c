/*
 * Turns digest bytes into lower-case hex, high four bits first: 0xa5 becomes "a5", and size 0
 * gives an empty string.
 */
#include "install/sha256.h"

namespace talvor::install {

std::string hex_of_digest(const unsigned char* digest, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace talvor::install
