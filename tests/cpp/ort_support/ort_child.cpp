// A child program for the ONNX Runtime loader and session tests: the runtime
// is process-wide state, so every scenario that succeeds runs in a fresh
// process. Each argument is one step; each step prints one line.
//   ensure | ensure=PATH     ensure_onnx_runtime without / with a path
//   ensure-hex=HEX           ensure_onnx_runtime with a path given as hex bytes (any byte, NUL too)
//   fork-ensure[=PATH]       fork; the child runs ensure and prints "child PID RESULT"
//   setenv=NAME=VALUE | unsetenv=NAME | chdir=DIR
//   open=MODEL | open-cuda=MODEL | run-silero | env? | pid
//   close-gate               what the exit hook does: no model call enters the runtime after it
// A result line is "ok" or "err<TAB>Kind<TAB>path<TAB>n1<TAB>n2<TAB>message".
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/inference.hpp"
#include "core/models/ort_runtime.hpp"

#include "../ort_leak_suppression.hpp"

namespace {

std::string describe(const vorlume::EngineError& e) {
    return std::string("err\t") + e.name() + "\t" + e.path() + "\t" + std::to_string(e.number1()) + "\t" +
           std::to_string(e.number2()) + "\t" + e.message();
}

template <typename T>
std::string describe(const vorlume::Result<T>& r) {
    return r ? std::string("ok") : describe(r.error());
}

std::optional<std::string_view> value_of(std::string_view arg, std::string_view command) {
    if (arg == command) return std::nullopt;
    return arg.substr(command.size() + 1);
}

bool is(std::string_view arg, std::string_view command) {
    return arg == command || (arg.starts_with(command) && arg.size() > command.size() && arg[command.size()] == '=');
}

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<vorlume::InferenceSession> session;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::string line;
        if (arg.starts_with("ensure-hex=")) {
            std::string path;
            for (std::size_t k = 11; k + 1 < arg.size(); k += 2) {
                path.push_back(static_cast<char>(std::stoi(std::string(arg.substr(k, 2)), nullptr, 16)));
            }
            line = describe(vorlume::ensure_onnx_runtime(std::string_view(path)));
        } else if (is(arg, "ensure")) {
            line = describe(vorlume::ensure_onnx_runtime(value_of(arg, "ensure")));
        } else if (is(arg, "fork-ensure")) {
            std::fflush(stdout);
            const pid_t child = ::fork();
            if (child < 0) return 3;
            if (child == 0) {
                const auto r = vorlume::ensure_onnx_runtime(value_of(arg, "fork-ensure"));
                std::printf("child %d %s\n", static_cast<int>(::getpid()), describe(r).c_str());
                std::fflush(stdout);
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            line = "parent " + std::to_string(::getpid()) + " child-exit " + std::to_string(status);
        } else if (arg.starts_with("setenv=")) {
            const std::string spec(arg.substr(7));
            const auto eq = spec.find('=');
            ::setenv(spec.substr(0, eq).c_str(), spec.substr(eq + 1).c_str(), 1);
            line = "ok";
        } else if (arg.starts_with("unsetenv=")) {
            ::unsetenv(std::string(arg.substr(9)).c_str());
            line = "ok";
        } else if (arg.starts_with("chdir=")) {
            line = ::chdir(std::string(arg.substr(6)).c_str()) == 0 ? "ok" : "chdir failed";
        } else if (arg.starts_with("open=") || arg.starts_with("open-cuda=")) {
            const bool cuda = arg.starts_with("open-cuda=");
            vorlume::SessionConfig config;
            config.model_path = std::string(arg.substr(arg.find('=') + 1));
            config.provider = cuda ? vorlume::ExecutionProvider::Cuda : vorlume::ExecutionProvider::Cpu;
            auto opened = vorlume::OrtSession::open(std::move(config));
            line = describe(opened);
            if (opened) session = std::move(*opened);
        } else if (arg == "run-silero") {
            if (!session) return 4;
            const std::vector<float> input(576, 0.0f), state(256, 0.0f);
            const std::vector<std::int64_t> sr{16000};
            const std::int64_t input_shape[] = {1, 576}, state_shape[] = {2, 1, 128}, sr_shape[] = {1};
            const vorlume::InferenceInput inputs[] = {
                vorlume::InferenceInput::f32("input", input, input_shape),
                vorlume::InferenceInput::f32("state", state, state_shape),
                vorlume::InferenceInput::i64("sr", sr, sr_shape),
            };
            line = describe(session->run(inputs));
        } else if (arg == "close-gate") {
            vorlume::close_model_runs();
            line = vorlume::model_runs_open() ? "open" : "closed";
        } else if (arg == "env?") {
            line = vorlume::ort_environment_created() ? "env=1" : "env=0";
        } else if (arg == "pid") {
            line = "pid " + std::to_string(::getpid());
        } else {
            std::fprintf(stderr, "unknown step %s\n", argv[i]);
            return 2;
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    return 0;
}
