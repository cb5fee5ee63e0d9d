// Samples across the Python boundary: engine chunks out as bytes or NumPy
// arrays, and the checks made on arrays coming in.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

namespace vorlume::py {

// bytes in the configured format (float32 or int16, little-endian).
PyObject* samples_to_bytes(const std::vector<float>& samples, bool float32);

// A new array over the chunk's samples (taken over): float32 without a copy,
// int16 converted. Shape (n,) for one channel, else (n / channels, channels).
PyObject* chunk_to_ndarray(std::vector<float>&& samples, bool float32, std::uint16_t channels);

// TypeError unless the array's dtype matches the configured format.
bool check_dtype_matches_format(bool configured_float32, bool array_float32, const char* dtype_name,
                                const char* shape_text);

// The ValueError for a 2-D array that is not aligned and C-contiguous.
std::nullptr_t contiguity_error_2d();
// The same for a 1-D array.
std::nullptr_t contiguity_error_1d();

// Whether NumPy has been imported by the program (an ndarray is impossible otherwise).
bool numpy_loaded();

}  // namespace vorlume::py
