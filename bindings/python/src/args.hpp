// Argument matching and conversion shared by every binding member. Matching
// happens first; then each argument is converted in parameter order and the
// first failure gets the note "while processing '<name>'".
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "pyutil.hpp"

namespace vorlume::py {

// Matches positional and keyword arguments to `names`; the first `required`
// are required, the rest default to nullptr (absent). Raises TypeError on a
// missing, surplus, unknown or repeated argument.
bool match_arguments(const char* member, PyObject* args, PyObject* kwargs, const char* const* names, std::size_t count,
                     std::size_t required, PyObject** out);

template <std::size_t N>
struct Arguments {
    std::array<PyObject*, N> values{};
    bool match(const char* member, PyObject* args, PyObject* kwargs, const std::array<const char*, N>& names,
               std::size_t required) {
        return match_arguments(member, args, kwargs, names.data(), N, required, values.data());
    }
    PyObject* operator[](std::size_t i) const { return values[i]; }
};

// Each converter raises its own exception and returns false on failure.
bool to_u64(PyObject* o, std::uint64_t& out);
bool to_i64(PyObject* o, std::int64_t& out);
bool to_u32(PyObject* o, std::uint32_t& out);
bool to_u16(PyObject* o, std::uint16_t& out);
bool to_i8(PyObject* o, std::int8_t& out);
bool to_bool(PyObject* o, bool& out);
bool to_f64(PyObject* o, double& out);
bool to_f32(PyObject* o, float& out);
bool to_text(PyObject* o, std::string& out);
// os.fspath, which must give a str, encoded with the file-system encoding.
// A NUL byte is kept: the engine refuses such a path with its own error
// (a missing file, no regular file) before any system call sees it.
bool to_path(PyObject* o, std::string& out);
// As to_path, but a bytes path is accepted as it is.
bool to_path_or_bytes(PyObject* o, std::string& out);

// None (or absent) gives an empty optional; otherwise `convert`.
template <typename T, typename F>
bool to_optional(PyObject* o, std::optional<T>& out, F convert) {
    if (o == nullptr || o == Py_None) {
        out.reset();
        return true;
    }
    T value{};
    if (!convert(o, value)) return false;
    out = std::move(value);
    return true;
}

// Adds the processing note when a conversion failed; passes `ok` through.
inline bool noted(const char* name, bool ok) {
    if (!ok) add_processing_note(name);
    return ok;
}

}  // namespace vorlume::py
