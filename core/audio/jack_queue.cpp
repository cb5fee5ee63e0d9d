#include "core/audio/jack_queue.hpp"

#include <utility>

namespace vorlume::backend {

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
        if (failed(err)) ++failed_opens_;
        // A client whose own open failed has nothing a close could crash on.
        client->failed_opens_seen = failed_opens_;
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
        const bool safe = client->failed_opens_seen == failed_opens_;
        if (safe) close();
        then(safe);
    });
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
