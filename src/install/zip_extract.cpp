// Unpacking works from our own scan of the central directory: it refuses bad
// names, encrypted entries and unsupported methods (reporting the method
// number) before anything is written, and it fixes the order in which entries
// are written, which is central-directory order. Each entry's data is then
// read from its local header with pread and inflated with zlib, so entries can
// be visited in any order and by several threads over one open file.
//
// Nothing an archive holds may reach outside the version directory, links
// included. Two rules together make that hold, whatever the entries and
// whatever their order:
//
//  1. Every entry is placed by walking its parent directories one component
//     at a time from an open descriptor of the version directory, creating
//     the missing ones and opening each with O_NOFOLLOW. A parent that is a
//     link (one the archive created or any other) fails the entry, so every
//     file, directory and link lands in a real directory exactly as deep
//     below the version directory as its checked name says. Writing through a
//     link is therefore never done, not even through one that stays inside.
//  2. A link is created only with a relative target whose ".." components all
//     come first and climb no higher than the link's own depth (see
//     is_contained_link_target). By rule 1 that depth is physical, so the
//     climbs end in a real directory inside; from there the target only
//     descends, and every name it descends through is a real entry inside or
//     another link that obeys the same rule. So every link resolves inside,
//     chains and loops of links included (a loop ends in ELOOP, not outside).
//
// Entries that replace an earlier one of the same name unlink it first and
// create the new one exclusively, so an existing link is replaced, never
// written through.
#include "install/zip_extract.h"

#include "install/disk_budget.h"
#include "install/zip_directory.h"
#include "install/zip_names.h"
#include "platform/dir_fd.h"
#include "platform/file_io.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace talvor::install {
namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::string_view kThroughLink = "Entry path passes through a symbolic link";
constexpr std::string_view kLinkOutside = "Symbolic link leads outside the target directory";

std::string os_error(const platform::OsError& error) {
  return zip_error::io(error.text);
}

using Fd = platform::UniqueFd;

// Permission bits an entry asks for: the Unix bits when the archive was made
// on Unix and names any, otherwise the usual defaults (read-only files from
// DOS attributes stay read-only). Never set-user-ID, set-group-ID or sticky.
unsigned entry_mode(const ZipEntry& r, bool directory) {
  if (const unsigned bits = r.unix_permissions(); bits != 0) return bits;
  if (directory) return 0755;
  return r.dos_read_only() ? 0444 : 0644;
}

std::vector<std::string_view> components(std::string_view path) {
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

// Opens the directory `comps` below `root`, creating what is missing, one
// component at a time and never following a link (rule 1 above).
std::expected<Fd, std::string> open_dir_beneath(platform::NativeHandle root,
                                                std::span<const std::string_view> comps) {
  auto duplicated = platform::duplicate(root);
  if (!duplicated) return std::unexpected(os_error(duplicated.error()));
  Fd current = std::move(*duplicated);
  for (std::string_view comp : comps) {
    const std::string name(comp);
    auto next = platform::open_directory_at(current.get(), name);
    if (!next && platform::is_missing(next.error())) {
      if (auto made = platform::make_directory_at(current.get(), name, 0777);
          !made && !platform::already_exists(made.error()))
        return std::unexpected(os_error(made.error()));
      next = platform::open_directory_at(current.get(), name);
    }
    if (!next) {
      if (platform::is_symlink_at(current.get(), name).value_or(false))
        return std::unexpected(zip_error::invalid(kThroughLink));
      return std::unexpected(os_error(next.error()));
    }
    current = std::move(*next);
  }
  return current;
}

// Removes whatever non-directory stands at `name`, so the entry can be
// created afresh there. A directory stays and makes the creation fail.
std::string clear_leaf(platform::NativeHandle dir, const std::string& name) {
  auto removed = platform::remove_file_at(dir, name);
  if (removed || platform::is_missing(removed.error())) return {};
  return os_error(removed.error());
}

// How the work on one entry ended.
struct EntryResult {
  enum class End {
    Written,    // or nothing to write
    Failed,     // `failure` says why
    Abandoned,  // another thread failed on an earlier entry: this one stops
                // where it is, with no failure of its own
  };
  End end = End::Written;
  std::string failure;

  EntryResult() = default;
  // A failure text, empty when the entry was written: what most steps
  // return.
  EntryResult(std::string text)
      : end(text.empty() ? End::Written : End::Failed), failure(std::move(text)) {}
  static EntryResult abandoned() {
    EntryResult result;
    result.end = End::Abandoned;
    return result;
  }
  bool written() const { return end == End::Written; }
};

// What one thread reuses from entry to entry: its buffers and its inflater,
// so an archive of many small entries costs no allocation per entry.
struct Scratch {
  std::unique_ptr<unsigned char[]> in;
  std::unique_ptr<unsigned char[]> out;
  z_stream z{};
  bool z_ready = false;
  // The directory the previous entry was placed in, by its checked path.
  std::string parent_path;
  Fd parent;

  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (z_ready) inflateEnd(&z);
  }
};

