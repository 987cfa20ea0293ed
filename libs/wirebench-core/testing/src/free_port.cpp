/*
 * Finds a TCP port by binding a socket to loopback with port 0, which makes the kernel pick a free
 * one, and reading the number back.
 */
#include "wirebench/testing/free_port.hpp"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wb::testing {

std::uint16_t free_loopback_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (s >= 0) ::close(s);
        throw std::runtime_error("no free loopback port");
    }
    ::close(s);
    // The socket is closed by now, so the number is found but not reserved.
    return ntohs(a.sin_port);
}

}  // namespace wb::testing
