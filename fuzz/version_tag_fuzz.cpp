// Checks the ordering of version tags for the laws a total order keeps, and
// that a refused tag's message quotes it as one readable line of UTF-8.
#include "gate/version_tag.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool valid_utf8_without_controls(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using talvor::gate::check_version_tag;
  using talvor::gate::is_newer;
  FuzzedDataProvider input(data, size);
  const std::string a = input.ConsumeRandomLengthString(64);
  const std::string b = input.ConsumeRandomLengthString(64);
  const std::string c = input.ConsumeRemainingBytesAsString();

  require(!is_newer(a, a));
  require(!(is_newer(a, b) && is_newer(b, a)));
  if (is_newer(a, b) && is_newer(b, c)) require(is_newer(a, c));
  // Leading v's do not count; one more component makes a tag newer.
  require(!is_newer("v" + a, a) && !is_newer(a, "v" + a));
  require(is_newer(a + ".0", a));

  for (const std::string* tag : {&a, &b, &c}) {
    const auto checked = check_version_tag(*tag);
    if (checked) continue;
    const std::string text = checked.error().text();
    constexpr std::string_view kHead = "version tag \"";
    constexpr std::string_view kTail = "\" is not a valid version (expected v?[0-9][0-9.]*)";
    require(text.starts_with(kHead) && text.ends_with(kTail));
    require(valid_utf8_without_controls(text));
  }
  return 0;
}
