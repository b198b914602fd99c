/*
 * Checks the comparison of an archive file's SHA-256 with an expected hex digest. The tests call
 * verify_archive_digest on files in a temporary directory and look either for success or for the
 * exact error text: a mismatch names both digests, a read failure carries the system's message.
 */
#include "install/archive.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <string>

namespace talvor::install {
namespace {

using test::sha256_hex;
using test::TempDir;
using test::write_file;

TEST(VerifyArchiveDigest, KnownDigests) {
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "abc", "abc");
  EXPECT_TRUE(verify_archive_digest(
      dir / "empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  EXPECT_TRUE(verify_archive_digest(
      dir / "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(VerifyArchiveDigest, FileLongerThanOneBufferAndCaseInsensitiveMatch) {
  TempDir dir;
  std::string bytes;
  // An odd length of 300,001 bytes leaves a short last read for a buffer of any even size, so a
  // hash over whole buffers alone would differ.
  for (int i = 0; i < 300'001; ++i)
    bytes += static_cast<char>((static_cast<unsigned>(i) * 7919u) >> 3);
  write_file(dir / "a.zip", bytes);
  const std::string lower = sha256_hex(bytes);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = lower;
  for (std::size_t i = 0; i < mixed.size(); i += 2)
    mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));

  EXPECT_TRUE(verify_archive_digest(dir / "a.zip", lower));
  EXPECT_TRUE(verify_archive_digest(dir / "a.zip", upper));
  EXPECT_TRUE(verify_archive_digest(dir / "a.zip", mixed));
}

TEST(VerifyArchiveDigest, MismatchShowsTheExpectedValueAsGiven) {
  TempDir dir;
  write_file(dir / "a.zip", "game");
  const std::string actual = sha256_hex("game");
  const std::string other = sha256_hex("other");
  // Near misses are refused without trimming: a newline, a leading space, a sha256: prefix or a
  // missing first digit each make the value a mismatch, and so does an empty one.
  const struct {
    std::string expected;
  } cases[] = {{actual + "\n"}, {" " + actual}, {"sha256:" + actual},
               {other},         {""},           {actual.substr(1)}};
  for (const auto& c : cases) {
    auto result = verify_archive_digest(dir / "a.zip", c.expected);
    ASSERT_FALSE(result) << c.expected;
    EXPECT_EQ(result.error().text(), "sha256 mismatch: expected " + c.expected + ", got " + actual);
  }
}

TEST(VerifyArchiveDigest, UnreadableArchiveIsAnIoError) {
  TempDir dir;
  auto missing = verify_archive_digest(dir / "missing.zip", sha256_hex(""));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "io error: No such file or directory");

  // Linux opens a directory for reading without complaint and fails the read, unlike the missing
  // file, where opening fails.
  auto directory = verify_archive_digest(dir.path(), sha256_hex(""));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "io error: Is a directory");
}

}  // namespace
}  // namespace talvor::install
