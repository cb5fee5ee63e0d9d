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
// the open that followed the error. An open that fails where its server has
// gone counts as such a shutdown too: its own client may have found the death
// and set the mark without a report.
//
// libjack serves one server per process: its table of clients is indexed by
// the reference number each client's own server gave it, and two servers
// hand out the same numbers; its graph and engine state follow the server of
// the latest open. A client on one server takes the table slot of a client on
// another, which the cleanup above then misses while it deletes what that
// client's threads still read. So the queue keeps the process's clients on
// one server: an open that would reach another server is refused while a
// client there, neither closed nor freed, has a server still there. A server
// started again under its name is the same server. Where the other server has
// gone, the open waits briefly until one of its clients has reported the
// death, so that libjack's mark is set and the open's cleanup frees them all.
//
// libjack 1.9.21 can stick in a close: jack_client_close cancels the client's
// notification thread asynchronously and then locks a process-wide mutex,
// which that thread holds while it handles the notice of a client's arrival
// or departure (sent to every client whenever one opens or closes, without
// waiting for them). A cancel that lands there leaves the mutex locked by a
// dead thread; the close waits for ever, and with it libjack's process-wide
// open lock; the clean-up inside an open, which closes every client, can
// stick the same way. Nothing outside libjack can free it: the queue only
// tells (stuck) a call that has run long past its time, while its server
// still runs and a thread of the process sleeps on a lock whose owner is
// gone, from one that waits for a server that does not answer. The queue
// keeps its own calls out of that window where it can: the notices of an
// open or a close are in the other clients' sockets by the time it returns,
// so each open and close first waits, for a bounded time, until every
// notification thread of the process waits on an empty socket; and a
// server's death reaches every client at once, so an open that frees every
// client first waits, briefly, until each has reported the death, after
// which its thread reads no more.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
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

// The server a jack_client_open of this process, run now, reaches: the one
// named by JACK_DEFAULT_SERVER, else "default", and its socket as libjack
// builds it, in JACK's folder, with the user's id unless
// JACK_PROMISCUOUS_SERVER is set. The socket is empty where it is not known
// (off Linux).
struct JackServer {
    std::string name;
    std::string socket;
};
JackServer jack_server();

