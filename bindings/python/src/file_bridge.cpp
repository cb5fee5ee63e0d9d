// FileBridge: the blocking offline source over a WAV file or samples handed
// over from Python, read as conditioned chunks or analysed as a whole.
#include "file_bridge.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "args.hpp"
#include "borrow.hpp"
#include "bridge_common.hpp"
#include "core/numeric.hpp"
#include "core/offline/analysis.hpp"
#include "core/offline/file_source.hpp"
#include "core/offline/wav.hpp"
#include "core/samples.hpp"
#include "core/vad/energy.hpp"
#include "core/vad/vad.hpp"
#include "errors.hpp"
#include "numpy_api.hpp"
#include "pyutil.hpp"
#include "sample_conversion.hpp"
#include "types.hpp"
#include "unlocked_region.hpp"

namespace vorlume::py {
namespace {

// Raised as FileConsumed by `read` once `analyze` has set `consumed`, and by `analyze` whenever it
// finds no source left, whether the source was closed, read to its end or already analysed.
constexpr const char* kConsumedText = "File already consumed; construct a new File for another pass";
constexpr const char* kModelPathRequired = "model_path is required when vad=True and vad_mode='silero'";
constexpr const char* kSamplesRefused = "samples must be a list of floats or f32 little-endian bytes";

// The state one FileBridge shares across its calls. `source` is emptied when the source is
// released (read to its end, closed or analysed), and an empty `source` makes `read` return None.
// The plain fields are set once in new_file_object and never change after it.
struct FileBridgeState {
    std::optional<std::string> model_path;        // for the detector made on first use
    std::optional<std::string> ort_library_path;  // likewise
    std::mutex source_mutex;                      // guards `source`
    std::optional<FileSource> source;
    // Calls that take the source out (close, analyze) waiting for the source
    // lock; a reader that finds one steps back on `source_taken` until it has
    // had the lock, so they wait for the current read only.
    std::atomic<int> takers_waiting{0};
    std::condition_variable source_taken;
    // Lock order is source, then detector. score_chunk takes this lock while it still holds the
    // source lock.
    std::mutex detector_mutex;  // guards `detector`; taken only under `source_mutex`
    std::optional<SileroVad> detector;
    float vad_threshold = 0.5f;
    // Atomic, so the `vad_probability` getter reads it without waiting for a read in progress.
    std::atomic<float> vad_probability{0.0f};
    std::uint32_t sample_rate = 16000;
    bool float32 = false;
    bool numpy = false;
    bool vad = false;
    bool energy = false;
    // Set only by `analyze`. `read` tests it before taking any lock.
    std::atomic<bool> consumed{false};
};

// Both pointers are heap objects the instance owns. new_file_object sets them and file_dealloc
// deletes them.
struct FileObject {
    PyObject_HEAD
    FileBridgeState* state;
    BorrowFlag* flag;
};

FileObject* as_file(PyObject* self) { return reinterpret_cast<FileObject*>(self); }

// A reader holds the source lock while it takes the interpreter lock back, so
// waiting for it with the interpreter lock held could deadlock.
std::unique_lock<std::mutex> lock_without_gil(std::mutex& mutex) {
    // This first tries without giving up the interpreter lock, so an uncontended lock costs no
    // release and retake.
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // This blocks with the interpreter lock given up. It is taken back when `released` goes
        // out of scope, while the mutex is already held.
        GilRelease released;
        lock.lock();
    }
    return lock;
}

// The source lock for close and analyze: the mutex is not fair, so without
// the readers stepping back a fast reader could take it again and again.
std::unique_lock<std::mutex> lock_source_ahead_of_readers(FileBridgeState& s) {
    // The count goes up before locking, so a reader that gets the mutex in the meantime sees a
    // nonzero count and steps back on `source_taken`.
    s.takers_waiting.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock = lock_without_gil(s.source_mutex);
    // Changed under the lock, where the readers test it: no wakeup is lost.
    if (s.takers_waiting.fetch_sub(1, std::memory_order_relaxed) == 1) s.source_taken.notify_all();
    return lock;
}

// The 15 options `open` and `buffer` share, after conversion.
struct FileOptions : SourceOptions {
    FileOptions() { vad_holdoff = 300; }
    std::uint32_t sample_rate = 16000;
    std::string format = "int16";
};

#define FILE_OPTION_NAMES "sample_rate", "format", VORLUME_SOURCE_OPTION_NAMES

// `v` points at the 15 option values in parameter order (nullptr: absent).
bool convert_options(PyObject* const* v, FileOptions& out) {
    // An absent value leaves the FileOptions default in place. The first failing conversion stops
    // the rest.
    if (v[0] && !noted("sample_rate", to_u32(v[0], out.sample_rate))) return false;
    if (v[1] && !noted("format", to_text(v[1], out.format))) return false;
    return convert_source_options(v + 2, out, true);
}

// The source's options; ranges are left to FileSource::create.
std::optional<FileConfig> file_config_from_arguments(const FileOptions& o) {
    FileConfig config;
    std::optional<ConditioningChoice> choice = parse_conditioning(o.denoise, o.denoise_model_path, o.ort_library_path,
                                                                  o.highpass);
    if (!choice) return std::nullopt;
    config.denoise = choice->denoise;
    config.denoise_model_path = std::move(choice->denoise_model_path);
    config.ort_library_path = std::move(choice->ort_library_path);
    config.highpass = choice->highpass;
    config.agc_target_db = o.agc;
    config.limiter_ceiling_db = o.limiter;
    config.dc_removal = o.dc_removal;
    config.sample_rate = o.sample_rate;
    // Only Silero mode passes `vad_holdoff` through. With energy scoring or VAD off, the holdoff
    // stays at 300 ms.
    config.vad_holdoff_ms = 300;
    // With `vad` off, `vad_mode` is not checked at all.
    if (o.vad) {
        if (o.vad_mode == "silero") {
            if (!o.model_path) {
                PyErr_SetString(PyExc_ValueError, kModelPathRequired);
                return std::nullopt;
            }
            VadConfig vad;
            vad.model_path = *o.model_path;
            if (o.ort_library_path) vad.ort_library_path = *o.ort_library_path;
            // This detector config is the source's own. The detector `read` scores with is made
            // separately, at the source's feed rate, in silero_vad_from_config.
            vad.sample_rate = 16000;
            vad.threshold = o.vad_threshold;
            config.vad = std::move(vad);
            config.vad_holdoff_ms = o.vad_holdoff;
        } else if (o.vad_mode != "energy") {
            // Any other mode would be scored by neither method; refuse it here
            // rather than fail, or score nothing, on every read.
            raise_value_quoting("vad_mode must be 'silero' or 'energy', got '", o.vad_mode, "'");
            return std::nullopt;
        }
    }
    return config;
}

// Sets the TypeError of an unusable `samples`, keeping interrupts as they are.
bool refuse_samples() {
    // An error that is not an Exception subclass, such as KeyboardInterrupt, is left set. Any
    // other error, or none, becomes the TypeError.
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, kSamplesRefused);
    return false;
}

