// Unpacking reads the archive with libarchive's seekable ZIP reader, which
// walks the central directory, and writes with archive_write_disk. Our own
// scan of the central directory runs first: it refuses bad names, encrypted
// entries and unsupported methods (reporting the method number, which
// libarchive does not expose) before anything is written, and it supplies the
// name each entry is written under, so what was checked is what is written.
//
// archive_write_disk resolves relative names against the process's working
// directory, which a multi-threaded program cannot change safely, so entries
// are given absolute names below the target directory. That rules out
// ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS, and ARCHIVE_EXTRACT_SECURE_SYMLINKS
// would refuse a data directory that has a symbolic link among its ancestors
// (a home directory under /var/home, say). What those flags guard against is
// covered here instead: every name is checked as a relative path before the
// target directory is put in front of it, and a link is only created when it
// cannot lead outside, so nothing written through one can land outside.
#include "install/zip_extract.h"

#include "install/zip_directory.h"
#include "install/zip_names.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

namespace talvor::install {
namespace {

// Reads for libarchive from a shared descriptor with pread, so that several
// readers can work on one open file. Reads start small after each seek (the
// reader jumps from one local header to the next) and grow while it streams.
struct FileSource {
  static constexpr std::size_t kMinChunk = 16 * 1024;
  static constexpr std::size_t kMaxChunk = 1024 * 1024;

  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::size_t chunk = kMinChunk;
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kMaxChunk);

  static la_ssize_t read(struct archive* a, void* self, const void** out) {
    auto* s = static_cast<FileSource*>(self);
    *out = s->buffer.get();
    if (s->offset >= s->size) return 0;
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(s->chunk, s->size - s->offset));
    for (;;) {
      const ssize_t n = ::pread(s->fd, s->buffer.get(), want, static_cast<off_t>(s->offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        archive_set_error(a, errno, "%s", std::strerror(errno));
        return -1;
      }
      s->offset += static_cast<std::uint64_t>(n);
      s->chunk = std::min(s->chunk * 2, kMaxChunk);
      return n;
    }
  }

  static la_int64_t seek(struct archive*, void* self, la_int64_t offset, int whence) {
    auto* s = static_cast<FileSource*>(self);
    la_int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<la_int64_t>(s->offset);
    if (whence == SEEK_END) base = static_cast<la_int64_t>(s->size);
    const la_int64_t to = base + offset;
    if (to < 0) return ARCHIVE_FATAL;
    s->offset = static_cast<std::uint64_t>(to);
    s->chunk = kMinChunk;
    return to;
  }

  static la_int64_t skip(struct archive*, void* self, la_int64_t request) {
    auto* s = static_cast<FileSource*>(self);
    if (request <= 0 || s->offset >= s->size) return 0;
    const auto step =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(request), s->size - s->offset);
    s->offset += step;
    s->chunk = kMinChunk;
    return static_cast<la_int64_t>(step);
  }
};

// libarchive marks format problems with EILSEQ (its "file format" code),
// misuse with EINVAL and everything else it detects with -1; any other errno
// is the operating system's.
std::string archive_failure(struct archive* a) {
  const int e = archive_errno(a);
  if (e > 0 && e != EILSEQ && e != EINVAL) return zip_error::io(std::strerror(e));
  const char* text = archive_error_string(a);
  return zip_error::invalid(text ? text : "unknown error");
}

struct ReaderDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<struct archive, ReaderDeleter>;
using Writer = std::unique_ptr<struct archive, WriterDeleter>;

std::expected<Reader, std::string> open_reader(FileSource& source) {
  Reader r(archive_read_new());
  if (!r) return std::unexpected(zip_error::io(std::strerror(ENOMEM)));
  archive_read_support_format_zip_seekable(r.get());
  archive_read_set_read_callback(r.get(), &FileSource::read);
  archive_read_set_seek_callback(r.get(), &FileSource::seek);
  archive_read_set_skip_callback(r.get(), &FileSource::skip);
  archive_read_set_callback_data(r.get(), &source);
  if (archive_read_open1(r.get()) != ARCHIVE_OK) return std::unexpected(archive_failure(r.get()));
  return r;
}

