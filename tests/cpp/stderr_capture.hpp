// Redirects file descriptor 2 into an unlinked temporary file for the
// lifetime of the object: a file never fills, so a writer can never block on
// it the way it would on a pipe nobody reads.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vorlume::testing {

class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()) {
        saved_ = ::dup(STDERR_FILENO);
        if (file_ != nullptr) ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        if (file_ != nullptr) std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far.
    std::string take() {
        std::string text;
        if (file_ == nullptr) return text;
        char buf[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, at);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return text;
    }

    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }

private:
    std::FILE* file_;
    int saved_ = -1;
};

// The lines this library wrote: the sound client libraries may add warnings of
// their own, which are no concern of the tests.
inline std::vector<std::string> own_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, 9, "vorlume: ") == 0) lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

}  // namespace vorlume::testing