// bytes: little-endian float32; any other sequence but str: items as floats.
bool samples_from_python(PyObject* o, SampleBuffer& out) {
    if (PyBytes_Check(o)) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(o, &data, &size) < 0) return refuse_samples();
        // A trailing 1 to 3 bytes are dropped. For example, 10 bytes give 2 samples, and the last
        // 2 bytes are ignored.
        out.resize(static_cast<std::size_t>(size) / 4);
        if (!out.empty()) std::memcpy(out.data(), data, out.size() * 4);
        return true;
    }
    if (PyUnicode_Check(o) || !PySequence_Check(o)) return refuse_samples();
    // The length is only a hint: a sequence may claim any size it likes.
    constexpr Py_ssize_t kMaxReserve = Py_ssize_t{1} << 24;
    const Py_ssize_t hint = PySequence_Size(o);
    if (hint < 0) {
        // A failing length only costs the reservation. The items are still read through the
        // iterator.
        PyErr_Clear();
    } else {
        out.reserve(static_cast<std::size_t>(hint < kMaxReserve ? hint : kMaxReserve));
    }
    Ref iterator = Ref::steal(PyObject_GetIter(o));
    if (!iterator) return refuse_samples();
    // PyIter_Next returns null both at the end and on error, so the error check after the loop
    // tells the two apart.
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        const double value = PyFloat_AsDouble(item.get());
        // -1.0 is a valid sample, so it means failure only when an error is set. An item with no
        // float conversion is refused.
        if (value == -1.0 && PyErr_Occurred()) return refuse_samples();
        out.push_back(narrow_to_float(value));
    }
    if (PyErr_Occurred()) return refuse_samples();
    return true;
}

