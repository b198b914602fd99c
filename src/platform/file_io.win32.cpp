#include "platform/file_io.h"
#include "platform/file_io_backend.h"
#include "platform/test_hooks.win32.h"
#include "platform/wide.win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace talvor::platform {

namespace {

std::unexpected<OsError> failed_with(DWORD code, const char* operation,
                                     const std::filesystem::path& path) {
  return std::unexpected(OsError{operation, path, static_cast<int>(code), os_text(code)});
}

// The error the last call left behind, read before anything else can change it.
std::unexpected<OsError> failed(const char* operation, const std::filesystem::path& path = {}) {
  const DWORD code = ::GetLastError();
  return failed_with(code, operation, path);
}

struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// A security descriptor whose access list is protected from the parent's and
// grants the current user and the system full control, nobody else anything.
std::expected<std::unique_ptr<void, LocalFreer>, DWORD> private_descriptor() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return std::unexpected(::GetLastError());
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<unsigned char[]>(size);
  const bool got = ::GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
  const DWORD error = ::GetLastError();
  ::CloseHandle(token);
  if (!got) return std::unexpected(error);
  wchar_t* sid_text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid_text))
    return std::unexpected(::GetLastError());
  const std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + std::wstring(sid_text) + L")";
  ::LocalFree(sid_text);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return std::unexpected(::GetLastError());
  }
  return std::unique_ptr<void, LocalFreer>(descriptor);
}

// The temporary file's path and handle; a file of a unique name is removed
// again unless it was renamed into place.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::mutex g_rename_hooks_mutex;
test_hooks::RenameHooks g_rename_hooks;

test_hooks::RenameHooks rename_hooks() {
  const std::lock_guard<std::mutex> held(g_rename_hooks_mutex);
  return g_rename_hooks;
}

// Renames `from` onto `to` through a handle of `from`, replacing what is
// there. With FileRenameInfoEx and POSIX semantics the target may be open in
// another process (with delete sharing, as the launcher's own readers open
// it): its name moves to the new file at once, and the old one lives on,
// nameless, until its last handle closes. Returns the error, 0 when done.
DWORD rename_through_handle(const std::filesystem::path& from, const std::filesystem::path& to,
                            FILE_INFO_BY_HANDLE_CLASS info_class) {
  const std::wstring name = to.wstring();
  const std::size_t name_bytes = name.size() * sizeof(wchar_t);
  if (name_bytes > MAXDWORD / 2) return ERROR_FILENAME_EXCED_RANGE;
  const std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t);
  // 8-byte storage, as the structure's handle member needs.
  auto storage = std::make_unique<std::uint64_t[]>((size + 7) / 8);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.get());
  if (info_class == test_hooks::kFileRenameInfoEx) {
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  } else {
    info->ReplaceIfExists = TRUE;
  }
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, name.c_str(), name_bytes + sizeof(wchar_t));

  const HANDLE file = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
  const bool renamed =
      ::SetFileInformationByHandle(file, info_class, info, static_cast<DWORD>(size));
  const DWORD error = renamed ? 0 : ::GetLastError();
  ::CloseHandle(file);
  return error;
}

