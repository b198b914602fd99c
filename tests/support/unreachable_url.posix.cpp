/*
 * Holds a loopback TCP port for which no connection can be accepted: the constructor binds a
 * socket but does not listen on it, and the destructor closes it.
 */
#include "support/unreachable_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace talvor::test {

UnreachableUrl::UnreachableUrl() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0 from the zeroed struct, so bind picks a free one and getsockname reads it
  // back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "bind a loopback port");
  }
  port_ = ntohs(address.sin_port);
  url_ = "http://127.0.0.1:" + std::to_string(port_);
}

UnreachableUrl::~UnreachableUrl() {
  ::close(fd_);
}

}  // namespace talvor::test
