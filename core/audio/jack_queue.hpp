// The one thread on which the audio host calls into libjack.
//
// libjack runs jack_client_open and jack_client_close under one process-wide
// lock of its own, held across the round trip to the server, and neither
// gives up on a server that does not answer. A close moved to a thread of its
// own would only move the wait to the next open. So every call that may open,
// start or close a JACK client goes through this queue: one thread runs them
// one at a time, in the order asked, and whoever asked waits for the answer
// as long as it chooses. At most one thread ever waits inside libjack.
//
// A client whose server has gone crashes in jack_client_close once a
// jack_client_open of the process has failed. libjack's lock promises no
// order between the calls waiting on it; this queue does. Just before it
// starts a close it asks whether an open has failed since the client was
// opened, and if so the close is not run: what it would have freed is kept
// for the life of the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace vorlume::backend {

class JackQueue {
public:
    // One JACK client (a context's own, or a stream's). Touched by the
    // queue's thread only.
    class Client {
        friend class JackQueue;
        std::uint64_t failed_opens_seen = 0;  // as of its open
    };

    JackQueue() = default;
    // Waits for the calls already queued: the one that owns the queue in
    // production (the audio host) is never destroyed.
    ~JackQueue();
    JackQueue(const JackQueue&) = delete;
    JackQueue& operator=(const JackQueue&) = delete;

    // Queues the open of `client`; `call` gives libsoundio's error code, and
    // `failed` says which codes mean that jack_client_open failed.
    std::shared_future<int> open(std::shared_ptr<Client> client, std::function<int()> call, bool (*failed)(int));

    // Queues a call on an opened client that talks to its server (a start).
    std::shared_future<int> call(std::function<int()> call);

    // Queues the close of `client`, run unless an open has failed since the
    // client's own. `then` runs on the queue's thread right after, told
    // whether the close ran; it must not throw.
    void close(std::shared_ptr<Client> client, std::function<void()> close, std::function<void(bool closed)> then);

private:
    void push(std::function<void()> job);
    void serve();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::once_flag started_;
    std::thread thread_;
    std::uint64_t failed_opens_ = 0;  // the queue's thread only
};

}  // namespace vorlume::backend
