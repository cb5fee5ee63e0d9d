// A region for engine waits under test: answers their interrupted() question
// with what the test set, and counts the questions.
#pragma once

#include <atomic>

#include "core/blocking_region.hpp"

namespace vorlume::testing {

class InterruptingRegion final : public BlockingRegion {
public:
    std::atomic<bool> interrupt{false};
    std::atomic<int> asked{0};
    void leave() override {}
    void enter() override {}
    bool interrupted() override {
        ++asked;
        return interrupt.load();
    }
};

}  // namespace vorlume::testing
