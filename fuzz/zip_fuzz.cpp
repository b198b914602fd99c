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

void check_contained_path(std::string_view name, const std::string& path) {
  require(path.find('\0') == std::string::npos);
  require(path.find('\\') == std::string::npos);
  if (path.empty()) return;
  require(path.front() != '/');
  for (std::string_view comp : split(path)) {
    require(!comp.empty() && comp != "." && comp != "..");
  }
  (void)name;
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
  const auto records = talvor::install::read_zip_directory(fd);
  if (records) {
    const std::string refused = talvor::install::first_refused_entry(*records);
    bool every_name_contained = true;
    for (const auto& record : *records) {
      const auto path = talvor::install::contained_entry_path(record.name);
      if (!path) {
        every_name_contained = false;
        continue;
      }
      check_contained_path(record.name, *path);
      // Links are judged by their target; the name stands in for one here,
      // since the target lies in the entry's data.
      if (talvor::install::is_contained_link_target(*path, record.name)) {
        require(stays_inside(*path, record.name));
      }
    }
    if (!every_name_contained) require(!refused.empty());
  } else {
    require(!records.error().empty());
  }
  ::close(fd);
  return 0;
}
