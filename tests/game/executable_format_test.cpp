/*
 * Checks how a file is classified by its leading bytes as 64-bit Windows, 32-bit Windows, other
 * Windows or not Windows at all. The inputs are a real Windows sample, the running test itself,
 * small images built by pe_image and damaged variants of these. They are written in turn to one
 * temporary file, and both the format and the machine number read back are compared.
 */
#include "game/executable_format.h"

#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using talvor::test::file_contents;

namespace fs = std::filesystem;
using talvor::app::executable_kind;
using talvor::app::ExecutableFormat;

// A DOS stub whose header offset points at 0x80, then "PE\0\0" and `machine`.
std::string pe_image(std::uint16_t machine) {
  std::string image(0x80, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  // The offset field is four bytes, low byte first; the other three stay zero, giving 0x00000080.
  image[0x3C] = '\x80';
  // The explicit length keeps the two zero bytes, at which a plain C string would end.
  image += std::string("PE\0\0", 4);
  image += static_cast<char>(machine & 0xFF);
  image += static_cast<char>(machine >> 8);
  image += std::string(64, '\0');
  return image;
}

TEST(ExecutableKind, ReadsThePeHeaderAndNothingElseCounts) {
  talvor::test::TempDir tmp;
  const std::string windows64 = file_contents(TALVOR_TEST_SAMPLE_GAME_WIN64);
  ASSERT_GT(windows64.size(), 0x200u);
  const std::string elf = file_contents("/proc/self/exe");
  std::string far_offset = pe_image(0x8664);
  // With the next line this makes the offset 0x7F0000FF, far past the 198 bytes of the image.
  far_offset[0x3C] = '\xFF';
  far_offset[0x3F] = '\x7F';

  struct Case {
    std::string name;
    std::string bytes;
    ExecutableFormat format;
    std::uint16_t machine;
  };
  // In the text case, bytes 0x3C to 0x3F are "the ", which reads as the offset 0x20656874.
  const Case cases[] = {
      {"PE32+ (the Windows sample game)", windows64, ExecutableFormat::Windows64, 0x8664},
      {"PE32", pe_image(0x014C), ExecutableFormat::Windows32, 0x014C},
      {"PE for ARM64", pe_image(0xAA64), ExecutableFormat::WindowsOther, 0xAA64},
      {"ELF (this test)", elf, ExecutableFormat::NotWindows, 0},
      {"text starting with MZ",
       "MZ is how this line starts, and it goes on for a while "
       "past the header offset field, so there is an offset to read\n",
       ExecutableFormat::NotWindows, 0},
      {"truncated before the machine field", windows64.substr(0, 0x80 + 5),
       ExecutableFormat::NotWindows, 0},
      {"truncated inside the DOS header", windows64.substr(0, 0x3E), ExecutableFormat::NotWindows,
       0},
      {"header offset past the end", far_offset, ExecutableFormat::NotWindows, 0},
      {"empty", "", ExecutableFormat::NotWindows, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp / "Talvor.exe";
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // they are read.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    const auto kind = executable_kind(file);
    EXPECT_EQ(kind.format, c.format);
    EXPECT_EQ(kind.machine, c.machine);
  }
  EXPECT_EQ(executable_kind(tmp / "missing").format, ExecutableFormat::NotWindows);
}

}  // namespace
