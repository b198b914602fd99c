#pragma once

#include <cstdint>
#include <string>

namespace talvor::test {

// A loopback URL where nothing answers: its port stays bound, by a socket
// that never listens, for as long as the object lives. Connections to it are
// refused at once, and no other server can be given the port meanwhile.
class UnreachableUrl {
 public:
  UnreachableUrl();
  ~UnreachableUrl();
  UnreachableUrl(const UnreachableUrl&) = delete;
  UnreachableUrl& operator=(const UnreachableUrl&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>", without a trailing slash.
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string url_;
};

}  // namespace talvor::test