// Streams the data of one entry, checked against the sizes and CRC of its
// central-directory record. `sink` takes each piece and returns a failure
// text, empty to go on; `abandon` is asked between pieces.
template <class Sink, class Abandon>
EntryResult read_entry_data(platform::NativeHandle fd, std::uint64_t data_start, const ZipEntry& r,
                            Scratch& scratch, Sink&& sink, Abandon&& abandon) {
  const bool deflate = r.is_deflate();
  if (!deflate && r.compressed_size != r.uncompressed_size)
    return zip_error::invalid("Stored entry sizes differ");
  if (!scratch.in) scratch.in = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
  unsigned char* const in = scratch.in.get();
  unsigned char* out = nullptr;
  z_stream& z = scratch.z;
  if (deflate) {
    if (!scratch.out) scratch.out = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
    out = scratch.out.get();
    if (!scratch.z_ready) {
      z = z_stream{};
      if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return zip_error::io(std::generic_category().message(ENOMEM));
      scratch.z_ready = true;
    } else if (inflateReset(&z) != Z_OK) {
      return zip_error::io(std::generic_category().message(ENOMEM));
    }
  }

  std::uint64_t offset = data_start;
  std::uint64_t left = r.compressed_size;
  std::uint64_t produced = 0;
  uLong crc = crc32(0, nullptr, 0);
  bool ended = !deflate;
  auto emit = [&](const unsigned char* p, std::size_t n) -> std::string {
    produced += n;
    if (produced > r.uncompressed_size) return zip_error::invalid("Entry is larger than recorded");
    crc = crc32_z(crc, p, n);
    return sink(reinterpret_cast<const char*>(p), n);
  };
  while (left > 0 && !(deflate && ended)) {
    if (abandon()) return EntryResult::abandoned();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
    const auto read = platform::pread_all(fd, in, want, offset);
    if (!read) return zip_error::io(read.error().text);
    const std::size_t got = *read;
    if (got == 0) return zip_error::invalid("Truncated ZIP file data");
    offset += got;
    left -= got;
    if (!deflate) {
      if (auto failed = emit(in, got); !failed.empty()) return failed;
      continue;
    }
    z.next_in = in;
    z.avail_in = static_cast<uInt>(got);
    while (z.avail_in > 0 && !ended) {
      z.next_out = out;
      z.avail_out = static_cast<uInt>(kChunk);
      const int status = inflate(&z, Z_NO_FLUSH);
      if (status == Z_STREAM_END)
        ended = true;
      else if (status != Z_OK && status != Z_BUF_ERROR)
        return zip_error::invalid(std::string("ZIP decompression failed: ") +
                                  (z.msg ? z.msg : "corrupt data"));
      const std::size_t n = kChunk - z.avail_out;
      if (n > 0) {
        if (auto failed = emit(out, n); !failed.empty()) return failed;
      } else if (status == Z_BUF_ERROR) {
        break;
      }
    }
  }
  // Deflate data may end with output still held back.
  while (deflate && !ended) {
    z.next_out = out;
    z.avail_out = static_cast<uInt>(kChunk);
    const int status = inflate(&z, Z_NO_FLUSH);
    const std::size_t n = kChunk - z.avail_out;
    if (n > 0)
      if (auto failed = emit(out, n); !failed.empty()) return failed;
    if (status == Z_STREAM_END)
      ended = true;
    else if (n == 0)
      return zip_error::invalid("Truncated ZIP file data");
  }
  if (produced != r.uncompressed_size) return zip_error::invalid("Entry is smaller than recorded");
  if (crc != r.crc32) {
    char text[64];
    std::snprintf(text, sizeof text, "ZIP bad CRC: 0x%08lx should be 0x%08lx",
                  static_cast<unsigned long>(crc), static_cast<unsigned long>(r.crc32));
    return zip_error::invalid(text);
  }
  return {};
}

