// The parts of the file calls that are the same on every system, built on
// each backend's read_some.

#include "platform/file_io.h"
#include "platform/file_io_backend.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

namespace talvor::platform {

namespace {

std::atomic<faults::WriteCall> g_write_call{nullptr};

// The temporary file of a replace, removed again unless told otherwise.
struct Temporary {
  std::filesystem::path path;
  UniqueFd file;
  bool remove = false;
  ~Temporary() {
    file.reset();
    if (remove) backend::remove_quietly(path);
  }
};

// Some files read hold secrets: their bytes are cleared before the memory
// goes back.
void wipe_bytes(std::string& bytes) {
  volatile char* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace

// The path in UTF-8 on every system (a Windows path's native form is UTF-16).
std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string OsError::message() const {
  std::string out = "cannot " + operation;
  if (!path.empty()) out += " " + utf8_of(path);
  return out + ": " + text;
}

FileResult<std::string> read_all(NativeHandle file) {
  // Read straight into the result, so no other buffer ever holds the bytes
  // (some files hold secrets).
  std::string content;
  std::size_t used = 0;
  for (;;) {
    if (content.size() - used < 4096)
      content.resize(std::max<std::size_t>(content.size() * 2, 4096));
    auto got = read_some(file, content.data() + used, content.size() - used);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    used += *got;
  }
  content.resize(used);
  return content;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  auto opened = open_file(path, OpenFor::ReadWithoutWaiting);
  if (!opened) return std::nullopt;
  const NativeHandle file = opened->get();
  const auto regular = is_regular_file(file);
  if (!regular || !*regular) return std::nullopt;
  const auto size = file_size(file);
  if (!size || *size > limit) return std::nullopt;
  // One byte more than the size, so a file that grew meanwhile shows; never
  // more than one past the limit.
  std::string content(static_cast<std::size_t>(*size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (content.size() > limit) break;
      content.resize(std::min(limit + 1, content.size() * 2));
    }
    auto got = read_some(file, content.data() + used, content.size() - used);
    if (!got) {
      wipe_bytes(content);
      return std::nullopt;
    }
    if (*got == 0) break;
    used += *got;
  }
  if (used > limit) {
    wipe_bytes(content);
    return std::nullopt;
  }
  content.resize(used);
  return content;
}

FileResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                              const ReplaceOptions& options) {
  Temporary temp;
  if (options.temporary) {
    // Removed rather than truncated: the name may be a link or a second
    // name of a file elsewhere, which a truncation would write through.
    if (auto removed = backend::remove_name(*options.temporary); !removed)
      return std::unexpected(std::move(removed.error()));
    auto opened = open_file(*options.temporary, OpenFor::CreateNew, 0666);
    if (!opened) return std::unexpected(std::move(opened.error()));
    temp.path = *options.temporary;
    temp.file = std::move(*opened);
  } else {
    auto created = backend::create_unique_beside(target, temp.path);
    if (!created) return std::unexpected(std::move(created.error()));
    temp.file = std::move(*created);
    temp.remove = true;
  }
  if (auto written = write_all(temp.file.get(), bytes); !written) {
    written.error().path = temp.path;
    return written;
  }
  // On stable storage before the rename makes it the target: otherwise a
  // power cut could leave the target renamed but empty.
  if (auto synced = sync_file(temp.file.get()); !synced) {
    synced.error().path = temp.path;
    return synced;
  }
  if (auto closed = close_file(temp.file); !closed) {
    closed.error().path = temp.path;
    return closed;
  }
  if (auto renamed = backend::rename_replacing(temp.path, target); !renamed) return renamed;
  temp.remove = false;
  // The rename itself, so the switch survives a power cut too.
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  return sync_directory(dir);
}

namespace faults {

void set_write_call(WriteCall call) {
  g_write_call.store(call, std::memory_order_relaxed);
}

}  // namespace faults

faults::WriteCall backend::write_call() noexcept {
  return g_write_call.load(std::memory_order_relaxed);
}

}  // namespace talvor::platform
