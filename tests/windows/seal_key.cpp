// Stores and reads an invite key file the way another program would, with
// nothing of the launcher's code:
//   talvor_seal_key seal FILE KEY          FILE holds what CryptProtectData
//                                          gives for this user, nothing else
//   talvor_seal_key seal-earlier FILE KEY  an earlier launcher's form: 0xFF 'T'
//                                          'D' 0x01, then a blob sealed with
//                                          its entropy string
//   talvor_seal_key open FILE              writes the key CryptUnprotectData
//                                          finds in FILE, without entropy, to
//                                          standard output; status 1 when the
//                                          system refuses it

#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>

#include <string>
#include <string_view>

namespace {

std::string utf8(std::wstring_view text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size : 0, '\0');
  if (size > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                          nullptr, nullptr);
  return out;
}

DATA_BLOB blob_of(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

bool write_file(const wchar_t* path, std::string_view bytes) {
  const HANDLE file =
      ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      written == bytes.size();
  return ::CloseHandle(file) && ok;
}

bool read_file(const wchar_t* path, std::string& bytes) {
  const HANDLE file = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    bytes.append(buffer, got);
  ::CloseHandle(file);
  return true;
}

int seal(const wchar_t* path, std::string_view key, std::string_view prefix,
         std::string_view entropy) {
  DATA_BLOB in = blob_of(key);
  DATA_BLOB extra = blob_of(entropy);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return 2;
  }
  std::string stored(prefix);
  stored.append(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return write_file(path, stored) ? 0 : 2;
}

int open(const wchar_t* path) {
  std::string stored;
  if (!read_file(path, stored)) return 2;
  DATA_BLOB in = blob_of(stored);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
    return 1;
  }
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), out.pbData, out.cbData, &written, nullptr);
  ::LocalFree(out.pbData);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring_view mode = argc > 1 ? argv[1] : L"";
  if (mode == L"seal" && argc == 4) return seal(argv[2], utf8(argv[3]), {}, {});
  if (mode == L"seal-earlier" && argc == 4)
    return seal(argv[2], utf8(argv[3]), std::string_view("\xffTD\x01", 4),
                "talvor-launcher invite key");
  if (mode == L"open" && argc == 3) return open(argv[2]);
  return 3;
}