// Created one after another on the calling thread: archive_write_disk_new
// reads the process umask by briefly setting it.
std::expected<Writer, std::string> open_writer() {
  Writer w(archive_write_disk_new());
  if (!w) return std::unexpected(zip_error::io(std::strerror(ENOMEM)));
  archive_write_disk_set_options(w.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  return w;
}

// What every thread shares: the entries in the order the reader visits them
// (by local header offset), who takes which, and the first failure.
struct Job {
  std::string target;              // absolute, no trailing slash
  std::vector<std::string> paths;  // checked relative path per entry, reader order
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::optional<std::pair<std::size_t, std::string>> failure;

  void fail(std::size_t index, std::string text) {
    std::lock_guard lock(mutex);
    if (!failure || index < failure->first) failure.emplace(index, std::move(text));
    stop = true;
  }
};

bool method_is_supported(struct archive* reader) {
  // The reader names the method of the entry it has just read in its format
  // name, "ZIP 2.0 (deflation)" for example.
  const char* name = archive_format_name(reader);
  if (!name) return false;
  const std::string_view n(name);
  return n.ends_with("(uncompressed)") || n.ends_with("(deflation)");
}

// One entry, its header just read. Returns the failure text, empty on success.
std::string extract_entry(Job& job, std::size_t index, struct archive* reader,
                          struct archive_entry* entry, struct archive* writer) {
  // The central directory was checked already; these catch local headers
  // that tell a different story.
  if (archive_entry_is_encrypted(entry))
    return zip_error::unsupported(zip_error::kPasswordRequired);
  if (!method_is_supported(reader))
    return zip_error::invalid("Local file header does not match the central directory");

  const std::string& path = job.paths[index];
  auto type = archive_entry_filetype(entry);
  if (path.empty()) {
    if (type == AE_IFDIR) return {};  // the version directory itself
    return zip_error::invalid(zip_error::kInvalidFilePath);
  }
  if (type == AE_IFLNK) {
    const char* link_target = archive_entry_symlink(entry);
    if (!link_target || !is_contained_link_target(path, link_target))
      return zip_error::invalid("Symbolic link leads outside the target directory");
  } else if (type != AE_IFDIR) {
    type = AE_IFREG;
  }

  const std::string full = job.target + "/" + path;
  // Longer names make archive_write_disk change the working directory.
  if (full.size() >= PATH_MAX) return zip_error::io(std::strerror(ENAMETOOLONG));
  archive_entry_copy_pathname(entry, full.c_str());
  archive_entry_set_filetype(entry, type);
  archive_entry_set_hardlink(entry, nullptr);
  // Keep the permission bits (an executable stays executable), never
  // set-user-ID, set-group-ID or sticky.
  archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

  if (archive_write_header(writer, entry) < ARCHIVE_WARN) return archive_failure(writer);
  if (type == AE_IFREG) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      if (job.stop) return {};
      const int status = archive_read_data_block(reader, &block, &size, &offset);
      if (status == ARCHIVE_EOF) break;
      if (status != ARCHIVE_OK) return archive_failure(reader);
      // A failed write(2) comes back as a mere warning.
      if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK)
        return archive_failure(writer);
    }
  }
  if (archive_write_finish_entry(writer) < ARCHIVE_WARN) return archive_failure(writer);
  return {};
}

// Visits the entries in reader order and extracts those it claims.
void run_worker(Job& job, int fd, std::uint64_t file_size, struct archive* writer) {
  FileSource source;
  source.fd = fd;
  source.size = file_size;
  auto reader = open_reader(source);
  if (!reader) {
    job.fail(0, reader.error());
    return;
  }
  struct archive_entry* entry = nullptr;
  std::size_t read_count = 0;  // headers read so far
  for (;;) {
    const std::size_t index = job.next.fetch_add(1);
    if (index >= job.paths.size() || job.stop) return;
    while (read_count <= index) {
      const int status = archive_read_next_header(reader->get(), &entry);
      if (status == ARCHIVE_EOF) {
        job.fail(read_count, zip_error::invalid("Fewer entries than the central directory lists"));
        return;
      }
      if (status < ARCHIVE_WARN) {
        job.fail(read_count, archive_failure(reader->get()));
        return;
      }
      ++read_count;
    }
    std::string failure = extract_entry(job, index, reader->get(), entry, writer);
    if (!failure.empty()) {
      job.fail(index, std::move(failure));
      return;
    }
  }
}

// Entries of one archive can be written in any order, by any thread, when no
// two of them touch the same path and none is a link.
bool order_free(const std::vector<ZipEntryRecord>& records, const std::vector<std::string>& paths) {
  std::unordered_set<std::string_view> seen;
  std::unordered_set<std::string_view> files;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].is_symlink()) return false;
    if (!seen.insert(paths[i]).second) return false;
    if (!records[i].is_directory()) files.insert(paths[i]);
  }
  for (const auto& path : paths) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      if (files.contains(std::string_view(path).substr(0, slash))) return false;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> extract_zip(int fd, const std::filesystem::path& target,
                                             const ExtractOptions& options) {
  auto records = read_zip_directory(fd);
  if (!records) return std::unexpected(records.error());
  if (auto refused = first_refused_entry(*records); !refused.empty())
    return std::unexpected(std::move(refused));
  if (records->empty()) return {};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(zip_error::io(std::strerror(errno)));

  // The reader visits entries by local header offset.
  std::vector<std::size_t> order(records->size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return (*records)[a].local_header_offset < (*records)[b].local_header_offset;
  });
  std::vector<ZipEntryRecord> sorted;
  sorted.reserve(order.size());
  Job job;
  job.target = std::filesystem::absolute(target).lexically_normal().string();
  while (job.target.size() > 1 && job.target.back() == '/') job.target.pop_back();
  job.paths.reserve(order.size());
  std::uint64_t total_bytes = 0;
  for (std::size_t i : order) {
    sorted.push_back((*records)[i]);
    job.paths.push_back(*contained_entry_path((*records)[i].name));
    total_bytes += (*records)[i].uncompressed_size;
  }

  unsigned threads = 1;
  if (total_bytes >= options.parallel_from_bytes && sorted.size() > 1 &&
      order_free(sorted, job.paths))
    threads =
        std::clamp(std::thread::hardware_concurrency(), 1u, std::max(options.max_threads, 1u));

  std::vector<Writer> writers;
  for (unsigned i = 0; i < threads; ++i) {
    auto writer = open_writer();
    if (!writer) return std::unexpected(writer.error());
    writers.push_back(std::move(*writer));
  }
  {
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < threads; ++i)
      helpers.emplace_back([&, i] {
        run_worker(job, fd, static_cast<std::uint64_t>(st.st_size), writers[i].get());
      });
    run_worker(job, fd, static_cast<std::uint64_t>(st.st_size), writers[0].get());
  }
  // Closing applies the deferred directory permissions; only now, after every
  // thread has finished writing into those directories.
  for (auto& writer : writers) {
    if (archive_write_close(writer.get()) < ARCHIVE_WARN && !job.failure)
      job.fail(job.paths.size(), archive_failure(writer.get()));
  }
  if (job.failure) return std::unexpected(std::move(job.failure->second));
  return {};
}

}  // namespace talvor::install
