/*
 * Turns a Python call's positional tuple and keyword dict into one slot per named parameter, then
 * converts single slots into C++ integers, floats, booleans, text and file-system paths.
 * match_arguments fills the slots with borrowed references, so the converters run afterwards on
 * objects that the caller's tuple and dict still own. Every function reports failure by returning
 * false with a Python exception already set, so callers can chain them and attach a note naming
 * the parameter.
 */
#include "args.hpp"

#include <cstring>
#include <limits>
#include <string_view>

#include "core/numeric.hpp"

namespace vorlume::py {

bool match_arguments(const char* member, PyObject* args, PyObject* kwargs, const char* const* names, std::size_t count,
                     std::size_t required, PyObject** out) {
    // Borrowed references: the call's tuple and dict outlive the conversion.
    for (std::size_t i = 0; i < count; ++i) out[i] = nullptr;
    // A null tuple counts as zero positional arguments; a negative size means PyTuple_Size has
    // already set an error.
    const Py_ssize_t given = args ? PyTuple_Size(args) : 0;
    if (given < 0) return false;
    // Example: with count 2, three positional values raise TypeError here, before any slot is
    // filled from the tuple.
    if (static_cast<std::size_t>(given) > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional arguments (%zd given)", member, count, given);
        return false;
    }
    // Positional values take the first slots in order, so a later keyword for one of those names
    // is reported as given twice.
    for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, i);
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_ssize_t length = 0;
            // A key that is not a str and a key that fails UTF-8 encoding both end here; the clear
            // drops any encoding error so that the TypeError below is the one raised.
            const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &length) : nullptr;
            if (!k) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", member);
                return false;
            }
            // Compared with its length: a name holding a NUL byte must not
            // match the parameter named by the part before the NUL.
            const std::string_view name(k, static_cast<std::size_t>(length));
            // index stays at count when no name matches, which marks the keyword as unknown.
            std::size_t index = count;
            for (std::size_t i = 0; i < count; ++i) {
                if (name == names[i]) {
                    index = i;
                    break;
                }
            }
            if (index == count) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", member, key);
                return false;
            }
            // A slot that is already set was filled from the tuple or by an earlier keyword.
            if (out[index]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", member, names[index]);
                return false;
            }
            out[index] = value;
        }
    }
    // Only the first required slots must be filled; the rest stay nullptr to mean absent. Example:
    // with required 1 and names {a, b}, the call f(b=2) reports 'a' missing at pos 1.
    for (std::size_t i = 0; i < required; ++i) {
        if (!out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", member, names[i], i + 1);
            return false;
        }
    }
    return true;
}

namespace {

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

template <typename T>
bool to_narrow_int(PyObject* o, T& out) {
    // PyNumber_Index accepts int and objects with __index__, so a float raises TypeError here
    // instead of being truncated.
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) return false;
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) return false;
    // The range check is done in long long: for int8_t, 200 passes PyLong_AsLongLong but exceeds
    // 127, so it raises OverflowError.
    if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
        v > static_cast<long long>(std::numeric_limits<T>::max())) {
        PyErr_SetString(PyExc_OverflowError, kOutOfRange);
        return false;
    }
    out = static_cast<T>(v);
    return true;
}

bool encode_fs(PyObject* text, std::string& out) {
    // Encodes the str with the interpreter's file-system encoding and error handler, giving the
    // raw bytes a system call would receive.
    Ref bytes = Ref::steal(PyUnicode_EncodeFSDefault(text));
    if (!bytes) return false;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

}  // namespace

bool to_u64(PyObject* o, std::uint64_t& out) {
    Ref index = Ref::steal(PyNumber_Index(o));
    if (!index) return false;
    // The unsigned conversion rejects negative values with OverflowError. The all-ones value
    // counts as failure only when an error is pending, so a real 2**64-1 passes.
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_i64(PyObject* o, std::int64_t& out) { return to_narrow_int(o, out); }
bool to_u32(PyObject* o, std::uint32_t& out) { return to_narrow_int(o, out); }
bool to_u16(PyObject* o, std::uint16_t& out) { return to_narrow_int(o, out); }
bool to_i8(PyObject* o, std::int8_t& out) { return to_narrow_int(o, out); }

bool to_bool(PyObject* o, bool& out) {
    // Only the two bool singletons pass directly; the ints 0 and 1 fall through and are rejected
    // below.
    if (o == Py_True || o == Py_False) {
        out = o == Py_True;
        return true;
    }
    // NumPy's bool scalar is read through its truth value.
    PyTypeObject* type = Py_TYPE(o);
    // Either lookup can fail and leave a null Ref with an error set; the clear further down
    // removes that error.
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    Ref name = Ref::steal(PyType_GetName(type));
    if (module && name && PyUnicode_Check(module.get())) {
        const char* m = PyUnicode_AsUTF8AndSize(module.get(), nullptr);
        const char* n = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
        // The type is matched by its module name 'numpy' and its type name 'bool_' or 'bool', so
        // NumPy never needs to be imported here.
        if (m && n && std::strcmp(m, "numpy") == 0 && (std::strcmp(n, "bool_") == 0 || std::strcmp(n, "bool") == 0)) {
            int truth = PyObject_IsTrue(o);
            if (truth < 0) return false;
            out = truth != 0;
            return true;
        }
    }
    // Clears any error left by the __module__ or name lookup so that the TypeError below replaces
    // it.
    PyErr_Clear();
    const char* tn = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (!tn) PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBool'", tn ? tn : "?");
    return false;
}

bool to_f64(PyObject* o, double& out) {
    // PyFloat_AsDouble also takes int and objects with __float__; -1.0 means failure only when an
    // error is pending.
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_f32(PyObject* o, float& out) {
    double v = 0.0;
    if (!to_f64(o, v)) return false;
    out = narrow_to_float(v);
    return true;
}

bool to_text(PyObject* o, std::string& out) {
    if (!PyUnicode_Check(o)) {
        Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
        const char* tn = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
        if (!tn) PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyString'", tn ? tn : "?");
        return false;
    }
    Py_ssize_t size = 0;
    // The copy uses the length, so embedded NUL characters are kept in the std::string.
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (!data) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool to_path(PyObject* o, std::string& out) {
    // PyOS_FSPath accepts str, bytes and os.PathLike objects and returns either a str or a bytes
    // object.
    Ref fspath = Ref::steal(PyOS_FSPath(o));
    if (!fspath) return false;
    // A bytes result is refused here, whereas to_path_or_bytes accepts it.
    if (!PyUnicode_Check(fspath.get())) {
        PyErr_SetString(PyExc_TypeError, "expected a str path, not bytes");
        return false;
    }
    return encode_fs(fspath.get(), out);
}

bool to_path_or_bytes(PyObject* o, std::string& out) {
    Ref fspath = Ref::steal(PyOS_FSPath(o));
    if (!fspath) return false;
    if (PyUnicode_Check(fspath.get())) return encode_fs(fspath.get(), out);
    char* data = nullptr;
    Py_ssize_t size = 0;
    // The bytes are copied as they are, with no decoding or re-encoding.
    if (PyBytes_AsStringAndSize(fspath.get(), &data, &size) < 0) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

}  // namespace vorlume::py