PyObject* new_file_object(const FileOptions& o, bool float32, FileSource source) {
    // The unique_ptr frees the state if the type or the allocation fails. The object takes
    // ownership only after both succeed.
    auto state = std::make_unique<FileBridgeState>();
    state->model_path = o.model_path;
    state->ort_library_path = o.ort_library_path;
    state->source.emplace(std::move(source));
    state->vad_threshold = o.vad_threshold;
    state->sample_rate = o.sample_rate;
    state->float32 = float32;
    state->numpy = o.numpy;
    state->vad = o.vad;
    // With `vad` on, any mode other than energy is Silero here, because file_config_from_arguments
    // refuses every other mode.
    state->energy = o.vad && o.vad_mode == "energy";
    PyTypeObject* type = file_bridge_type();
    if (!type) return nullptr;
    PyObject* self = alloc_instance(type);
    if (!self) return nullptr;
    as_file(self)->state = state.release();
    as_file(self)->flag = new BorrowFlag();
    return self;
}

PyObject* file_open(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // The 16 slots are `path` plus the 15 options. Only `path` is required.
        Arguments<16> a;
        if (!a.match("open", args, kwargs, {"path", FILE_OPTION_NAMES}, 1)) return nullptr;
        std::string path;
        if (!noted("path", to_path_or_bytes(a[0], path))) return nullptr;
        FileOptions o;
        if (!convert_options(a.values.data() + 1, o)) return nullptr;
        // The format is checked before the config, so a bad format is reported first.
        const std::optional<bool> float32 = parse_format(o.format);
        if (!float32) return nullptr;
        std::optional<FileConfig> config = file_config_from_arguments(o);
        if (!config) return nullptr;
        // The file may be a pipe that waits for its writer: read it without
        // the interpreter lock, and let Ctrl-C end the wait.
        UnlockedRegion region;
        // read_wav_file gets the region so the wait can be ended. After that, `raised()` means an
        // exception is already set and nothing more is to be done.
        Result<WavAudio> wav = [&] {
            LeftRegion left(&region);
            return read_wav_file(path, &region);
        }();
        if (region.raised()) return nullptr;
        if (!wav) return core_error_to_python(std::move(wav.error()));
        // The WAV's own rate and channel count describe the input. `config.sample_rate` is the
        // output rate the source converts to.
        Result<FileSource> source = FileSource::create(std::move(wav->samples), wav->sample_rate, wav->channels,
                                                       std::move(*config));
        if (!source) return core_error_to_python(std::move(source.error()));
        return new_file_object(o, *float32, std::move(*source));
    });
}

