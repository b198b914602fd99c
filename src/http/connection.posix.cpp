// Connections on Linux: OpenSSL's trust store and the full set of TCP
// keep-alive options.

#include "http/engine.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>

namespace talvor::http {

TrustStore TrustStore::from_environment() {
  TrustStore store;
  const char* file = std::getenv(X509_get_default_cert_file_env());
  store.file = file != nullptr ? file : X509_get_default_cert_file();
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  store.dir = dir != nullptr ? dir : X509_get_default_cert_dir();
  // A missing bundle would make libcurl refuse every TLS connection, while
  // OpenSSL's own default-path loading simply skips it.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(store.file, ec)) store.file.clear();
  return store;
}

int Engine::on_socket(void* user, curl_socket_t fd, curlsocktype purpose) {
  // libcurl 7.88 sets idle time and interval but has no option for the
  // probe count.
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const int probes = static_cast<Engine*>(user)->config_.keepalive_probes;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
  return CURL_SOCKOPT_OK;
}

}  // namespace talvor::http
