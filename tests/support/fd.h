// Descriptors for the tests' own servers, pipes and children, kept from every child process in a
// way both Linux and macOS offer: fcntl right after the call, since pipe2, accept4 and the
// SOCK_CLOEXEC and SOCK_NONBLOCK flags are Linux's alone.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sw::testing {

// fd itself (or -1 as it came), closed on exec.
inline int noInherit(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    return fd;
}

inline int nonBlocking(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

inline int socketNoInherit(int domain, int type, int protocol = 0) {
    return noInherit(::socket(domain, type, protocol));
}

inline int acceptNoInherit(int listener) { return noInherit(::accept(listener, nullptr, nullptr)); }

// 0, or -1 with errno as pipe() and socketpair() give it.
inline int pipeNoInherit(int fds[2]) {
    if (::pipe(fds) != 0) return -1;
    noInherit(fds[0]);
    noInherit(fds[1]);
    return 0;
}

inline int socketpairNoInherit(int domain, int type, int protocol, int fds[2]) {
    if (::socketpair(domain, type, protocol, fds) != 0) return -1;
    noInherit(fds[0]);
    noInherit(fds[1]);
    return 0;
}

}  // namespace sw::testing
