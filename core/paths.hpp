// File-system paths as the engine takes them: raw bytes, never truncated.
#pragma once

#include <string_view>

namespace vorlume {

// A path with a NUL byte inside would reach open/stat/dlopen cut short,
// naming another file than the one asked for.
inline bool has_interior_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace vorlume