// Whether every libjack notification thread of this process waits on an
// empty socket: none is handling a notice. True where it cannot be told.
bool jack_notices_handled();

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
    using Clock = std::chrono::steady_clock;

    // What open() answers, instead of running the call, where the client
    // would reach another server than the process's (see above); the
    // client's refusal() says which.
    static constexpr int kOtherServer = -2;
    // How long an open waits for a client of another server that has gone to
    // report the death, before it goes ahead without.
    static constexpr Clock::duration kDeathNoticeWait = std::chrono::seconds(2);
    // How long an open or a close waits for libjack's notification threads
    // to have handled the notices already sent, before it goes ahead. Long:
    // a thread cancelled while it handles one sticks libjack for good, the
    // server itself waits 2 s for each notice it needs answered, and the wait
    // costs nothing where every thread is idle.
    static constexpr Clock::duration kNoticeWait = std::chrono::seconds(10);

    // One JACK client (a context's own, or a stream's).
    class Client {
    public:
        // libsoundio reported an error for the client: its server's shutdown,
        // or a change of its buffer size or sample rate (see above). From any
        // thread, the device callbacks' included: one atomic add.
        void record_error() noexcept { errors_.fetch_add(1, std::memory_order_release); }

        // Once its open has answered: the socket of the server it reached.
        const std::string& socket() const { return socket_; }
        // Once its open has answered kOtherServer: why, for the caller's error.
        const std::string& refusal() const { return refusal_; }

    private:
        friend class JackQueue;
        std::atomic<std::uint32_t> errors_{0};
        std::atomic<std::uint64_t> opened_as_{0};  // the number of its open among the queue's
        // Written by the queue's thread at the open, before it answers.
        std::string server_name_;
        std::string socket_;
        std::string refusal_;
        // The server's socket file, the same before and after the open; none
        // where it was missing or changed (the server then counts as gone).
        std::optional<SocketFile> server_;
        // The queue's thread only.
        std::uint32_t errors_judged_ = 0;
        bool death_waited_ = false;  // an open waited out its server's death unreported
        bool reported_gone_ = false;  // an error of its own was judged at its server gone
        // Set where an error was judged at a server still there, which is
        // looked at again at each judgement: a server that stops tells its
        // clients before its socket goes.
        std::optional<Window> watched_;
    };

    // `server` gives the server an open would reach, asked on the queue's
    // thread just before each open; `death_notice_wait` bounds an open's wait
    // for a client of another server that has gone to report the death, and
    // `cleanup_wait` that of an open that frees every client for each of
    // them to report its server's death. `notices_handled` tells whether
    // every notification thread of the process waits on an empty socket,
    // asked before each open and close until it does, for `notice_wait` at
    // the most.
    explicit JackQueue(std::function<JackServer()> server = jack_server,
                       Clock::duration death_notice_wait = kDeathNoticeWait,
                       Clock::duration cleanup_wait = kDeathNoticeWait,
                       std::function<bool()> notices_handled = jack_notices_handled,
                       Clock::duration notice_wait = kNoticeWait);
    // Waits for the calls already queued: the one that owns the queue in
    // production (the audio host) is never destroyed.
    ~JackQueue();
    JackQueue(const JackQueue&) = delete;
    JackQueue& operator=(const JackQueue&) = delete;

    // Queues the open of `client`; `call` gives libsoundio's error code, 0
    // where the client was opened. Every open that runs counts, failed or
    // not: libjack looks for its mark at each. One that would reach another
    // server is not run, and answers kOtherServer.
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

    // The server an open run now would reach (see the constructor).
    JackServer server() const { return server_(); }

    // Whether libjack is stuck in this process (see above): a close, or an
    // open (whose clean-up closes), has run for longer than `after` while
    // its server still runs and takes connections, and a thread of the
    // process sleeps on a recursive lock whose owner thread no longer exists.
    // From any thread.
    bool stuck(Clock::duration after) const;

private:
    void push(std::function<void()> job);
    void serve();
    // The queue's thread: judges the errors recorded since the last look,
    // whose mark, if they set one, the opens in [first, last] may find, and
    // looks again at the servers of errors judged there before.
    void judge_errors(std::uint64_t first, std::uint64_t last);
    // The queue's thread: a shutdown whose mark the opens of `finder` may find.
    void count_shutdown(Window finder);
    // The queue's thread, before open number `number` at `target`: a client
    // of another server still there that this open would leave behind,
    // neither freed by it nor closed; else null. Where such a server has
    // gone, waits up to the constructor's bound for its death to be reported.
    std::shared_ptr<Client> other_server(std::uint64_t number, const std::string& target);
    // The queue's thread, before open number `number` where it frees every
    // client: waits up to the constructor's bound, once per client, for each
    // to report its server's death.
    void await_death_reports(std::uint64_t number);
    // The queue's thread, before an open or a close: waits up to the
    // constructor's bound until no notification thread handles a notice.
    void await_notices() const;

    std::function<JackServer()> server_;
    const Clock::duration death_notice_wait_;
    const Clock::duration cleanup_wait_;
    const std::function<bool()> notices_handled_;
    const Clock::duration notice_wait_;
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
    // The open or close the queue's thread runs: its server's socket as
    // found before it, and since when; for stuck(). An open closes clients
    // too, in libjack's clean-up after a server's death.
    struct Running {
        std::string socket;
        std::optional<SocketFile> server;
        Clock::time_point since;
    };
    void running(std::optional<Running> call);
    mutable std::mutex running_mutex_;
    std::optional<Running> running_;
};

}  // namespace vorlume::backend