// Checks the entry's local header (read with the directory) against its
// central-directory record and returns where its data begins.
std::expected<std::uint64_t, std::string> locate_data(const ZipEntry& r) {
  if (r.local_encrypted())
    return std::unexpected(zip_error::unsupported(zip_error::kPasswordRequired));
  if (r.local_method_differs())
    return std::unexpected(
        zip_error::invalid("Local file header does not match the central directory"));
  return r.data_offset;
}

// What every thread shares.
struct Job {
  platform::NativeHandle archive = platform::kNoHandle;
  platform::NativeHandle root = platform::kNoHandle;
  unsigned umask = 022;
  const ZipDirectory* directory = nullptr;
  // Per entry: whether it created anything (its parents included).
  std::unique_ptr<std::atomic<bool>[]> touched;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{std::numeric_limits<std::size_t>::max()};
  std::mutex mutex;
  std::string failure;
  // Directories whose final mode would lock us out; set once all is written.
  std::vector<std::pair<std::size_t, unsigned>> late_modes;
  // What the entries may take of the file system; guarded by `mutex`.
  std::optional<DiskBudget> budget;

  void fail(std::size_t index, std::string text) {
    std::lock_guard lock(mutex);
    if (index < first_failure) {
      first_failure = index;
      failure = std::move(text);
    }
  }

  // Takes what entry `r` will occupy: its recorded size in whole blocks (it
  // can never write more), or one block for a directory or a link.
  std::string take_space(const ZipEntry& r, bool file) {
    constexpr std::uint64_t kBlock = 4096;
    const std::uint64_t size = file ? r.uncompressed_size : kBlock;
    const std::uint64_t blocks = size / kBlock + (size % kBlock != 0 ? 1 : 0);
    std::lock_guard lock(mutex);
    if (!budget) return {};
    if (auto refused = budget->take(blocks * kBlock)) return *refused;
    return {};
  }
};

// The directory `parents` below the root, reusing the one the previous entry
// of this thread went to when it is the same (directories are never removed
// or replaced while unpacking, so it is still the one at that path).
std::expected<platform::NativeHandle, std::string> parent_dir(
    Job& job, Scratch& scratch, std::string_view path, std::span<const std::string_view> parents) {
  const auto slash = path.rfind('/');
  const std::string_view parent_path =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  if (scratch.parent.valid() && scratch.parent_path == parent_path) return scratch.parent.get();
  scratch.parent.reset();
  auto opened = open_dir_beneath(job.root, parents);
  if (!opened) return std::unexpected(opened.error());
  scratch.parent = std::move(*opened);
  scratch.parent_path.assign(parent_path);
  return scratch.parent.get();
}

// Extracts entry `index`.
EntryResult extract_entry(Job& job, Scratch& scratch, std::size_t index) {
  const ZipEntry& r = job.directory->entries[index];
  const std::string_view path = job.directory->path(index);
  // Where the system makes no links, a link entry is written as a file
  // holding its target.
  const bool is_link = platform::kSymbolicLinks && r.is_symlink();
  const bool is_dir = !is_link && r.is_directory();
  if (path.empty()) {
    if (is_dir) return {};  // the version directory itself
    return zip_error::invalid(zip_error::kInvalidFilePath);
  }
  auto data_start = locate_data(r);
  if (!data_start) return data_start.error();
  auto abandon = [&] { return job.first_failure.load(std::memory_order_relaxed) < index; };

  auto comps = components(path);
  const std::string leaf(comps.back());
  const std::span<const std::string_view> parents(comps.data(), comps.size() - 1);
  if (auto refused = job.take_space(r, !is_dir && !is_link); !refused.empty()) return refused;

  if (is_dir) {
    job.touched[index] = true;
    auto dir = open_dir_beneath(job.root, comps);
    if (!dir) return dir.error();
    const unsigned mode = entry_mode(r, true) & ~job.umask & 0777;
    if ((mode & 0700) == 0700) {
      if (auto set = platform::set_permissions(dir->get(), mode); !set)
        return os_error(set.error());
    } else {
      std::lock_guard lock(job.mutex);
      job.late_modes.emplace_back(index, mode);
    }
    return {};
  }

  if (is_link) {
    if (r.uncompressed_size > 4096) return zip_error::invalid("Symbolic link target is too long");
    std::string target;
    auto read = read_entry_data(
        job.archive, *data_start, r, scratch,
        [&](const char* p, std::size_t n) {
          target.append(p, n);
          return std::string();
        },
        abandon);
    if (!read.written()) return read;
    if (!is_contained_link_target(path, target)) return zip_error::invalid(kLinkOutside);
    job.touched[index] = true;
    auto parent = parent_dir(job, scratch, path, parents);
    if (!parent) return parent.error();
    auto linked = platform::make_symlink_at(target, *parent, leaf);
    if (!linked && platform::already_exists(linked.error())) {
      if (auto cleared = clear_leaf(*parent, leaf); !cleared.empty()) return cleared;
      linked = platform::make_symlink_at(target, *parent, leaf);
    }
    if (!linked) return os_error(linked.error());
    return {};
  }

  job.touched[index] = true;
  auto parent = parent_dir(job, scratch, path, parents);
  if (!parent) return parent.error();
  // Created exclusively; what an earlier entry left there goes first.
  auto created = platform::create_file_at(*parent, leaf, entry_mode(r, false));
  if (!created && platform::already_exists(created.error())) {
    if (auto cleared = clear_leaf(*parent, leaf); !cleared.empty()) return cleared;
    created = platform::create_file_at(*parent, leaf, entry_mode(r, false));
  }
  if (!created) return os_error(created.error());
  Fd file = std::move(*created);
  auto written = read_entry_data(
      job.archive, *data_start, r, scratch,
      [&](const char* p, std::size_t n) -> std::string {
        if (auto put = platform::write_all(file.get(), {p, n}); !put)
          return zip_error::io(put.error().text);
        return {};
      },
      abandon);
  if (!written.written()) return written;
  // close(2) can report a delayed write error (on NFS, say).
  if (auto closed = platform::close_file(file); !closed) return zip_error::io(closed.error().text);
  return {};
}

