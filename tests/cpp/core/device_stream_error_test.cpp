/*
 * Checks how a device stream error is reported. Forwarding an error through a StreamErrorHandler
 * writes one prefixed line to stderr and clears the shared running flag. An error that arrives
 * while the handler's lock is held is dropped, with no output and the flag left set. A closed
 * stderr does not stop the flag from being cleared. EngineError::device_failed keeps the
 * DeviceError as a cause that can be cast back to its type.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "core/audio/stream_error.hpp"
#include "stderr_capture.hpp"

namespace vorlume {
namespace {

using backend::DeviceError;
using Kind = backend::DeviceError::Kind;
using testing::StderrCapture;

// Fixture that shares one atomic running flag, starting true, with the sink inside the handler, so
// a test can read the flag after the handler acts. running is declared before handler, so it is
// initialized first and the sink gets the live pointer.
struct Reported {
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    StreamErrorHandler handler{StreamErrorSink(running)};
};

TEST(StreamErrorReporting, OneErrorOneExactLineAndFlagCleared) {
    Reported r;
    StderrCapture err;
    forward_stream_error(r.handler, DeviceError::device_gone());
    EXPECT_EQ(err.take(),
              "vorlume: audio device error: The requested device is no longer available. For example, it has been "
              "unplugged.\n");
    EXPECT_FALSE(r.running->load());
}

TEST(StreamErrorReporting, SequentialErrorsEachGiveALine) {
    Reported r;
    StderrCapture err;
    // Three direct calls with no lock held across them: none is dropped, each adds its own line in
    // call order, and the flag stays cleared.
    r.handler.on_error(DeviceError::of(Kind::MustRebuild));
    r.handler.on_error(DeviceError::of(Kind::Xrun));
    r.handler.on_error(DeviceError::backend("server went away"));
    EXPECT_EQ(err.take(),
              "vorlume: audio device error: The stream configuration is no longer valid and must be rebuilt.\n"
              "vorlume: audio device error: Buffer underrun/overrun occurred.\n"
              "vorlume: audio device error: A backend-specific error has occurred: server went away\n");
    EXPECT_FALSE(r.running->load());
}

TEST(StreamErrorReporting, ErrorWhileAnotherIsReportedIsDropped) {
    Reported r;
    StderrCapture err;
    {
        // The test holds the handler's lock: a report is in flight.
        std::lock_guard in_flight(r.handler.lock());
        // The call returns even though the lock is held. The expectations below require that it
        // writes nothing and leaves the flag true.
        forward_stream_error(r.handler, DeviceError::device_gone());
    }
    EXPECT_EQ(err.take(), "");
    EXPECT_TRUE(r.running->load());
}

TEST(StreamErrorReporting, UnwritableStderrStillClearsFlag) {
    Reported r;
    // fd 2 is saved with dup and then closed, so the report cannot be written. dup2 restores
    // stderr before the check so later output still works.
    const int saved = ::dup(STDERR_FILENO);
    ::close(STDERR_FILENO);
    forward_stream_error(r.handler, DeviceError::device_gone());
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_FALSE(r.running->load());
}

TEST(StreamErrorReporting, DeviceFailedKeepsTheLayerErrorAsCause) {
    auto error = EngineError::device_failed(std::make_unique<DeviceError>(DeviceError::of(Kind::StreamDeviceGone)));
    EXPECT_EQ(error.kind(), EngineError::Kind::DeviceFailed);
    ASSERT_NE(dynamic_cast<const DeviceError*>(error.cause()), nullptr);
    // The text comes from the StreamDeviceGone kind itself, which is not the same text as
    // DeviceError::device_gone() in the first test.
    EXPECT_EQ(error.message(),
              "vorlume: audio device error: the device associated with the stream is no longer available");
}

}  // namespace
}  // namespace vorlume
