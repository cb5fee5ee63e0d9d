#define VORLUME_NUMPY_IMPORT_UNIT
#include "numpy_api.hpp"

#include <atomic>

namespace vorlume::py {

bool ensure_numpy() {
    // The import may release the interpreter lock; two threads importing at
    // once both succeed and set the same table, so no C++ lock is needed.
    static std::atomic<bool> ready{false};
    if (ready.load(std::memory_order_acquire)) return true;
    if (_import_array() < 0) return false;
    ready.store(true, std::memory_order_release);
    return true;
}

}  // namespace vorlume::py