void run_worker(Job& job) {
  Scratch scratch;
  for (;;) {
    const std::size_t index = job.next.fetch_add(1);
    if (index >= job.directory->size() || index > job.first_failure) return;
    EntryResult result = extract_entry(job, scratch, index);
    if (result.end == EntryResult::End::Abandoned) return;
    if (result.end == EntryResult::End::Failed) {
      job.fail(index, std::move(result.failure));
      return;
    }
  }
}

// Orders paths so that everything below a path comes right after it: "/"
// sorts before every other byte.
bool path_order(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (a[i] == '/') return true;
    if (b[i] == '/') return false;
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Entries of one archive can be written in any order, by any thread, when no
// two of them touch the same path, none is a link and no file stands where
// another entry needs a directory. In path order, a path and everything below
// it are neighbours, so one pass over neighbours tells (time grows with the
// names' length, not with its square).
template <class Index>
bool order_free(const ZipDirectory& directory) {
  std::vector<Index> order(directory.size());
  for (std::size_t i = 0; i < directory.size(); ++i) {
    if (directory.entries[i].is_symlink()) return false;
    order[i] = static_cast<Index>(i);
  }
  std::sort(order.begin(), order.end(),
            [&](Index a, Index b) { return path_order(directory.path(a), directory.path(b)); });
  for (std::size_t k = 0; k + 1 < order.size(); ++k) {
    const std::string_view here = directory.path(order[k]);
    const std::string_view next = directory.path(order[k + 1]);
    if (here == next) return false;
    if (!directory.entries[order[k]].is_directory() && next.size() > here.size() &&
        next[here.size()] == '/' && next.starts_with(here))
      return false;
  }
  return true;
}

bool order_free(const ZipDirectory& directory) {
  return directory.size() <= std::numeric_limits<std::uint32_t>::max()
             ? order_free<std::uint32_t>(directory)
             : order_free<std::size_t>(directory);
}

// After several threads stopped on entry `failed`, removes what entries
// after it wrote, so the directory holds what one thread going through the
// entries in order would have left: everything before the failing entry,
// and as much of the failing entry as it got to write. Several threads run
// only where no two entries share a path and no file stands where another
// needs a folder (order_free), and a folder goes only once it is empty; so
// the only folders to keep by name are those a kept entry is or lies in.
// Memory: one index per entry.
template <class Index>
void undo_entries_after(Job& job, std::size_t failed) {
  const ZipDirectory& directory = *job.directory;
  auto by_path = [&](Index a, Index b) { return path_order(directory.path(a), directory.path(b)); };
  std::vector<Index> kept;
  for (std::size_t i = 0; i <= failed && i < directory.size(); ++i)
    if (i < failed || job.touched[i]) kept.push_back(static_cast<Index>(i));
  std::sort(kept.begin(), kept.end(), by_path);
  // In path order everything below a path comes right after it, so the
  // first kept path not before `path` is it or lies in it when any does.
  auto is_kept = [&](std::string_view path) {
    const auto at = std::lower_bound(kept.begin(), kept.end(), path, [&](Index a, auto p) {
      return path_order(directory.path(a), p);
    });
    if (at == kept.end()) return false;
    const std::string_view found = directory.path(*at);
    return found.starts_with(path) && (found.size() == path.size() || found[path.size()] == '/');
  };

  std::vector<Index> written;
  for (std::size_t i = failed + 1; i < directory.size(); ++i)
    if (job.touched[i]) written.push_back(static_cast<Index>(i));
  // Deepest first: what lies in a folder comes after it in path order.
  std::sort(written.rbegin(), written.rend(), by_path);
  for (const Index index : written) {
    std::string_view path = directory.path(index);
    // The entry itself, then its folders up to the first that stays: one
    // that is not empty, and every folder above it, holds something else.
    for (bool leaf = true; !path.empty() && !is_kept(path); leaf = false) {
      const std::string p(path);
      if (leaf && platform::remove_file_at(job.root, p)) {
      } else if (!platform::remove_directory_at(job.root, p) && !leaf) {
        break;
      }
      const auto slash = path.rfind('/');
      path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    }
  }
}

void undo_entries_after(Job& job, std::size_t failed) {
  if (job.directory->size() <= std::numeric_limits<std::uint32_t>::max())
    undo_entries_after<std::uint32_t>(job, failed);
  else
    undo_entries_after<std::size_t>(job, failed);
}

}  // namespace

