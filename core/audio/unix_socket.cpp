#include "core/audio/unix_socket.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

bool waits_on_an_abandoned_lock() {
#if defined(__linux__) && defined(SYS_futex)
    const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (memory < 0) return false;
    bool abandoned = false;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        // "<call> <arguments, in hex>" while the thread sleeps in a call: a
        // contended mutex's lock is a futex wait on its lock word, for 2.
        std::ifstream file(task.path() / "syscall");
        long call = -1;
        std::string word, operation, value;
        if (!(file >> call >> word >> operation >> value) || call != SYS_futex) continue;
        const unsigned long long op = std::strtoull(operation.c_str(), nullptr, 16) & ~0x180ULL;  // private, clock
        if ((op != FUTEX_WAIT && op != FUTEX_WAIT_BITSET) || std::strtoull(value.c_str(), nullptr, 16) != 2) continue;
        // glibc's mutex: its lock word, recursion count, owner's thread id,
        // users, and kind. A futex that is no mutex rarely reads as a locked
        // recursive one; and a read from /proc/self/mem never faults.
        struct {
            int lock;
            unsigned count;
            int owner;
            unsigned users;
            int kind;
        } mutex{};
        const off_t at = static_cast<off_t>(std::strtoull(word.c_str(), nullptr, 16));
        if (::pread(memory, &mutex, sizeof mutex, at) != static_cast<ssize_t>(sizeof mutex)) continue;
        if (mutex.lock == 0 || (mutex.kind & 3) != PTHREAD_MUTEX_RECURSIVE_NP || mutex.count == 0 ||
            mutex.owner <= 0)
            continue;
        if (!std::filesystem::exists("/proc/self/task/" + std::to_string(mutex.owner), error) && !error) {
            abandoned = true;
            break;
        }
    }
    ::close(memory);
    return abandoned;
#else
    return false;
#endif
}

bool notices_handled(const std::string& prefix) {
#if defined(__linux__) && defined(SYS_read) && defined(FIONREAD)
    std::vector<int> served;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_un own{};
        socklen_t size = sizeof own;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size) != 0 || own.sun_family != AF_UNIX ||
            size <= offsetof(sockaddr_un, sun_path))
            continue;
        const std::size_t length = ::strnlen(own.sun_path, size - offsetof(sockaddr_un, sun_path));
        if (!std::string_view(own.sun_path, length).starts_with(prefix)) continue;
        // A listening socket, whose thread waits to take its server's
        // connection, has no count of bytes to read; nor has one closed since.
        int unread = 0;
        if (::ioctl(fd, FIONREAD, &unread) != 0) continue;
        if (unread > 0) return false;
        served.push_back(fd);
    }
    if (error || served.empty()) return true;
    // "<call> <arguments, in hex>" while a thread sleeps in a call.
    const std::string read_call = std::to_string(SYS_read);
    bool told = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream file(task.path() / "syscall");
        std::string call, fd;
        if (!(file >> call)) continue;  // gone since, or not shown
        told = true;
        if (call != read_call || !(file >> fd)) continue;
        std::erase(served, static_cast<int>(std::strtol(fd.c_str(), nullptr, 16)));
    }
    return !told || served.empty();
#else
    (void)prefix;
    return true;
#endif
}

}  // namespace vorlume::backend
