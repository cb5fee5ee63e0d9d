/*
 * Converts engine float sample chunks into Python bytes or NumPy arrays, and supplies the errors
 * raised when incoming arrays are refused. chunk_to_ndarray puts the samples in a heap vector,
 * either moved in as float32 or converted to int16. array_over builds an array over that vector's
 * storage, with a capsule as the array's base, so the vector is deleted only when the array is.
 */
#include "sample_conversion.hpp"

#include "core/samples.hpp"
#include "numpy_api.hpp"
#include "pyutil.hpp"

namespace vorlume::py {
namespace {

// PyCapsule_New and PyCapsule_GetPointer are given this same name, and the lookup checks that the
// names match.
constexpr const char* kCapsuleName = "vorlume.samples";

template <typename T>
void free_buffer(PyObject* capsule) {
    // Runs when the array drops its base, deleting the vector whose storage the array used.
    delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// Wraps an owned buffer in an array whose base object frees it with the array.
template <typename T>
PyObject* array_over(std::vector<T>* buffer, int type_num, std::uint16_t channels) {
    Ref capsule = Ref::steal(PyCapsule_New(buffer, kCapsuleName, free_buffer<T>));
    // Until the capsule exists nothing owns the buffer, so it is deleted here; from then on the
    // capsule's destructor frees it.
    if (!capsule) {
        delete buffer;
        return nullptr;
    }
    const npy_intp n = static_cast<npy_intp>(buffer->size());
    npy_intp dims[2] = {n, 1};
    int nd = 1;
    // For example, 960 samples over 2 channels give shape (480, 2); with one channel the shape is
    // (960,) and dims[1] is ignored.
    if (channels > 1) {
        dims[0] = n / channels;
        dims[1] = channels;
        nd = 2;
    }
    Ref array = Ref::steal(PyArray_SimpleNewFromData(nd, dims, type_num, buffer->data()));
    if (!array) return nullptr;
    // The array steals the capsule reference.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) return nullptr;
    return array.release();
}

}  // namespace

PyObject* samples_to_bytes(const std::vector<float>& samples, bool float32) {
    const std::string bytes = float32 ? samples_to_f32_bytes(samples) : samples_to_pcm16_bytes(samples);
    return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* chunk_to_ndarray(std::vector<float>&& samples, bool float32, std::uint16_t channels) {
    // The NumPy import error is cleared and replaced with an internal fault.
    if (!ensure_numpy()) {
        PyErr_Clear();
        raise_internal_fault("NumPy's C API is not available");
        return nullptr;
    }
    if (float32) {
        return array_over(new std::vector<float>(std::move(samples)), NPY_FLOAT32, channels);
    }
    auto* values = new std::vector<std::int16_t>(samples.size());
    samples_to_pcm16(samples, values->data());
    // Swapping with an empty vector frees the float storage before the array is built, which
    // clear() would not do.
    std::vector<float>().swap(samples);
    return array_over(values, NPY_INT16, channels);
}

bool check_dtype_matches_format(bool configured_float32, bool array_float32, const char* dtype_name,
                                const char* shape_text) {
    // For int16 configured and a float32 1-D array, the message ends "convert with
    // arr.astype(np.int16) or construct Speaker with format='float32'".
    if (configured_float32 == array_float32) return true;
    const char* cfg = configured_float32 ? "float32" : "int16";
    PyErr_Format(PyExc_TypeError,
                 "format='%s' configured but %s ndarray dtype is %s; convert with arr.astype(np.%s) or construct "
                 "Speaker with format='%s'",
                 cfg, shape_text, dtype_name, cfg, dtype_name);
    return false;
}

std::nullptr_t contiguity_error_2d() {
    return raise(PyExc_ValueError,
                 "2-D ndarray must be C-contiguous: The given array is not contiguous or is misaligned.");
}

std::nullptr_t contiguity_error_1d() {
    return raise(PyExc_ValueError, "ndarray must be C-contiguous: The given array is not contiguous or is misaligned.");
}

bool numpy_loaded() {
    // Looks NumPy up in the loaded-module table without importing it; an entry set to None counts
    // as not loaded.
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    PyObject* numpy = modules ? PyDict_GetItemString(modules, "numpy") : nullptr;
    return numpy != nullptr && numpy != Py_None;
}

}  // namespace vorlume::py