std::expected<void, std::string> zip_extract(platform::NativeHandle fd,
                                             const std::filesystem::path& target,
                                             const ExtractOptions& options) {
  auto directory = read_zip_directory(fd);
  if (!directory) return std::unexpected(directory.error());
  if (!directory->refusal.empty()) return std::unexpected(std::move(directory->refusal));
  if (directory->entries.empty()) return {};

  // All the entries must fit before the first is written, in bytes and, one
  // per entry, in inodes; a sum that overflows fits nowhere.
  std::uint64_t total_bytes = 0;
  for (const auto& r : directory->entries)
    total_bytes = r.uncompressed_size > std::numeric_limits<std::uint64_t>::max() - total_bytes
                      ? std::numeric_limits<std::uint64_t>::max()
                      : total_bytes + r.uncompressed_size;
  DiskBudget budget(target, options.disk_reserve, options.inode_reserve);
  budget.measure();
  if (!budget.fits_known(total_bytes)) return std::unexpected(budget.shortfall(total_bytes));
  if (auto refused = budget.refuse_inodes(directory->size()); !refused.empty())
    return std::unexpected(std::move(refused));

  auto opened = platform::open_file(target, platform::OpenFor::Directory);
  if (!opened) return std::unexpected(zip_error::io(opened.error().text));
  const Fd root = std::move(*opened);

  Job job;
  job.archive = fd;
  job.root = root.get();
  job.umask = platform::file_creation_mask();
  job.directory = &*directory;
  job.touched = std::make_unique<std::atomic<bool>[]>(directory->size());
  job.budget = std::move(budget);
  const std::size_t count = directory->size();

  unsigned threads = 1;
  if (total_bytes >= options.parallel_from_bytes && count > 1 && order_free(*directory))
    threads =
        std::clamp(std::thread::hardware_concurrency(), 1u, std::max(options.max_threads, 1u));
  {
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back([&] { run_worker(job); });
    run_worker(job);
  }
  const std::size_t failed = job.first_failure;
  if (threads > 1 && failed < count) undo_entries_after(job, failed);

  // Directories that lock their owner out get their mode only now, after
  // everything below them has been written.
  std::sort(job.late_modes.begin(), job.late_modes.end(), [&](const auto& a, const auto& b) {
    return directory->path(a.first) > directory->path(b.first);
  });
  for (const auto& [index, mode] : job.late_modes) {
    if (index > failed) continue;
    const auto comps = components(directory->path(index));
    auto dir = open_dir_beneath(job.root, comps);
    if (!dir) {
      if (failed >= count) return std::unexpected(dir.error());
    } else if (auto set = platform::set_permissions(dir->get(), mode); !set) {
      if (failed >= count) return std::unexpected(os_error(set.error()));
    }
  }
  if (failed < count) return std::unexpected(std::move(job.failure));
  return {};
}

}  // namespace talvor::install
