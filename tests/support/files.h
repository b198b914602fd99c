#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace talvor::test {

// Every byte of a file, as it lies on disk; empty when there is no such file
// or it cannot be read.
inline std::string file_contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace talvor::test
