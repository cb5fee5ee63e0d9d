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
// A client whose server has gone may crash jack_client_close once another
// jack_client_open of the process has run: libjack may free what it holds of
// such clients at that open. libjack's lock promises no order between the
// calls waiting on it; this queue does. Just before it starts a close it asks
// whether both hold: an open has run since the client's own, and the client's
// server may have gone since then (see keeps). If so the close is not run:
// what it would have freed is kept for the life of the process. A server that
// refuses a client or a port has not gone, and its clients close as usual.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace vorlume::backend {

// Whether a JACK server listens where a jack_client_open of this process
// looks for it: the server named by JACK_DEFAULT_SERVER, else "default", at
// its socket in JACK's folder. Asks the socket itself, never libjack (an open
// used as a probe is itself an open). A killed server leaves its socket file
// behind, which refuses connections; a frozen one is still there. Linux only:
// elsewhere the answer is no.
bool jack_server_listens();

class JackQueue {
public:
    // One JACK client (a context's own, or a stream's).
    class Client {
    public:
        // libsoundio reported that the client's server shut down (a stream's
        // error callback, a context's disconnect). From any thread, the
        // device callbacks' included: a store, no lock, no allocation.
        void record_shutdown() noexcept { shut_down_.store(true, std::memory_order_release); }

    private:
        friend class JackQueue;
        std::atomic<bool> shut_down_{false};
        std::atomic<std::uint64_t> opened_as_{0};  // the number of its open among the queue's
    };

    // `server_there` is asked on the queue's thread right after an open
    // failed, before anything else runs there.
    explicit JackQueue(std::function<bool()> server_there = jack_server_listens);
    // Waits for the calls already queued: the one that owns the queue in
    // production (the audio host) is never destroyed.
    ~JackQueue();
    JackQueue(const JackQueue&) = delete;
    JackQueue& operator=(const JackQueue&) = delete;

    // Queues the open of `client`; `call` gives libsoundio's error code, and
    // `failed` says which codes may mean that the server was not reached.
    // After such a code, a server found not listening marks every client
    // opened before as one whose server may have gone, for good: a server
    // that listens there later may be a new one under the same name.
    std::shared_future<int> open(std::shared_ptr<Client> client, std::function<int()> call, bool (*failed)(int));

    // Queues a call on an opened client that talks to its server (a start).
    std::shared_future<int> call(std::function<int()> call);

    // Queues the close of `client`, run unless keeps(client) holds when it
    // is its turn. `then` runs on the queue's thread right after, told
    // whether the close ran; it must not throw.
    void close(std::shared_ptr<Client> client, std::function<void()> close, std::function<void(bool closed)> then);

    // Whether `client` must not be closed: an open has run since its own,
    // and its server may have gone since then (a shutdown recorded for it, or
    // a failed open after it that found no server listening). Once true it
    // stays true. From any thread; the queue asks it again before a close.
    bool keeps(const Client& client) const;

private:
    void push(std::function<void()> job);
    void serve();

    std::function<bool()> server_there_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::once_flag started_;
    std::thread thread_;
    // Written by the queue's thread only.
    std::atomic<std::uint64_t> opens_{0};
    // Clients opened before the open of this number may have lost their server.
    std::atomic<std::uint64_t> gone_before_{0};
};

}  // namespace vorlume::backend
