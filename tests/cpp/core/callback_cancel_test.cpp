// libjack stops its client threads with an asynchronous pthread_cancel and
// joins them. A cancellation that lands inside one of the device layer's
// callbacks must neither abort the process (an unwind through a noexcept
// frame, or into a catch (...) that swallows it) nor leave the callback gate
// entered: the thread ends once the callback is done.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <soundio/soundio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "core/audio/soundio_callbacks.hpp"

namespace vorlume::backend::soundio {
namespace {

// What a callback of the engine does inside the gate: the first call tells
// the test which thread it is on, lets it be cancelled at any instruction,
// and, where it is to be caught inside, works on until the test has asked
// for the cancellation.
struct Inside {
    std::atomic<bool> entered{false};
    std::atomic<bool> go_on{false};
    std::atomic<bool> done{false};
    std::atomic<pthread_t> thread{};
    bool hold = true;

    void visit() {
        if (entered.load()) return;
        (void)pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
        thread.store(pthread_self());
        entered.store(true);
        while (hold && !go_on.load()) {
        }
        done.store(true);
    }
};

struct HeldInput final : InputCallback {
    Inside* inside;
    explicit HeldInput(Inside* in) : inside(in) {}
    void on_input(std::span<const float>) noexcept override { inside->visit(); }
};
struct HeldOutput final : OutputCallback {
    Inside* inside;
    explicit HeldOutput(Inside* in) : inside(in) {}
    void on_output(std::span<float> out) noexcept override {
        std::fill(out.begin(), out.end(), 0.0f);
        inside->visit();
    }
};
struct HeldError final : ErrorCallback {
    Inside* inside;
    explicit HeldError(Inside* in) : inside(in) {}
    void on_error(DeviceError) noexcept override { inside->visit(); }
};

enum class Callback { Write, Read, OutputError, InputError };

struct CancelCase {
    std::string name;
    Callback callback;
    bool gate_open;

