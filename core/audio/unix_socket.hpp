// Asking a local server's socket directly, without its client library.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace vorlume::backend {

// Who listens at a unix socket, as a non-blocking connect finds it.
enum class Listener : std::uint8_t {
    None,     // no socket, or it refuses connections
    Full,     // its queue of connections not yet taken is full: a frozen server
    Stopped,  // it took the connection, and its process is stopped (SIGSTOP)
    Running,  // it took the connection, and its process runs or is not visible here
};

// Never waits: the connect is non-blocking.
Listener listener_at(const std::string& path);

// Whether a server listens at the unix socket `path`: it takes the
// connection, or its queue of connections not yet taken is full (a frozen
// server).
inline bool listens_at(const std::string& path) { return listener_at(path) != Listener::None; }

// Whether a thread of this process sleeps on a recursive mutex whose owner
// thread no longer exists: it was cancelled while it held the lock, which no
// one can unlock now. Read from /proc; false where that cannot be told.
bool waits_on_an_abandoned_lock();

// Whether each thread of this process that serves a notification socket
// waits in a read of it with nothing left to read, so that none is handling
// a notice. Those sockets are the connected unix sockets whose own name
// starts with `prefix` (a client library's, which its server connected to).
// Read from /proc; true where that cannot be told.
bool notices_handled(const std::string& prefix);

}  // namespace vorlume::backend