PyObject* file_buffer(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // The 17 slots are `samples`, `input_rate` and the 15 options. The first two are required.
        Arguments<17> a;
        if (!a.match("buffer", args, kwargs, {"samples", "input_rate", FILE_OPTION_NAMES}, 2)) return nullptr;
        std::uint32_t input_rate = 0;
        if (!noted("input_rate", to_u32(a[1], input_rate))) return nullptr;
        FileOptions o;
        if (!convert_options(a.values.data() + 2, o)) return nullptr;
        const std::optional<bool> float32 = parse_format(o.format);
        if (!float32) return nullptr;
        SampleBuffer samples;
        if (!samples_from_python(a[0], samples)) return nullptr;
        std::optional<FileConfig> config = file_config_from_arguments(o);
        if (!config) return nullptr;
        // The rate is checked last, after the samples and the config, and both ends are inclusive:
        // 1000 is accepted and 999 refused. The samples are taken as one channel.
        if (input_rate < 1000 || input_rate > 384000) {
            return core_error_to_python(EngineError::sample_rate_out_of_range());
        }
        Result<FileSource> source = FileSource::create(std::move(samples), input_rate, 1, std::move(*config));
        if (!source) return core_error_to_python(std::move(source.error()));
        return new_file_object(o, *float32, std::move(*source));
    });
}

#undef FILE_OPTION_NAMES

// The detector of `read`, at the rate of the source's feed.
Result<SileroVad> silero_vad_from_config(const FileBridgeState& s, std::uint32_t vad_rate) {
    // Silero scoring is only configured with a model path (or refused).
    if (!s.model_path) throw std::logic_error("Silero scoring without a model path");
    // This is reached only for Silero scoring, which file_config_from_arguments refuses without a
    // model path.
    VadConfig config;
    config.model_path = *s.model_path;
    if (s.ort_library_path) config.ort_library_path = *s.ort_library_path;
    // The detector runs at the rate of the feed the source hands over, not at the 16000 set in
    // FileConfig.
    config.sample_rate = vad_rate;
    config.threshold = s.vad_threshold;
    return SileroVad::create(std::move(config));
}

Result<VadResult> run_silero_without_gil(SileroVad& detector, std::span<const float> feed) {
    // Inference runs without the interpreter lock but with the source and detector locks held.
    // Other readers wait for those locks without the interpreter lock too.
    GilRelease released;
    return detector.process(feed);
}

// Scores one delivered chunk. Runs with the source lock held; an error is
// handed back to be raised once the locks are released.
std::optional<EngineError> score_chunk(FileBridgeState& s, FileSource& source, const std::vector<float>& chunk,
                                       const std::optional<std::vector<float>>& feed) {
    // Energy scoring takes the RMS of the feed if there is one, or else of the chunk itself. An
    // empty span leaves the last score standing.
    if (s.energy) {
        const std::span<const float> scored = feed ? std::span<const float>(*feed) : std::span<const float>(chunk);
        if (!scored.empty()) s.vad_probability.store(rms_level(scored), std::memory_order_relaxed);
        return std::nullopt;
    }
    // Silero scores only the feed. A missing or empty feed keeps the previous probability.
    if (!feed || feed->empty()) return std::nullopt;
    std::unique_lock detector_lock = lock_without_gil(s.detector_mutex);
    // The detector is made on the first scored chunk. If making it fails, `detector` stays empty
    // and the next scored read tries again.
    if (!s.detector) {
        Result<SileroVad> made = silero_vad_from_config(s, source.vad_rate());
        if (!made) return std::move(made.error());
        s.detector.emplace(std::move(*made));
    }
    Result<VadResult> result = run_silero_without_gil(*s.detector, *feed);
    if (!result) return std::move(result.error());
    s.vad_probability.store(result->probability, std::memory_order_relaxed);
    return std::nullopt;
}