    friend void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }
};

void wait_for(const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::yield();
}

// Waits until the thread with this handle has ended: a signal to it fails,
// or a join succeeds (glibc answers a signal to a thread that has ended but
// is not joined yet as if it ran).
void wait_until_ended(pthread_t thread) {
    while (pthread_kill(thread, 0) != ESRCH && pthread_tryjoin_np(thread, nullptr) != 0) std::this_thread::yield();
}

// The error callbacks, called on a thread of the test's that takes
// cancellation asynchronously, as libjack's threads do.
void* call_error_callback(void* arg) {
    auto* run = static_cast<std::function<void()>*>(arg);
    (void)pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    for (;;) (*run)();
    return nullptr;
}

// Opens and starts a mono float stream whose callbacks are set.
template <typename Stream>
bool start_mono(Stream* stream, void* state, int (*open)(Stream*), int (*start)(Stream*)) {
    if (!stream) return false;
    stream->format = SoundIoFormatFloat32NE;
    stream->layout = *soundio_channel_layout_get_default(1);
    stream->sample_rate = 48000;
    stream->userdata = state;
    return open(stream) == SoundIoErrorNone && start(stream) == SoundIoErrorNone;
}

// The case, in a child process: an abort or a hang there fails the case
// without taking the test binary with it.
int run_case(const CancelCase& c) {
    alarm(60);  // a gate left entered would hang the release
    Inside inside;
    inside.hold = c.gate_open;
    OutputState out_state;
    InputState in_state;
    HeldOutput render(&inside);
    HeldInput data(&inside);
    HeldError error(&inside);
    out_state.render = &render;
    out_state.error = &error;
    out_state.channels = 1;
    out_state.scratch.assign(kScratchFrames, 0.0f);
    in_state.data = &data;
    in_state.error = &error;
    in_state.channels = 1;
    in_state.staging.assign(64, 0.0f);
    out_state.jack = std::make_shared<JackQueue::Client>();
    in_state.jack = std::make_shared<JackQueue::Client>();

    pthread_t target{};
    std::function<void()> error_call;
    SoundIoOutStream out_stub{};
    SoundIoInStream in_stub{};
    if (c.callback == Callback::OutputError || c.callback == Callback::InputError) {
        out_stub.userdata = &out_state;
        in_stub.userdata = &in_state;
        if (!c.gate_open) {
            out_state.detach();
            in_state.detach();
        }
        error_call = c.callback == Callback::OutputError
                         ? std::function<void()>([&] { output_error_callback(&out_stub, SoundIoErrorStreaming); })
                         : std::function<void()>([&] { input_error_callback(&in_stub, SoundIoErrorStreaming); });
        if (pthread_create(&target, nullptr, call_error_callback, &error_call) != 0) return 10;
        if (c.gate_open) wait_for(inside.entered);
    } else {
        // The read and write callbacks on a real stream of the sound
        // library's, on its own thread (its Dummy back end's).
        SoundIo* sio = soundio_create();
        if (!sio || soundio_connect_backend(sio, SoundIoBackendDummy) != SoundIoErrorNone) return 11;
        soundio_flush_events(sio);
        const bool output = c.callback == Callback::Write;
        SoundIoDevice* dev = soundio_get_output_device(sio, soundio_default_output_device_index(sio));
        if (!output) dev = soundio_get_input_device(sio, soundio_default_input_device_index(sio));
        if (!dev) return 12;
        bool started;
        if (output) {
            SoundIoOutStream* stream = soundio_outstream_create(dev);
            stream->write_callback = write_callback;
            stream->error_callback = output_error_callback;
            stream->underflow_callback = ignore_underflow;
            started = start_mono(stream, &out_state, soundio_outstream_open, soundio_outstream_start);
        } else {
            SoundIoInStream* stream = soundio_instream_create(dev);
            stream->read_callback = read_callback;
            stream->error_callback = input_error_callback;
            stream->overflow_callback = ignore_overflow;
            started = start_mono(stream, &in_state, soundio_instream_open, soundio_instream_start);
        }
        if (!started) return 13;
        // Neither stream nor context is destroyed: the library's thread is
        // cancelled under them.
        wait_for(inside.entered);
        if (!c.gate_open) {
            wait_for(inside.done);
            if (output) out_state.detach();
            else in_state.detach();
        }
    }
    if (!target) target = inside.thread.load();
    if (c.gate_open && !inside.entered.load()) return 15;
    if (pthread_cancel(target) != 0) return 16;
    inside.go_on.store(true);
    wait_until_ended(target);  // the alarm ends a thread that never does
    if (c.gate_open && !inside.done.load()) return 18;  // cancelled before the callback had done its work
    // The gate is free: the release's close returns.
    out_state.detach();
    in_state.detach();
    return 0;
}

class CallbackCancel : public testing::TestWithParam<CancelCase> {};

TEST_P(CallbackCancel, ACancellationInsideEndsTheThreadOnceTheCallbackIsDone) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds signals back and delivers them at points inside
    // its own runtime, which an asynchronous cancellation cannot unwind.
    GTEST_SKIP() << "asynchronous cancellation under ThreadSanitizer";
#endif
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(run_case(GetParam()));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CallbackCancel,
    testing::Values(CancelCase{"WriteGateOpen", Callback::Write, true},
                    CancelCase{"WriteGateClosed", Callback::Write, false},
                    CancelCase{"ReadGateOpen", Callback::Read, true},
                    CancelCase{"ReadGateClosed", Callback::Read, false},
                    CancelCase{"OutputErrorGateOpen", Callback::OutputError, true},
                    CancelCase{"OutputErrorGateClosed", Callback::OutputError, false},
                    CancelCase{"InputErrorGateOpen", Callback::InputError, true},
                    CancelCase{"InputErrorGateClosed", Callback::InputError, false}),
    [](const testing::TestParamInfo<CancelCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vorlume::backend::soundio
