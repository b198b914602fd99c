// Feeds one whole archive to the ZIP reader: the end-of-central-directory
// search, the ZIP64 records, the central directory and the refusals, then
// every entry name and link target to the containment checks. Beyond not
// crashing, it checks that a name taken as contained is a plain relative
// path below the version directory, and that a link target taken as
// contained never climbs above it.
#include "install/zip_directory.h"
#include "install/zip_names.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

void check_contained_path(std::string_view path) {
  require(path.find('\0') == std::string_view::npos);
  require(path.find('\\') == std::string_view::npos);
  if (path.empty()) return;
  require(path.front() != '/');
  for (std::string_view comp : split(path)) {
    require(!comp.empty() && comp != "." && comp != "..");
  }
}

// Where a link at `link_path` pointing to `target` may lead: every ".."
// must find a directory to climb out of, inside the version directory.
bool stays_inside(std::string_view link_path, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  long depth = static_cast<long>(split(link_path).size()) - 1;
  for (std::string_view comp : split(target)) {
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  require(fd >= 0);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    require(n > 0);
    done += static_cast<std::size_t>(n);
  }
  const auto directory = talvor::install::read_zip_directory(fd);
  if (directory) {
    for (std::size_t i = 0; i < directory->size(); ++i) {
      const std::string_view path = directory->path(i);
      // Every name the reader keeps is contained; one that was not refuses
      // the whole archive.
      if (directory->refusal.empty()) check_contained_path(path);
      // Links are judged by their target; the path stands in for one here,
      // since the target lies in the entry's data.
      if (talvor::install::is_contained_link_target(path, path)) {
        require(stays_inside(path, path));
      }
    }
    // Any bytes as the target of a link at the deepest path.
    const std::string_view any(reinterpret_cast<const char*>(data),
                               std::min<std::size_t>(size, 4096));
    if (directory->size() > 0 &&
        talvor::install::is_contained_link_target(directory->path(directory->size() - 1), any)) {
      require(stays_inside(directory->path(directory->size() - 1), any));
    }
  } else {
    require(!directory.error().empty());
  }
  ::close(fd);
  return 0;
}
