// Directory-relative calls through the native file API: NtCreateFile with a
// root directory handle looks the name up in that directory alone, as openat
// does, and FILE_OPEN_REPARSE_POINT keeps it from following a link or
// junction in the last component. The names never go through the Win32 path
// rules either, so "CON" or "aux.txt" is an ordinary file name here.
#include "platform/dir_fd.h"
#include "platform/wide.win32.h"

#include <winternl.h>

#include <algorithm>
#include <utility>

namespace talvor::platform {
namespace {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::unexpected<OsError> failed_with(DWORD code, const char* operation,
                                     const std::string& name = {}) {
  return std::unexpected(OsError{operation, name, static_cast<int>(code), os_text(code)});
}

struct Opened {
  HANDLE handle = nullptr;
  DWORD error = ERROR_SUCCESS;
};

// NtCreateFile on `name` in `dir`. Names compare without case, as Windows
// paths do.
Opened open_relative(HANDLE dir, const std::string& name, ACCESS_MASK access, ULONG disposition,
                     ULONG options) {
  auto wide = widen(name);
  if (!wide || wide->empty() || wide->size() > 32767) return {nullptr, ERROR_INVALID_NAME};
  // A name of several components ("a/b", as when unpacking removes what it
  // wrote) is looked up through them as openat does; the native API
  // separates them with backslashes only.
  std::replace(wide->begin(), wide->end(), L'/', L'\\');
  UNICODE_STRING unicode_name;
  unicode_name.Buffer = const_cast<wchar_t*>(wide->c_str());
  unicode_name.Length = static_cast<USHORT>(wide->size() * sizeof(wchar_t));
  unicode_name.MaximumLength = unicode_name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &unicode_name, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK status_block{};
  HANDLE handle = nullptr;
  const NTSTATUS status = ::NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &status_block,
                                         nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll, disposition,
                                         options | FILE_SYNCHRONOUS_IO_NONALERT |
                                             FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT,
                                         nullptr, 0);
  if (status < 0) return {nullptr, ::RtlNtStatusToDosError(status)};
  return {handle, ERROR_SUCCESS};
}

std::expected<bool, DWORD> is_reparse_point(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info))
    return std::unexpected(::GetLastError());
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

FileResult<void> remove_at(HANDLE dir, const std::string& name, ULONG kind) {
  const Opened opened = open_relative(dir, name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, kind);
  if (!opened.handle) return failed_with(opened.error, "remove", name);
  const UniqueFd file(opened.handle);
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition,
                                    sizeof disposition)) {
    return failed_with(::GetLastError(), "remove", name);
  }
  return {};
}

}  // namespace

FileResult<UniqueFd> duplicate(NativeHandle dir) {
  HANDLE copy = nullptr;
  const HANDLE self = ::GetCurrentProcess();
  if (!::DuplicateHandle(self, dir, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return failed_with(::GetLastError(), "duplicate");
  return UniqueFd(copy);
}

FileResult<UniqueFd> open_directory_at(NativeHandle dir, const std::string& name) {
  const Opened opened =
      open_relative(dir, name, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                    FILE_OPEN, FILE_DIRECTORY_FILE);
  if (!opened.handle) return failed_with(opened.error, "open", name);
  UniqueFd handle(opened.handle);
  // The reparse point itself was opened: a link or junction is refused, as
  // O_NOFOLLOW refuses a symbolic link.
  const auto reparse = is_reparse_point(handle.get());
  if (!reparse) return failed_with(reparse.error(), "open", name);
  if (*reparse) return failed_with(ERROR_CANT_RESOLVE_FILENAME, "open", name);
  return handle;
}

FileResult<void> make_directory_at(NativeHandle dir, const std::string& name, unsigned) {
  const Opened opened =
      open_relative(dir, name, FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE);
  if (!opened.handle) return failed_with(opened.error, "create", name);
  ::CloseHandle(opened.handle);
  return {};
}

FileResult<bool> is_symlink_at(NativeHandle dir, const std::string& name) {
  const Opened opened = open_relative(dir, name, FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
  if (!opened.handle) return failed_with(opened.error, "stat", name);
  const UniqueFd handle(opened.handle);
  const auto reparse = is_reparse_point(handle.get());
  if (!reparse) return failed_with(reparse.error(), "stat", name);
  return *reparse;
}

FileResult<void> remove_file_at(NativeHandle dir, const std::string& name) {
  return remove_at(dir, name, FILE_NON_DIRECTORY_FILE);
}

FileResult<void> remove_directory_at(NativeHandle dir, const std::string& name) {
  return remove_at(dir, name, FILE_DIRECTORY_FILE);
}

// Creating a link needs a privilege most Windows accounts lack; unpacking
// writes a link entry as a file instead (kSymbolicLinks).
FileResult<void> make_symlink_at(const std::string&, NativeHandle, const std::string& name) {
  return failed_with(ERROR_NOT_SUPPORTED, "link", name);
}

// New files inherit the folder's access list; `permissions` has no
// counterpart here.
FileResult<UniqueFd> create_file_at(NativeHandle dir, const std::string& name, unsigned) {
  const Opened opened =
      open_relative(dir, name, GENERIC_WRITE, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
  if (!opened.handle) return failed_with(opened.error, "create", name);
  return UniqueFd(opened.handle);
}

FileResult<void> set_permissions(NativeHandle, unsigned) {
  return {};
}

// Access lists, not mode bits, govern here.
FileResult<void> set_directory_permissions_at(NativeHandle, const std::string&, unsigned) {
  return {};
}

bool is_access_denied(const OsError& error) {
  return error.code == ERROR_ACCESS_DENIED;
}

FileResult<std::vector<DirectoryEntry>> list_directory(NativeHandle dir) {
  std::vector<DirectoryEntry> entries;
  // DWORD-aligned, as the records in it are.
  std::vector<DWORD> buffer(16 * 1024);
  FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(dir, kind, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(DWORD)))) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_NO_MORE_FILES) break;
      return failed_with(error, "read");
    }
    kind = FileFullDirectoryInfo;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (;;) {
      const auto* info = reinterpret_cast<const FILE_FULL_DIR_INFO*>(bytes);
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        // A junction or link is removed as itself, never walked into.
        const bool is_directory = (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                  (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
        entries.push_back({narrow(name), is_directory});
      }
      if (info->NextEntryOffset == 0) break;
      bytes += info->NextEntryOffset;
    }
  }
  return entries;
}

unsigned file_creation_mask() {
  return 0;
}

bool is_missing(const OsError& error) {
  return error.code == ERROR_FILE_NOT_FOUND || error.code == ERROR_PATH_NOT_FOUND;
}

bool already_exists(const OsError& error) {
  return error.code == ERROR_FILE_EXISTS || error.code == ERROR_ALREADY_EXISTS;
}

}  // namespace talvor::platform
