// Shared helpers of the ONNX Runtime, session and voice-activity tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/models/ort_runtime.hpp"

// Declared here so run_program can copy the parent's environment into the child's.
extern char** environ;

namespace vorlume::testing {

// A non-empty VORLUME_SOURCE_DIR in the environment wins. An unset or empty one falls back to the
// path compiled in as VORLUME_SOURCE_DIR.
inline std::filesystem::path source_dir() {
    if (const char* dir = std::getenv("VORLUME_SOURCE_DIR"); dir && *dir) return dir;
    return VORLUME_SOURCE_DIR;
}

// Only the exact value "true" counts. "1" or "TRUE" leave the test skippable instead of failing.
inline bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

// The real components live under the source tree's .deps directory, so each test binary finds them
// wherever it runs from.
inline std::filesystem::path real_ort_library() { return source_dir() / ".deps/onnxruntime/libonnxruntime.so"; }
inline std::filesystem::path real_ort_directory() { return source_dir() / ".deps/onnxruntime"; }
inline std::filesystem::path silero_model() { return source_dir() / ".deps/models/silero_vad.onnx"; }
inline std::filesystem::path fixture(const std::string& name) { return source_dir() / "tests/fixtures" / name; }

// A missing real component skips the test on a developer's machine and fails it in CI.
#define VORLUME_REQUIRE_FILE(path)                                                             \
    do {                                                                                       \
        if (!std::filesystem::exists(path)) {                                                  \
            if (::vorlume::testing::in_ci()) FAIL() << "missing test component " << (path);    \
            GTEST_SKIP() << "missing test component " << (path) << " (run scripts/bootstrap)"; \
        }                                                                                      \
    } while (0)

#define VORLUME_REQUIRE_REAL_ORT()                                    \
    do {                                                              \
        VORLUME_REQUIRE_FILE(::vorlume::testing::real_ort_library()); \
        VORLUME_REQUIRE_FILE(::vorlume::testing::silero_model());     \
    } while (0)

// Loads the real runtime into this process; every session test starts here.
#define VORLUME_ENSURE_REAL_ORT()                                                                        \
    do {                                                                                                 \
        VORLUME_REQUIRE_REAL_ORT();                                                                      \
        auto _ensured = ::vorlume::ensure_onnx_runtime(::vorlume::testing::real_ort_library().string()); \
        ASSERT_TRUE(_ensured.has_value()) << _ensured.error().message();                                 \
    } while (0)

// mkdtemp fills in the XXXXXX suffix and creates the directory atomically, so parallel tests never
// share one. Copying is deleted because each copy's destructor would remove the same tree.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vorlume-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // Errors are swallowed: a destructor must not throw, and a leftover temp directory must not
    // fail a test.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct ChildResult {
    int exit_code = -1;
    std::string out;
    std::string err;
    // Splits on newlines; a trailing newline yields no empty last element.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
};

// A file that could not be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a program in a fresh process with changes to the environment (a value
// of nullopt unsets the variable) and an optional working directory.
inline ChildResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const std::map<std::string, std::optional<std::string>>& env = {},
                               const std::optional<std::filesystem::path>& cwd = std::nullopt) {
    // Holds the child's stdout and stderr files; they are read before io is destroyed on return.
    TempDir io;
    const std::string out_path = (io / "out").string(), err_path = (io / "err").string();
    std::vector<std::string> env_strings;
    // Drops every inherited variable named in env, then adds back those with a value. Example:
    // parent A=0 B=2, env {A:"1", B:nullopt} gives A=1 and no B.
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (!env.contains(name)) env_strings.push_back(entry);
    }
    for (const auto& [name, value] : env) {
        if (value) env_strings.push_back(name + "=" + *value);
    }
    // argv[0] is the program path, which execve also uses directly, with no PATH search.
    std::vector<std::string> argv_strings{program.string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // Built before fork, like the argv and envp arrays, because the child may only make
    // async-signal-safe calls.
    const std::string cwd_string = cwd ? cwd->string() : std::string();

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the runtime may own threads.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Distinct exit codes tell setup failure (125), chdir failure (126) and exec failure (127)
        // apart in exit_code.
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(125);
        if (!cwd_string.empty() && ::chdir(cwd_string.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ChildResult result;
    int status = 0;
    // exit_code stays -1 when fork fails, the wait fails, or the child dies from a signal. With a
    // failed fork the output files never exist and read as empty.
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

// One "err" line of the child program, split into its fields.
struct ChildError {
    std::string kind, path, n1, n2, message;
};

// Expects four tab-terminated fields after the "err\t" prefix; everything after the fourth tab is
// the message, tabs included. Example: "err\tKind\tp\t1\t2\tm" gives kind Kind, path p, n1 "1", n2
// "2", message m. A line that is not an err line, or has fewer than four such tabs, gives nullopt.
inline std::optional<ChildError> parse_error(const std::string& line) {
    if (!line.starts_with("err\t")) return std::nullopt;
    std::vector<std::string> fields;
    std::size_t start = 4;
    for (int i = 0; i < 4; ++i) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string::npos) return std::nullopt;
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    // n1 and n2 stay text; tests compare them as printed by std::to_string in the child.
    return ChildError{fields[0], fields[1], fields[2], fields[3], line.substr(start)};
}

}  // namespace vorlume::testing
