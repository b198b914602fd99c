/*
 * Carries out the durable-write steps with POSIX calls and the platform helpers; except in
 * open_file, which returns the stream itself, failures become generic-category error codes and
 * success an empty one.
 */
#include "install/durable.h"

#include "platform/file_io.h"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace talvor::install {
namespace {

std::error_code last_error() {
  // errno has to be read right after the failing call, before another call can overwrite it.
  return std::error_code(errno, std::generic_category());
}

std::error_code as_error_code(const platform::FileResult<void>& result) {
  if (result) return {};
  return std::error_code(result.error().code, std::generic_category());
}

}  // namespace

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code flush_to_disk(std::FILE* file) {
  // fflush goes first because fsync covers only bytes already handed to the kernel, not those in
  // the stdio buffer.
  if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) return last_error();
  return {};
}

std::error_code sync_directory(const std::filesystem::path& dir) {
  return as_error_code(platform::sync_directory(dir));
}

std::error_code sync_file_system(const std::filesystem::path& path) {
  return as_error_code(platform::sync_file_system(path));
}

}  // namespace talvor::install
