#include "platform/own_process.win32.h"

#include <string>
#include <utility>

namespace talvor::platform {

std::filesystem::path own_program_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);
  }
}

UniqueHandle inheritable_standard_handle(DWORD which) {
  const HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return UniqueHandle();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return UniqueHandle();
  }
  return UniqueHandle(copy);
}

InheritedHandles::~InheritedHandles() {
  if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
}

bool InheritedHandles::set(std::vector<HANDLE> handles) {
  if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  list_ = nullptr;
  handles_ = std::move(handles);
  if (handles_.empty()) return true;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  storage_ = std::make_unique<char[]>(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
  list_ = list;
  return ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
}

}  // namespace talvor::platform