// The first `n` samples of the source's output as the delivered chunk, built
// in place in the result object; they leave the output only once it exists.
PyObject* take_chunk_object(const FileBridgeState& s, FileSource& source, std::size_t n) {
    // These iterators stay valid because nothing changes the output until drop_output below.
    const auto first = source.output().begin();
    const auto last = first + static_cast<std::ptrdiff_t>(n);
    PyObject* result = nullptr;
    if (s.numpy) {
        if (!ensure_numpy()) {
            // The error ensure_numpy left is replaced by an internal fault.
            PyErr_Clear();
            raise_internal_fault("NumPy's C API is not available");
            return nullptr;
        }
        npy_intp dims[1] = {static_cast<npy_intp>(n)};
        result = PyArray_SimpleNew(1, dims, s.float32 ? NPY_FLOAT32 : NPY_INT16);
        if (!result) return nullptr;
        void* data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(result));
        if (s.float32) {
            std::copy(first, last, static_cast<float*>(data));
        } else {
            std::transform(first, last, static_cast<std::int16_t*>(data), sample_to_pcm16);
        }
    } else {
        // The size is n samples of 4 or 2 bytes each. For example, n = 1600 in int16 gives 3200
        // bytes.
        result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n * (s.float32 ? 4 : 2)));
        if (!result) return nullptr;
        char* out = PyBytes_AsString(result);
        if (s.float32) {
            std::copy(first, last, reinterpret_cast<float*>(out));
        } else {
            // Each int16 is copied in two bytes, in host byte order.
            for (auto it = first; it != last; ++it, out += 2) {
                const std::int16_t v = sample_to_pcm16(*it);
                std::memcpy(out, &v, 2);
            }
        }
    }
    // Samples are dropped only after the object exists. If allocation fails, they stay in the
    // output for the next read.
    source.drop_output(n);
    return result;
}

PyObject* read_to_python(FileBridgeState& s) {
    // The flag is read before any lock, so after `analyze` a read raises without waiting. A closed
    // File has no source and returns None.
    if (s.consumed.load(std::memory_order_acquire)) return named_exception("FileConsumed", kConsumedText);
    std::optional<std::vector<float>> chunk;
    std::optional<EngineError> failure;
    {
        std::unique_lock<std::mutex> source_lock(s.source_mutex, std::defer_lock);
        std::optional<std::vector<float>> feed;
        std::size_t direct = 0;  // without scoring: samples handed straight from the output
        bool direct_is_last = false;
        {
            // The wait for the lock and the fill both run without the interpreter lock. It comes
            // back at the end of this block, while the source lock is still held.
            GilRelease released;
            source_lock.lock();
            // A reader steps back while any close or analyze is waiting, so those get the lock
            // ahead of it.
            s.source_taken.wait(source_lock, [&] { return s.takers_waiting.load(std::memory_order_relaxed) == 0; });
            if (s.source) {
                FileSource& source = *s.source;
                // The read after the last chunk finds the source finished, releases it and returns
                // None.
                bool release = source.finished();
                if (!release) {
                    // A failed fill is raised now. The source, marked finished, is released by the
                    // next read.
                    if (Result<void> filled = source.fill(); !filled) {
                        source.mark_finished();
                        failure = std::move(filled.error());
                    } else if (source.output().empty()) {
                        source.mark_finished();
                        release = true;
                    } else if (!s.vad) {
                        direct = std::min(source.output().size(), FILE_CHUNK_SAMPLES);
                        // The chunk is last when the input has ended and this chunk empties the
                        // output. For example, 700 samples left with FILE_CHUNK_SAMPLES at 1600
                        // makes the chunk last.
                        direct_is_last = source.ended() && source.output().size() == direct;
                    } else {
                        // With VAD, the chunk and its pre-conditioning feed are taken out
                        // together, so each score matches its chunk.
                        chunk = source.take_output(FILE_CHUNK_SAMPLES);
                        if (source.ended() && source.output().empty()) source.mark_finished();
                        feed = source.take_vad_input();
                    }
                }
                // A failed fill leaves the source for the next read to release.
                if (release) s.source.reset();
            }
        }
        if (direct) {
            // Finished only once the chunk is delivered: a failure to make its
            // object leaves it for the next read.
            PyObject* result = take_chunk_object(s, *s.source, direct);
            if (result && direct_is_last) s.source->mark_finished();
            return result;
        }
        // Scoring happens under the source lock, so scores follow delivery order. On failure the
        // error is raised in place of the chunk, which is not delivered.
        if (chunk && s.vad) failure = score_chunk(s, *s.source, *chunk, feed);
    }
    if (failure) return core_error_to_python(std::move(*failure));
    // No chunk here means the source was already released, by an earlier end or by close.
    if (!chunk) Py_RETURN_NONE;
    if (s.numpy) return chunk_to_ndarray(std::move(*chunk), s.float32, 1);
    return samples_to_bytes(*chunk, s.float32);
}

