/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into UTF-8 messages. Each
 * conversion asks the system for the length first, then fills a string of that size. A failed
 * widen gives no value, but a failed narrow gives an empty string, which error_text replaces with
 * the bare error number.
 */
#include "platform/wide.win32.h"

#include <array>
#include <climits>

namespace talvor::platform {

std::optional<std::wstring> widen(std::string_view utf8) {
  // The system call fails on a length of 0, so empty input would otherwise come back as none.
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > INT_MAX) return std::nullopt;
  const int size = static_cast<int>(utf8.size());
  const int needed =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (needed <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(),
                            needed) != needed) {
    return std::nullopt;
  }
  return wide;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return std::string();
  const int size = static_cast<int>(wide.size());
  const int needed =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::string();
  std::string utf8(static_cast<std::size_t>(needed), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), needed, nullptr, nullptr);
  return utf8;
}

namespace {

std::string error_text(DWORD error, const std::wstring* subject) {
  // Up to nine inserts, every one the subject; without one, the inserts
  // stay as the system wrote them.
  const std::array<DWORD_PTR, 9> inserts = [&] {
    std::array<DWORD_PTR, 9> all{};
    if (subject != nullptr) all.fill(reinterpret_cast<DWORD_PTR>(subject->c_str()));
    return all;
  }();
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM;
  flags |= subject != nullptr ? FORMAT_MESSAGE_ARGUMENT_ARRAY : FORMAT_MESSAGE_IGNORE_INSERTS;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system stores the address of its own buffer here,
  // hence the cast below and the LocalFree.
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      flags, nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0,
      subject != nullptr ? reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(inserts.data()))
                         : nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    std::wstring_view view(buffer, length);
    // Full stops and spaces go as well as the line break: "Access is denied.\r\n" becomes "Access
    // is denied".
    while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' ' ||
                             view.back() == L'.')) {
      view.remove_suffix(1);
    }
    text = narrow(view);
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  if (text.empty()) text = "Windows error " + std::to_string(error);
  return text;
}

}  // namespace

std::string windows_error_text(DWORD error) {
  return error_text(error, nullptr);
}

std::string windows_error_text(DWORD error, std::wstring_view subject) {
  // A view need not end in a null, but the inserts are read as null-terminated strings; this copy
  // outlives the call.
  const std::wstring owned(subject);
  return error_text(error, &owned);
}

}  // namespace talvor::platform
