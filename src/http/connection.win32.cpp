// Connections on Windows: Schannel checks server certificates against the
// system's certificate store, or against a CA bundle only when SSL_CERT_FILE
// names one; TCP keep-alive through SIO_KEEPALIVE_VALS.

#include "http/engine.h"

#include <winsock2.h>
// After winsock2.h, which it needs.
#include <mstcpip.h>

#include <chrono>
#include <cstdlib>

namespace talvor::http {

TrustStore TrustStore::from_environment() {
  TrustStore store;
  // Named explicitly, it is used as it is: a bundle that cannot be read
  // makes TLS fail rather than quietly trusting the system store instead.
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file != nullptr && *file != '\0') store.file = file;
  return store;
}

int Engine::on_socket(void* user, curl_socket_t socket, curlsocktype purpose) {
  // Idle time and interval in milliseconds; Windows sends its own fixed
  // number of probes (ten) and has no option for it before Windows 10 1703.
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const auto& config = static_cast<Engine*>(user)->config_;
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(
        std::chrono::duration_cast<std::chrono::milliseconds>(config.keepalive_idle).count());
    values.keepaliveinterval = static_cast<ULONG>(
        std::chrono::duration_cast<std::chrono::milliseconds>(config.keepalive_interval).count());
    DWORD returned = 0;
    ::WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
               nullptr);
  }
  return CURL_SOCKOPT_OK;
}

}  // namespace talvor::http