PyObject* report_to_python(const AnalysisReport& report) {
    // Each frame becomes (start, end, probability, is_speech). `N` hands the new bool's reference
    // to the tuple. If anything fails, the Ref frees the partly filled list.
    Ref frames = Ref::steal(PyList_New(static_cast<Py_ssize_t>(report.frames.size())));
    if (!frames) return nullptr;
    for (std::size_t i = 0; i < report.frames.size(); ++i) {
        const VadFrame& f = report.frames[i];
        PyObject* item = Py_BuildValue("(dddN)", f.start, f.end, static_cast<double>(f.probability),
                                       PyBool_FromLong(f.is_speech));
        if (!item) return nullptr;
        PyList_SetItem(frames.get(), static_cast<Py_ssize_t>(i), item);  // steals
    }
    Ref segments = Ref::steal(PyList_New(static_cast<Py_ssize_t>(report.segments.size())));
    if (!segments) return nullptr;
    for (std::size_t i = 0; i < report.segments.size(); ++i) {
        PyObject* item = Py_BuildValue("(dd)", report.segments[i].start, report.segments[i].end);
        if (!item) return nullptr;
        PyList_SetItem(segments.get(), static_cast<Py_ssize_t>(i), item);
    }
    // PyTuple_Pack takes its own references. The two Refs drop theirs on return.
    return PyTuple_Pack(2, frames.get(), segments.get());
}

PyObject* analyze_to_python(FileBridgeState& s) {
    std::optional<FileSource> source;
    {
        // Taking the source out makes every later read find none, so a read returns None or, after
        // the flag below, raises FileConsumed.
        std::unique_lock lock = lock_source_ahead_of_readers(s);
        source = std::exchange(s.source, std::nullopt);
    }
    if (!source) return named_exception("FileConsumed", kConsumedText);
    // Even a failing analysis has used the source up.
    s.consumed.store(true, std::memory_order_release);
    UnlockedRegion region;
    Result<AnalysisReport> report = [&] {
        LeftRegion left(&region);
        // The source is moved into the call and `source` is emptied, so nothing of it remains once
        // the analysis returns.
        FileSource taken = std::move(*source);
        source.reset();
        return FileSource::analyze(std::move(taken), &region);
    }();
    // Interrupted: the source is used up like that of a failed analysis.
    if (region.raised()) return nullptr;
    if (!report) return core_error_to_python(std::move(report.error()));
    return report_to_python(*report);
}

// This is idempotent: a second close finds no source. It does not set `consumed`, so reads after
// close return None, while `analyze` raises FileConsumed.
PyObject* close_to_python(FileBridgeState& s) {
    std::optional<FileSource> source;
    {
        std::unique_lock lock = lock_source_ahead_of_readers(s);
        source = std::exchange(s.source, std::nullopt);
    }
    if (source) {
        // The source is destroyed without the interpreter lock, outside the source lock.
        GilRelease released;
        source.reset();
    }
    Py_RETURN_NONE;
}

template <typename F>
PyObject* with_shared(PyObject* self, F&& body) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Borrow access = Borrow::shared(*as_file(self)->flag);
        if (!access) return nullptr;
        return body(*as_file(self)->state);
    });
}

