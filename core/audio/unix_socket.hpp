// Asking a local server's socket directly, without its client library.
#pragma once

#include <string>

namespace vorlume::backend {

// Whether a server listens at the unix socket `path`: it takes the
// connection, or its queue of connections not yet taken is full (a frozen
// server). Never waits: the connect is non-blocking.
bool listens_at(const std::string& path);

}  // namespace vorlume::backend
