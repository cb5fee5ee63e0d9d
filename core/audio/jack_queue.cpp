#include "core/audio/jack_queue.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "core/audio/unix_socket.hpp"

namespace vorlume::backend {

bool jack_server_listens() {
#if defined(__linux__)
    // As libjack names it: "/dev/shm/jack_<server>_<uid>_0", with '/' and
    // '\' in the server's name written as '_'.
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    std::string server = name ? name : "default";
    for (char& c : server)
        if (c == '/' || c == '\\') c = '_';
    return listens_at("/dev/shm/jack_" + server + "_" + std::to_string(::geteuid()) + "_0");
#else
    // Where the server's socket is not known, every failed open counts as a
    // server gone: the side on which nothing crashes.
    return false;
#endif
}

JackQueue::JackQueue(std::function<bool()> server_there) : server_there_(std::move(server_there)) {}

JackQueue::~JackQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

std::shared_future<int> JackQueue::open(std::shared_ptr<Client> client, std::function<int()> call,
                                        bool (*failed)(int)) {
    auto answer = std::make_shared<std::promise<int>>();
    std::shared_future<int> result = answer->get_future().share();
    push([this, client = std::move(client), call = std::move(call), failed, answer] {
        const int err = call();
        const std::uint64_t number = opens_.fetch_add(1, std::memory_order_acq_rel) + 1;
        client->opened_as_.store(number, std::memory_order_release);
        // At once, so no later open can put a server back at the socket first.
        if (failed(err) && !server_there_()) gone_before_.store(number, std::memory_order_release);
        answer->set_value(err);
    });
    return result;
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
        const bool safe = !keeps(*client);
        if (safe) close();
        then(safe);
    });
}

bool JackQueue::keeps(const Client& client) const {
    const std::uint64_t opened_as = client.opened_as_.load(std::memory_order_acquire);
    if (opens_.load(std::memory_order_acquire) <= opened_as) return false;
    return client.shut_down_.load(std::memory_order_acquire) ||
           opened_as < gone_before_.load(std::memory_order_acquire);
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