PyObject* file_read(PyObject* self, PyObject*) { return with_shared(self, read_to_python); }
PyObject* file_analyze(PyObject* self, PyObject*) { return with_shared(self, analyze_to_python); }
PyObject* file_close(PyObject* self, PyObject*) { return with_shared(self, close_to_python); }

PyObject* file_vad_probability(PyObject* self, void*) {
    return with_shared(self, [](FileBridgeState& s) {
        return PyFloat_FromDouble(s.vad_probability.load(std::memory_order_relaxed));
    });
}

PyObject* file_sample_rate(PyObject* self, void*) {
    return with_shared(self, [](FileBridgeState& s) { return PyLong_FromUnsignedLong(s.sample_rate); });
}

// Deleting the state also destroys any source and detector still held.
void file_dealloc(PyObject* self) {
    dealloc_with(self, [&] {
        delete as_file(self)->state;
        delete as_file(self)->flag;
    });
}

// This stores a keyword-taking function in the PyCFunction slot that METH_KEYWORDS entries use.
// Casting through a generic function pointer avoids a direct cast between incompatible function
// types.
PyCFunction keywords(PyObject* (*f)(PyObject*, PyObject*, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// `open` and `buffer` are static and are the only way to make a FileBridge, since direct
// instantiation is disallowed.
PyMethodDef file_methods[] = {
    {"open", keywords(file_open), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "open(path, sample_rate=16000, format=..., vad=False, vad_threshold=0.5, vad_mode=..., vad_holdoff=300, "
     "model_path=None, numpy=False, ort_library_path=None, denoise=None, denoise_model_path=None, highpass=None, "
     "agc=None, limiter=None, dc_removal=False)\n--\n\nOpen a WAV path as an offline source."},
    {"buffer", keywords(file_buffer), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "buffer(samples, input_rate, sample_rate=16000, format=..., vad=False, vad_threshold=0.5, vad_mode=..., "
     "vad_holdoff=300, model_path=None, numpy=False, ort_library_path=None, denoise=None, denoise_model_path=None, "
     "highpass=None, agc=None, limiter=None, dc_removal=False)\n--\n\nWrap in-memory samples as an offline source. "
     "`samples` is a list of\nfloats or raw f32 little-endian bytes; `input_rate` is their native\nrate (raw samples "
     "carry no header)."},
    {"read", file_read, METH_NOARGS,
     "read($self)\n--\n\nRead the next conditioned chunk, advancing the per-chunk VAD score on\nthe "
     "pre-conditioning feed. Returns `None` once the source is fully\ndelivered (after the end-of-stream tail) or "
     "already consumed."},
    {"analyze", file_analyze, METH_NOARGS,
     "analyze($self)\n--\n\nConsume the source with the core's whole-recording analysis. Returns\nthe per-window "
     "scores as `(start, end, probability, is_speech)` tuples\nand the merged segments as `(start, end)` tuples; the "
     "wrapper shapes\nthem into the public report types."},
    {"close", file_close, METH_NOARGS,
     "close($self)\n--\n\nRelease the source. Idempotent; a closed File reads as ended."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef file_getset[] = {
    {"vad_probability", file_vad_probability, nullptr,
     "Most recent per-chunk VAD score (0.0 to 1.0), computed on the\npre-conditioning feed. 0.0 before the first "
     "chunk or with VAD off.",
     nullptr},
    {"sample_rate", file_sample_rate, nullptr, "The target output rate every delivered chunk carries.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot file_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(file_dealloc)},
    {Py_tp_methods, file_methods},
    {Py_tp_getset, file_getset},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION makes calling the type itself fail, so every instance comes from
// new_file_object.
PyType_Spec file_spec = {"vorlume._vorlume.FileBridge", sizeof(FileObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, file_slots};
std::atomic<PyObject*> file_type_slot{nullptr};

}  // namespace

// The type is built from `file_spec` on first request and reused from `file_type_slot` after that.
PyTypeObject* file_bridge_type() { return type_once(file_type_slot, &file_spec); }

}  // namespace vorlume::py
