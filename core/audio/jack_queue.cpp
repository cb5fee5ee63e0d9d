#include "core/audio/jack_queue.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "core/audio/unix_socket.hpp"

namespace vorlume::backend {
#if defined(__linux__)
namespace {

// Where libjack keeps its servers' and clients' sockets, "jack_<name>_...".
constexpr std::string_view kJackSockets = "/dev/shm/jack_";

}  // namespace
#endif

JackServer jack_server() {
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    JackServer server{name ? name : "default", {}};
#if defined(__linux__)
    // As libjack names it: "/dev/shm/jack_<server>_<uid>_0", or without the
    // user's id for a server shared between users ("promiscuous"), with '/'
    // and '\' in the server's name written as '_'.
    std::string file = server.name;
    for (char& c : file)
        if (c == '/' || c == '\\') c = '_';
    const std::string folder(kJackSockets);
    if (std::getenv("JACK_PROMISCUOUS_SERVER")) server.socket = folder + file + "_0";
    else server.socket = folder + file + "_" + std::to_string(::geteuid()) + "_0";
#endif
    // Not known elsewhere: every error reported for a client counts as its
    // server's shutdown, the side on which nothing crashes, and every client
    // counts as on one server.
    return server;
}

bool jack_notices_handled() {
#if defined(__linux__)
    // A client's notification socket is named after the client, in the same
    // folder; the server connected to it.
    return notices_handled(std::string(kJackSockets));
#else
    return true;
#endif
}

std::optional<SocketFile> SocketFile::at(const std::string& path) {
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    SocketFile file;
    file.device = st.st_dev;
    file.inode = st.st_ino;
#if defined(__APPLE__)
    file.changed = st.st_ctimespec;
#else
    file.changed = st.st_ctim;
#endif
    return file;
}

bool same_server_listens(const std::string& path, const SocketFile& file) {
    if (SocketFile::at(path) != file) return false;
    if (!listens_at(path)) return false;
    return SocketFile::at(path) == file;
}

JackQueue::JackQueue(std::function<JackServer()> server, Clock::duration death_notice_wait,
                     Clock::duration cleanup_wait, std::function<bool()> notices_handled, Clock::duration notice_wait)
    : server_(std::move(server)),
      death_notice_wait_(death_notice_wait),
      cleanup_wait_(cleanup_wait),
      notices_handled_(std::move(notices_handled)),
      notice_wait_(notice_wait) {}

JackQueue::~JackQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void JackQueue::judge_errors(std::uint64_t first, std::uint64_t last) {
    // A freed client is never closed, and libjack has stopped its threads.
    std::erase_if(open_clients_, [this](const std::shared_ptr<Client>& client) { return freed(*client); });
    // Each server is asked once a judgement, however many of its clients
    // have errors.
    struct Look {
        const Client* client;
        bool gone;
    };
    std::vector<Look> looked;
    auto server_gone = [&looked](const Client& client) {
        if (!client.server_) return true;
        for (const Look& look : looked)
            if (look.client->socket_ == client.socket_ && *look.client->server_ == *client.server_) return look.gone;
        const bool gone = !same_server_listens(client.socket_, *client.server_);
        looked.push_back({&client, gone});
        return gone;
    };
    for (const std::shared_ptr<Client>& client : open_clients_) {
        const std::uint32_t errors = client->errors_.load(std::memory_order_acquire);
        const bool fresh = errors != client->errors_judged_;
        if (!fresh && !client->watched_) continue;
        client->errors_judged_ = errors;
        if (!server_gone(*client)) {
            if (!client->watched_) client->watched_ = Window{first, last};
            continue;
        }
        if (fresh) {
            count_shutdown(Window{first, last});
            client->reported_gone_ = true;
        }
        // A server that stops by itself tells its clients before its socket
        // goes: an error judged while it was still there counts from then.
        if (client->watched_) count_shutdown(*client->watched_);
        client->watched_.reset();
    }
}

void JackQueue::count_shutdown(Window finder) {
    const std::uint64_t ran = opens_.load(std::memory_order_acquire);
    // Clients opened before the open that found the mark are freed; of the
    // opens that may have, the latest that ran counts, and one still to come
    // frees at its turn.
    if (finder.first <= ran)
        freed_before_.store(std::max(freed_before_.load(std::memory_order_acquire), std::min(finder.last, ran)),
                            std::memory_order_release);
    if (finder.last > ran) free_at_ = std::max(free_at_, finder.last);
}

std::shared_future<int> JackQueue::open(std::shared_ptr<Client> client, std::function<int()> call) {
    auto answer = std::make_shared<std::promise<int>>();
    std::shared_future<int> result = answer->get_future().share();
    push([this, client = std::move(client), call = std::move(call), answer] {
        const JackServer target = server_();
        const std::uint64_t number = opens_.load(std::memory_order_acquire) + 1;
        // An error recorded by now came before this open looked for the mark.
        judge_errors(number, number);
        client->server_name_ = target.name;
        client->socket_ = target.socket;
        if (std::shared_ptr<Client> there = other_server(number, target.socket)) {
            client->refusal_ = "the JACK server \"" + target.name +
                               "\" cannot be used while this process has streams on the JACK server \"" +
                               there->server_name_ + "\": stop those streams first";
            answer->set_value(kOtherServer);
            return;
        }
        const bool frees = free_at_ >= number;
        if (frees) await_death_reports(number);
        await_notices();
        opens_.store(number, std::memory_order_release);
        if (frees) freed_before_.store(number, std::memory_order_release);
        const std::optional<SocketFile> before = SocketFile::at(client->socket_);
        running(Running{client->socket_, before, Clock::now()});
        const int err = call();
        running(std::nullopt);
        const std::optional<SocketFile> after = SocketFile::at(client->socket_);
        client->server_ = before && before == after ? before : std::nullopt;
        client->opened_as_.store(number, std::memory_order_release);
        if (err == 0) open_clients_.push_back(client);
        // A failed open's own notification thread, which runs from its
        // connect on, may have found the server gone and set libjack's mark
        // with no callback to report it: the next open frees every client.
        if (err != 0 && before && !same_server_listens(client->socket_, *before))
            count_shutdown(Window{number + 1, number + 1});
        // One recorded while the open ran may have come before it looked for
        // the mark, or after: then the next open finds it.
        judge_errors(number, number + 1);
        answer->set_value(err);
    });
    return result;
}

std::shared_ptr<JackQueue::Client> JackQueue::other_server(std::uint64_t number, const std::string& target) {
    const Clock::time_point deadline = Clock::now() + death_notice_wait_;
    for (;;) {
        // An open that finds libjack's mark frees every client opened before it.
        if (free_at_ >= number) return nullptr;
        bool gone = false;
        for (const std::shared_ptr<Client>& client : open_clients_) {
            if (client->socket_ == target || freed(*client)) continue;
            if (client->server_ && same_server_listens(client->socket_, *client->server_)) return client;
            gone = gone || !client->death_waited_;
        }
        // Its clients learn of the death from their own sockets, at once but
        // for the scheduler; one that has not marked it yet would be left in
        // libjack's table beside the new server's clients. Waited for once.
        if (!gone) return nullptr;
        if (Clock::now() >= deadline) {
            for (const std::shared_ptr<Client>& client : open_clients_)
                if (client->socket_ != target) client->death_waited_ = true;
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        judge_errors(number, number);
    }
}

void JackQueue::await_death_reports(std::uint64_t number) {
    // libjack's clean-up cancels each client's notification thread, which
    // holds libjack's lock while it handles a notice: a thread that has
    // reported the death has read its last one.
    const Clock::time_point deadline = Clock::now() + cleanup_wait_;
    auto unreported = [this] {
        return std::any_of(open_clients_.begin(), open_clients_.end(), [](const std::shared_ptr<Client>& client) {
            return !client->reported_gone_ && !client->death_waited_;
        });
    };
    while (unreported() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        judge_errors(number, number);
    }
    for (const std::shared_ptr<Client>& client : open_clients_) client->death_waited_ = true;
}

void JackQueue::await_notices() const {
    // The notices of the last open or close, sent to every other client
    // without waiting for them, are in their sockets by the time it
    // returned; a close or a clean-up that cancels a thread still handling
    // one sticks (see above).
    const Clock::time_point deadline = Clock::now() + notice_wait_;
    while (!notices_handled_() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::shared_future<int> JackQueue::call(std::function<int()> call) {
    auto answer = std::make_shared<std::promise<int>>();
    std::shared_future<int> result = answer->get_future().share();
    push([call = std::move(call), answer] { answer->set_value(call()); });
    return result;
}

void JackQueue::close(std::shared_ptr<Client> client, std::function<void()> close,
                      std::function<void(bool)> then) {
    push([this, client = std::move(client), close = std::move(close), then = std::move(then)] {
        // Judged while its server's state is fresh; the next open would be
        // the first to find a mark.
        const std::uint64_t next = opens_.load(std::memory_order_acquire) + 1;
        judge_errors(next, next);
        const bool safe = !freed(*client);
        if (safe) {
            await_notices();
            running(Running{client->socket_, client->server_, Clock::now()});
            close();
            running(std::nullopt);
            std::erase(open_clients_, client);
        }
        then(safe);
    });
}

void JackQueue::running(std::optional<Running> call) {
    std::lock_guard lock(running_mutex_);
    running_ = std::move(call);
}

bool JackQueue::stuck(Clock::duration after) const {
    std::optional<Running> call;
    {
        std::lock_guard lock(running_mutex_);
        call = running_;
    }
    if (!call || Clock::now() - call->since < after) return false;
    // A call that waits for a server that does not answer waits on its
    // socket, that server stopped or its queue full. Where libjack is stuck,
    // the queue's thread, or a notification thread that the server waits
    // for, sleeps on the lock of a thread that was cancelled holding it.
    if (!call->server || SocketFile::at(call->socket) != call->server) return false;
    return listener_at(call->socket) == Listener::Running && waits_on_an_abandoned_lock();
}

bool JackQueue::freed(const Client& client) const {
    const std::uint64_t opened_as = client.opened_as_.load(std::memory_order_acquire);
    return opened_as != 0 && opened_as < freed_before_.load(std::memory_order_acquire);
}

void JackQueue::push(std::function<void()> job) {
    std::call_once(started_, [this] { thread_ = std::thread([this] { serve(); }); });
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void JackQueue::serve() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

}  // namespace vorlume::backend
