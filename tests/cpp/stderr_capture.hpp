// Redirects file descriptor 2 into a pipe for the lifetime of the object.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace vorlume::testing {

class StderrCapture {
public:
    StderrCapture() {
        ::signal(SIGPIPE, SIG_IGN);  // a closed pipe must not kill the test binary
        saved_ = ::dup(STDERR_FILENO);
        int fds[2];
        if (::pipe(fds) == 0) {
            read_end_ = fds[0];
            ::fcntl(read_end_, F_SETFL, O_NONBLOCK);
            ::dup2(fds[1], STDERR_FILENO);
            ::close(fds[1]);
        }
    }
    ~StderrCapture() {
        restore();
        if (read_end_ >= 0) ::close(read_end_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far.
    std::string take() {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(read_end_, buf, sizeof buf);
            if (n <= 0) break;
            text_.append(buf, static_cast<std::size_t>(n));
        }
        return text_;
    }

    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }

private:
    int saved_ = -1;
    int read_end_ = -1;
    std::string text_;
};

}  // namespace vorlume::testing
