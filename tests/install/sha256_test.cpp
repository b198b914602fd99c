/*
 * Checks SHA-256 hex digests against fixed expected values, both when one input is fed in pieces
 * of several sizes and when two computations overlap. Each computation goes from begin through its
 * updates to finish_hex.
 */
#include "install/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace talvor::install {
namespace {

std::string digest_in_pieces(const std::string& bytes, std::size_t piece) {
  auto sha = Sha256::begin();
  EXPECT_TRUE(sha.has_value());
  // piece must be above zero or the loop never advances. The last piece is cut to what remains:
  // 1000000 bytes in 63s end with a single byte. Empty input makes no update call.
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    EXPECT_TRUE(sha->update(bytes.data() + at, std::min(piece, bytes.size() - at)));
  auto hex = sha->finish_hex();
  EXPECT_TRUE(hex.has_value());
  return hex.value_or("");
}

TEST(Sha256, KnownDigestsWhateverTheSizeOfThePieces) {
  const struct {
    std::string bytes;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // 63 is one short of the 64-byte SHA-256 block, so pieces of the long input straddle block
    // boundaries.
    for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{65536}}) {
      if (piece == 1 && c.bytes.size() > 1000) continue;
      EXPECT_EQ(digest_in_pieces(c.bytes, piece), c.digest)
          << c.bytes.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST(Sha256, ComputationsRunSideBySide) {
  auto first = Sha256::begin();
  auto second = Sha256::begin();
  ASSERT_TRUE(first && second);
  // Updates are interleaved so that state shared between the two objects would mix xyz into the
  // digest of abc.
  first->update("ab", 2);
  second->update("xyz", 3);
  first->update("c", 1);
  EXPECT_EQ(first->finish_hex().value_or(""),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(second->finish_hex().value_or(""),
            "3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282");
}

}  // namespace
}  // namespace talvor::install
