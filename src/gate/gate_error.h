#pragma once

#include "gate/wire_records.h"

#include <cstdint>
#include <string>

namespace talvor::gate {

// Every failure of a gate operation. Callers only ever turn it into text().
struct GateError {
  enum class Kind { InviteKeyRejected, SchemaMismatch, HttpStatus, Network };

  Kind kind;
  // SchemaMismatch: the reader's description with " at line L column C".
  // Network: the HTTP client's error text.
  std::string detail;
  // HttpStatus: the status code.
  std::uint16_t status = 0;
  // Network: what the HTTP client saw underneath, for diagnostics only;
  // text() never includes it.
  std::string cause{};

  static GateError invite_key_rejected() { return {Kind::InviteKeyRejected, {}, 0}; }
  static GateError schema_mismatch(std::string description) {
    return {Kind::SchemaMismatch, std::move(description), 0};
  }
  static GateError http_status(std::uint16_t code) { return {Kind::HttpStatus, {}, code}; }
  static GateError network(std::string client_text, std::string cause = {}) {
    return {Kind::Network, std::move(client_text), 0, std::move(cause)};
  }

  std::string text() const {
    switch (kind) {
      case Kind::InviteKeyRejected:
        return std::string(INVITE_KEY_REJECTED);
      case Kind::SchemaMismatch:
        return "manifest does not match the canonical schema: " + detail;
      case Kind::HttpStatus:
        return "gate returned HTTP " + std::to_string(status);
      case Kind::Network:
        return "network error: " + detail;
    }
    return {};
  }
};

}  // namespace talvor::gate
