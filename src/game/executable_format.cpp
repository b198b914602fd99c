#include "game/executable_format.h"

#include <array>
#include <cstring>
#include <fstream>

namespace talvor::app {
namespace {

constexpr std::streamoff kPeOffsetField = 0x3C;
constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kMachineI386 = 0x014C;

std::uint32_t little_endian(const unsigned char* bytes, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

ExecutableKind executable_kind(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::array<unsigned char, 0x40> dos{};
  if (!in.read(reinterpret_cast<char*>(dos.data()), dos.size())) return {};
  if (dos[0] != 'M' || dos[1] != 'Z') return {};

  const std::uint32_t pe_offset = little_endian(dos.data() + kPeOffsetField, 4);
  std::array<unsigned char, 6> pe{};
  if (!in.seekg(static_cast<std::streamoff>(pe_offset)) ||
      !in.read(reinterpret_cast<char*>(pe.data()), pe.size())) {
    return {};
  }
  if (std::memcmp(pe.data(), "PE\0\0", 4) != 0) return {};

  const auto machine = static_cast<std::uint16_t>(little_endian(pe.data() + 4, 2));
  switch (machine) {
    case kMachineAmd64:
      return {ExecutableFormat::Windows64, machine};
    case kMachineI386:
      return {ExecutableFormat::Windows32, machine};
    default:
      return {ExecutableFormat::WindowsOther, machine};
  }
}

}  // namespace talvor::app
