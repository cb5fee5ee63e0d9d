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
// What libjack does when a server goes (libjack 1.9.21):
// - a client whose connection to its server breaks marks, for the whole
//   process, that a server was closed, and only then calls its shutdown
//   callback, which libsoundio turns into a stream's error callback or its
//   context's disconnect;
// - the next jack_client_open of the process, failed or not, finds that mark
//   and closes and deletes every client the process holds, on whatever
//   server; a later jack_client_close of one of them crashes, and a client
//   freed that way never reports its own shutdown;
// - a change of a server's buffer size or sample rate sets no mark, although
//   libsoundio reports it through the same error callback, with the same code.
//
// The rule built on it: a close never runs for a client that libjack may
// already have freed, and runs for every other one. An error reported for a
// client counts as a shutdown only where, judged on this thread before the
// next open or close, the client's server is no longer there: its socket, as
// the client's open found it, is gone, refuses connections or is a new file
// (a server started again under the same name). A frozen server is there.
// Once an open has run after such a shutdown, every client opened before it
// counts as freed; an error recorded while an open runs counts as recorded
// before it, and as before the next one too, which may be the open that
// finds the mark. A server stopped by a signal tells its clients before its
// socket goes: an error judged at a server still there is looked at again at
// each later judgement, and where its server has gone by then it counts from
// the open that followed the error.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorlume::backend {

// The socket at which a jack_client_open of this process, run now, looks for
// its server, as libjack builds it: the server named by JACK_DEFAULT_SERVER,
// else "default", in JACK's folder, with the user's id unless
// JACK_PROMISCUOUS_SERVER is set. Empty where it is not known (off Linux).
std::string jack_socket_path();

// A socket file as stat finds it. A tmpfs inode number alone can be reused
// by a new file; with its device and change time it names one file.
struct SocketFile {
    dev_t device = 0;
    ino_t inode = 0;
    timespec changed{};

    bool operator==(const SocketFile& other) const {
        return device == other.device && inode == other.inode && changed.tv_sec == other.changed.tv_sec &&
               changed.tv_nsec == other.changed.tv_nsec;
    }
    // The socket at `path`, or nothing where there is none.
    static std::optional<SocketFile> at(const std::string& path);
};

// Whether the server that listened at `path` as `file` still does: the file
// is the same before and after a connect that it takes, or that its full
// queue turns away (a frozen server).
bool same_server_listens(const std::string& path, const SocketFile& file);

class JackQueue {
    // The opens, by number, that may be the first to find the mark a
    // shutdown set.
    struct Window {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
    };

public:
    // One JACK client (a context's own, or a stream's).
    class Client {
    public:
        // libsoundio reported an error for the client: its server's shutdown,
        // or a change of its buffer size or sample rate (see above). From any
        // thread, the device callbacks' included: one atomic add.
        void record_error() noexcept { errors_.fetch_add(1, std::memory_order_release); }

    private:
        friend class JackQueue;
        std::atomic<std::uint32_t> errors_{0};
        std::atomic<std::uint64_t> opened_as_{0};  // the number of its open among the queue's
        // The queue's thread only.
        std::uint32_t errors_judged_ = 0;
        std::string socket_;
        // The server's socket file, the same before and after the open; none
        // where it was missing or changed (the server then counts as gone).
        std::optional<SocketFile> server_;
        // Set where an error was judged at a server still there, which is
        // looked at again at each judgement: a server that stops tells its
        // clients before its socket goes.
        std::optional<Window> watched_;
    };

    // `socket_path` gives the socket an open would look for its server at,
    // asked on the queue's thread just before each open.
    explicit JackQueue(std::function<std::string()> socket_path = jack_socket_path);
    // Waits for the calls already queued: the one that owns the queue in
    // production (the audio host) is never destroyed.
    ~JackQueue();
    JackQueue(const JackQueue&) = delete;
    JackQueue& operator=(const JackQueue&) = delete;

    // Queues the open of `client`; `call` gives libsoundio's error code, 0
    // where the client was opened. Every open counts, failed or not: libjack
    // looks for its mark at each.
    std::shared_future<int> open(std::shared_ptr<Client> client, std::function<int()> call);

    // Queues a call on an opened client that talks to its server (a start).
    std::shared_future<int> call(std::function<int()> call);

    // Queues the close of `client`, run unless freed(client) holds when it
    // is its turn. `then` runs on the queue's thread right after, told
    // whether the close ran; it must not throw.
    void close(std::shared_ptr<Client> client, std::function<void()> close, std::function<void(bool closed)> then);

    // Whether libjack may have freed `client`: an open ran after a shutdown
    // that came after the client's own open. Once true it stays true. From
    // any thread: an answer out of date can only say "not freed", and the
    // queue asks again at the close itself.
    bool freed(const Client& client) const;

private:
    void push(std::function<void()> job);
    void serve();
    // The queue's thread: judges the errors recorded since the last look,
    // whose mark, if they set one, the opens in [first, last] may find, and
    // looks again at the servers of errors judged there before.
    void judge_errors(std::uint64_t first, std::uint64_t last);
    // The queue's thread: a shutdown whose mark the opens of `finder` may find.
    void count_shutdown(Window finder);

    std::function<std::string()> socket_path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::once_flag started_;
    std::thread thread_;
    // Written by the queue's thread only.
    std::atomic<std::uint64_t> opens_{0};
    // Clients opened before the open of this number may have been freed.
    std::atomic<std::uint64_t> freed_before_{0};
    // The queue's thread only: the clients opened and neither closed nor
    // freed, and the last open that frees the clients opened before it, for
    // a shutdown already judged.
    std::vector<std::shared_ptr<Client>> open_clients_;
    std::uint64_t free_at_ = 0;
};

}  // namespace vorlume::backend