// Errors by which a system or file system says it has no such rename.
bool unsupported(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

namespace test_hooks {

void set_rename_hooks(const RenameHooks& hooks) {
  const std::lock_guard<std::mutex> held(g_rename_hooks_mutex);
  g_rename_hooks = hooks;
}

}  // namespace test_hooks

std::string os_text(int code) {
  return windows_error_text(static_cast<DWORD>(code));
}

void close_handle(NativeHandle handle) noexcept {
  ::CloseHandle(handle);
}

// Handles are never inherited unless a process start lists them, which
// matches close-on-exec. New files get the folder's inherited access list;
// `permissions` has no counterpart.
FileResult<UniqueFd> open_file(const std::filesystem::path& path, OpenFor how, unsigned) {
  DWORD access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  switch (how) {
    case OpenFor::Read:
    case OpenFor::ReadWithoutWaiting:
      break;
    case OpenFor::Directory:
      flags = FILE_FLAG_BACKUP_SEMANTICS;
      break;
    case OpenFor::Replace:
      access = GENERIC_WRITE;
      disposition = CREATE_ALWAYS;
      break;
    case OpenFor::Append:
      access = FILE_APPEND_DATA | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      break;
    case OpenFor::Lock:
      access = GENERIC_READ | GENERIC_WRITE;
      disposition = OPEN_ALWAYS;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
    case OpenFor::CreateNew:
      // CREATE_NEW fails on any existing name, a link included, and the
      // reparse point is never followed.
      access = GENERIC_WRITE;
      disposition = CREATE_NEW;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
  }
  const HANDLE file =
      ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failed("open", path);
  return UniqueFd(file);
}

FileResult<std::size_t> read_some(NativeHandle file, void* buffer, std::size_t size) {
  DWORD got = 0;
  const DWORD asked = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
  if (!::ReadFile(file, buffer, asked, &got, nullptr)) {
    if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;  // the writer closed a pipe
    return failed("read");
  }
  return got;
}

FileResult<std::size_t> pread_all(NativeHandle file, void* buffer, std::size_t size,
                                  std::uint64_t offset) {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    OVERLAPPED at{};
    const std::uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const std::size_t left = size - done;
    DWORD got = 0;
    if (!::ReadFile(file, bytes + done, left > MAXDWORD ? MAXDWORD : static_cast<DWORD>(left), &got,
                    &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return failed("read");
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

FileResult<void> write_all(NativeHandle file, std::string_view bytes) {
  const faults::WriteCall stand_in = backend::write_call();
  while (!bytes.empty()) {
    const DWORD piece = bytes.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(bytes.size());
    long written = 0;
    if (stand_in) {
      written = stand_in(file, bytes.data(), piece);
      if (written < 0) {
        if (errno == EINTR) continue;
        const int code = errno;
        return std::unexpected(OsError{"write", {}, code, std::strerror(code)});
      }
    } else {
      DWORD done = 0;
      if (!::WriteFile(file, bytes.data(), piece, &done, nullptr)) return failed("write");
      written = static_cast<long>(done);
    }
    if (written == 0) return std::unexpected(OsError{"write", {}, 0, "write zero"});
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

FileResult<bool> lock_exclusive(NativeHandle file, bool wait) {
  OVERLAPPED whole{};
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (::LockFileEx(file, flags, 0, MAXDWORD, MAXDWORD, &whole)) return true;
  if (!wait && ::GetLastError() == ERROR_LOCK_VIOLATION) return false;
  return failed("lock");
}

FileResult<std::uint64_t> file_size(NativeHandle file) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) return failed("stat");
  return static_cast<std::uint64_t>(size.QuadPart);
}

// A file on a disk that is not a folder: pipes, consoles and devices are of
// another type.
FileResult<bool> is_regular_file(NativeHandle file) {
  const DWORD type = ::GetFileType(file);
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return failed("stat");
  if (type != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return failed("stat");
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

FileResult<void> close_file(UniqueFd& file) {
  if (!::CloseHandle(file.release())) return failed("close");
  return {};
}

// Windows takes the hint only when a file is opened; reads here are large
// and in order, which its read-ahead already follows.
void advise_sequential(NativeHandle) {}

FileResult<void> sync_file(NativeHandle file) {
  if (!::FlushFileBuffers(file)) return failed("sync");
  return {};
}

// Windows offers an ordinary user no flush of a folder's entries; every
// rename made here is written through (MOVEFILE_WRITE_THROUGH) and on disk
// when it returns.
FileResult<void> sync_directory(const std::filesystem::path&) {
  return {};
}

// Flushing a whole volume needs administrator rights, so every file of the
// tree is flushed by itself.
FileResult<void> sync_file_system(const std::filesystem::path& path) {
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || ec) continue;
    const HANDLE file = ::CreateFileW(it->path().c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return failed("open", it->path());
    const bool flushed = ::FlushFileBuffers(file);
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    if (!flushed) return failed_with(error, "sync", it->path());
  }
  if (ec) return std::unexpected(OsError{"sync", path, ec.value(), ec.message()});
  return {};
}

namespace backend {

// A fresh name beside the target, readable by the user alone from its
// creation.
FileResult<UniqueFd> create_unique_beside(const std::filesystem::path& target,
                                          std::filesystem::path& name) {
  auto descriptor = private_descriptor();
  if (!descriptor) return failed_with(descriptor.error(), "create", target);
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path candidate = target;
    candidate += L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                 std::to_wstring(counter++) + L".tmp";
    const HANDLE file = ::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      name = std::move(candidate);
      return UniqueFd(file);
    }
    if (::GetLastError() != ERROR_FILE_EXISTS || attempt > 100) return failed("create", target);
  }
}

// MoveFileExW cannot replace a file that another process holds open, even
// with delete sharing: it answers access denied. The rename through a handle
// with POSIX semantics can. A system or file system without that rename
// refuses it as a request it does not know; the player then reads the first
// refusal, which names the cause, and otherwise the second's.
FileResult<void> rename_replacing(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  const test_hooks::RenameHooks hooks = rename_hooks();
  DWORD error = hooks.refuse_move;
  if (error == 0) {
    if (::MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    error = ::GetLastError();
  }
  if (error == ERROR_ACCESS_DENIED) {
    const DWORD fallback = rename_through_handle(from, to, hooks.handle_rename_class);
    if (hooks.handle_rename_tried != nullptr)
      hooks.handle_rename_tried(hooks.handle_rename_class, fallback);
    if (fallback == 0) return {};
    if (!unsupported(fallback)) error = fallback;
  }
  return failed_with(error, "rename", to);
}

// A link to a folder (a directory symbolic link or a junction) is removed
// as a folder entry; its target is never touched.
FileResult<void> remove_name(const std::filesystem::path& path) {
  if (::DeleteFileW(path.c_str())) return {};
  DWORD error = ::GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (::RemoveDirectoryW(path.c_str())) return {};
    error = ::GetLastError();
  }
  return failed_with(error, "remove", path);
}

void remove_quietly(const std::filesystem::path& path) noexcept {
  ::DeleteFileW(path.c_str());
}

}  // namespace backend

FileResult<void> create_private_directory(const std::filesystem::path& dir) {
  auto descriptor = private_descriptor();
  if (!descriptor) return failed_with(descriptor.error(), "create", dir);
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
  if (::CreateDirectoryW(dir.c_str(), &security)) return {};
  if (::GetLastError() != ERROR_ALREADY_EXISTS) return failed("create", dir);
  const DWORD attributes = ::GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return failed("stat", dir);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return failed_with(ERROR_ALREADY_EXISTS, "create", dir);
  return {};
}

FileResult<void> make_directory_private(const std::filesystem::path& dir) {
  auto descriptor = private_descriptor();
  if (!descriptor) return failed_with(descriptor.error(), "chmod", dir);
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor->get(), &present, &acl, &defaulted))
    return failed("chmod", dir);
  std::wstring name = dir.wstring();
  const DWORD result = ::SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, acl, nullptr);
  if (result != ERROR_SUCCESS) return failed_with(result, "chmod", dir);
  return {};
}

}  // namespace talvor::platform
