// Feeds one body to every strict reader: the gate's two records and the
// current.json record. Beyond not crashing, it checks that a refusal always
// names its place, and that a current.json that reads back is written again
// in a form that reads back to the same record.
#include "gate/records.h"
#include "install/current_install.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_refusal(const talvor::gate::GateError& error) {
  require(error.kind == talvor::gate::GateError::Kind::SchemaMismatch);
  const std::string text = error.text();
  require(text.starts_with("manifest does not match the canonical schema: "));
  const auto at = text.rfind(" at line ");
  require(at != std::string::npos);
  require(text.find(" column ", at) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  const auto manifest = talvor::gate::parse_manifest(body);
  if (!manifest) check_refusal(manifest.error());
  const auto grant = talvor::gate::parse_download_grant(body);
  if (!grant) check_refusal(grant.error());

  const auto record = talvor::install::decode_current_install(body);
  // White space after the object never changes the outcome.
  const auto padded = talvor::install::decode_current_install(std::string(body) + " \r\n\t");
  require(record.has_value() == padded.has_value());
  if (record) {
    const auto encoded = talvor::install::encode_current_install(*record);
    require(encoded.has_value());
    const auto again = talvor::install::decode_current_install(*encoded);
    require(again.has_value());
    require(again->version == record->version && again->install_path == record->install_path);
  }
  return 0;
}
