// One step of the conditioning pipeline.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/engine_error.hpp"

namespace vorlume {

// High-pass corner choice carried by the settings records.
enum class HighPassCutoff : std::uint8_t {
    Hz80 = 0,
    Hz100 = 1,
    Off = 2,
};

class ConditioningStage {
public:
    virtual ~ConditioningStage() = default;

    // Appends the output this input produces. The pipeline always hands an
    // empty list, but stages only ever append.
    virtual Result<void> process(std::span<const float> input, std::vector<float>& out) = 0;

    // Appends what the stage still holds at the end of a stream.
    virtual Result<void> flush(std::vector<float>& out) = 0;
};

}  // namespace vorlume
