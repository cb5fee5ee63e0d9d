#include "core/audio/unix_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vorlume::backend {
namespace {

#if defined(__linux__)
// The state letter of /proc/<pid>/stat: the process's name, in parentheses,
// may itself hold ')' and spaces.
char process_state(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return '?';
    return stat[name_end + 2];
}
#endif

}  // namespace

Listener listener_at(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) return Listener::None;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
#if defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC)
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Listener::None;
#else  // macOS: no socket flags
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return Listener::None;
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    (void)::fcntl(fd, F_SETFL, O_NONBLOCK);
#endif
    Listener listener = Listener::None;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        listener = Listener::Running;
#if defined(__linux__)
        // The kernel queues the connection whether or not the server ever
        // takes it; the process that listens says whether it can.
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0) {
            const char state = process_state(peer.pid);
            if (state == 'T' || state == 't') listener = Listener::Stopped;
        }
#endif
    } else if (errno == EAGAIN) {
        listener = Listener::Full;
    }
    ::close(fd);
    return listener;
}

bool thread_waits_on_lock(pid_t tid) {
#if defined(__linux__) && defined(SYS_futex)
    // "<syscall number> <arguments...>" while it sleeps in a call, "running" else.
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(file >> number)) return false;
    return number == SYS_futex;
#else
    (void)tid;
    return false;
#endif
}

}  // namespace vorlume::backend
