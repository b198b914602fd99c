#pragma once

#include <string>

namespace talvor::install {

// The one error type of the install store. Callers only ever turn it into text().
struct InstallError {
  enum class Kind { Io, Download, Unpack, DigestMismatch, RecordJson, InvalidVersionTag };

  Kind kind;
  // Io: the OS error text. Download: the HTTP client's text. Unpack: the ZIP
  // reader's text. RecordJson: the JSON writer's text. InvalidVersionTag: the
  // version check's text. DigestMismatch: the
  // expected digest exactly as given.
  std::string detail;
  // DigestMismatch only: the computed digest in lower-case hex.
  std::string computed;

  static InstallError io(std::string os_text) { return {Kind::Io, std::move(os_text), {}}; }
  static InstallError download(std::string client_text) {
    return {Kind::Download, std::move(client_text), {}};
  }
  static InstallError unpack(std::string reader_text) {
    return {Kind::Unpack, std::move(reader_text), {}};
  }
  static InstallError digest_mismatch(std::string expected, std::string computed) {
    return {Kind::DigestMismatch, std::move(expected), std::move(computed)};
  }
  static InstallError record_json(std::string writer_text) {
    return {Kind::RecordJson, std::move(writer_text), {}};
  }
  static InstallError invalid_version_tag(std::string check_text) {
    return {Kind::InvalidVersionTag, std::move(check_text), {}};
  }

  std::string text() const {
    switch (kind) {
      case Kind::Io:
        return "io error: " + detail;
      case Kind::Download:
        return "download failed: " + detail;
      case Kind::Unpack:
        return "unpack failed: " + detail;
      case Kind::DigestMismatch:
        return "sha256 mismatch: expected " + detail + ", got " + computed;
      case Kind::RecordJson:
        return "current.json is unreadable: " + detail;
      case Kind::InvalidVersionTag:
        return detail;
    }
    return {};
  }
};

}  // namespace talvor::install
