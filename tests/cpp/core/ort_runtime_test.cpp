// Loading ONNX Runtime once per process. Every scenario runs in a fresh child
// process (tests/cpp/ort_support/ort_child.cpp) because a success is final for
// the process that had it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/models/ort_runtime.hpp"
#include "ort_test_support.hpp"

#include "ort_leak_suppression.hpp"

namespace vorlume {
namespace {

using testing::ChildResult;
using testing::parse_error;
using testing::TempDir;
namespace fs = std::filesystem;

using Env = std::map<std::string, std::optional<std::string>>;

// The child starts without any of the variables that steer loading unless a test sets them.
ChildResult run_child(const std::vector<std::string>& steps, Env env = {},
                      const std::optional<fs::path>& cwd = std::nullopt, fs::path program = VORLUME_ORT_CHILD) {
    // try_emplace inserts only names the test did not set, so a value passed in env wins and every
    // other steering variable goes to the child as nullopt. PLANTED_MARKER is not in this list and
    // reaches the child only when a test adds it.
    for (const char* name : {"ORT_DYLIB_PATH", "LD_LIBRARY_PATH", "FAKE_ORT_VERSION", "FAKE_ORT_NO_API", "ORT_LOG"}) {
        env.try_emplace(name, std::nullopt);
    }
    return testing::run_program(program, steps, env, cwd);
}

// These helpers turn the paths into strings so they can be glued onto step texts such as
// "ensure=".
std::string real() { return testing::real_ort_library().string(); }
std::string silero() { return testing::silero_model().string(); }

// The reasons of a refused path, written out: a changed text must fail here.
const std::string kNotARegularFile = "path does not exist or is not a regular file";
// This text differs from kNotARegularFile. It is the expected reason when ORT_DYLIB_PATH names a
// missing file, while a missing path given in an explicit ensure= step expects kNotARegularFile.
const std::string kDylibPathRefused = "ORT_DYLIB_PATH does not point to a regular file";
const std::string kNothingResolvable =
    "no ONNX Runtime is resolvable: ORT_DYLIB_PATH is not set and the system loader cannot find the runtime "
    "library";

// Builds the full expected text in three parts: a fixed prefix with the path, the reason in the
// middle, and the fixed advice. For example, load_message("libonnxruntime.so", kNothingResolvable)
// reads "vorlume: failed to load ONNX Runtime from libonnxruntime.so: no ONNX Runtime is
// resolvable: ... library. If ORT_DYLIB_PATH is set, ...".
std::string load_message(const std::string& path, const std::string& middle) {
    return "vorlume: failed to load ONNX Runtime from " + path + ": " + middle +
           ". If ORT_DYLIB_PATH is set, verify it points to a valid ONNX Runtime library for your platform. "
           "Otherwise the bundled ONNX Runtime may be missing from your installation. Try reinstalling vorlume.";
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before any child process reads it. Binary mode keeps the bytes exactly as given.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// executable_dir_join is expected to join relative names, nested ones included, onto the directory
// of the running binary. An absolute name comes back unchanged. The binary's directory is found
// through the Linux /proc/self/exe link.
TEST(OrtLoader, ExecutableDirJoinUsesTheRunningExecutable) {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(executable_dir_join("libx.so"), exe.parent_path() / "libx.so");
    EXPECT_EQ(executable_dir_join("sub/liby.so"), exe.parent_path() / "sub/liby.so");
    EXPECT_EQ(executable_dir_join("/abs/libz.so"), fs::path("/abs/libz.so"));
}

TEST(OrtLoader, ExplicitPathFailuresRecordNothingAndALaterCallSucceeds) {
    VORLUME_REQUIRE_REAL_ORT();
    TempDir tmp;
    const std::string missing = (tmp / "missing.so").string();
    const std::string garbage = (tmp / "garbage.so").string();
    write_file(garbage, "not a shared library\n");
    const std::string link = (tmp / "link.so").string();
    // The link points at the canonical target, so the only indirection is the link itself. Step 7
    // checks that a symbolic link loads.
    fs::create_symlink(fs::canonical(real()), link);

    // The real library's path with a NUL byte inserted before its file name.
    std::string nul_path = real();
    // rfind finds the last '/', and +1 places the NUL just before the file name. A path
    // "/a/libx.so" becomes "/a/\0libx.so".
    nul_path.insert(nul_path.rfind('/') + 1, 1, '\0');
    // A NUL cannot travel inside a program argument, so each byte is sent as two lowercase hex
    // digits, high nibble first. For example, '/' (0x2f) becomes "2f".
    std::string hex;
    for (const unsigned char c : nul_path) {
        static const char* digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    const ChildResult nul = run_child({"ensure-hex=" + hex});
    const auto nul_error = parse_error(nul.lines().at(0));
    ASSERT_TRUE(nul_error) << nul.out;
    // The path reported back must equal nul_path byte for byte, embedded NUL included.
    EXPECT_EQ(nul_error->kind, "OrtPathInvalid");
    EXPECT_EQ(nul_error->path, nul_path);

    const ChildResult r = run_child({"ensure=" + missing, "ensure=" + tmp.path().string(),
                                     std::string("ensure=") + VORLUME_NO_SYMBOL_LIB, "ensure=" + garbage,
                                     "setenv=FAKE_ORT_NO_API=1", std::string("ensure=") + VORLUME_FAKE_ORT,
                                     "unsetenv=FAKE_ORT_NO_API", "ensure=" + link, "ensure=" + missing});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 9u) << r.out;

    // An ASSERT inside the lambda returns only from the lambda, so a bad line skips its own field
    // checks but the test goes on.
    const auto expect_error = [&](std::size_t i, const char* kind, const std::string& path,
                                  const std::string& message) {
        const auto e = parse_error(lines[i]);
        ASSERT_TRUE(e) << lines[i];
        EXPECT_EQ(e->kind, kind) << lines[i];
        EXPECT_EQ(e->path, path) << lines[i];
        EXPECT_EQ(e->message, message);
    };
    expect_error(0, "OrtPathInvalid", missing, load_message(missing, kNotARegularFile));
    // A directory exists but is not a regular file, so it gets the same refusal text as a missing
    // path.
    expect_error(1, "OrtPathInvalid", tmp.path().string(), load_message(tmp.path().string(), kNotARegularFile));
    // This library is a regular file that loads but has no OrtGetApiBase, so the failure is
    // OrtLoadFailed rather than OrtPathInvalid.
    expect_error(2, "OrtLoadFailed", VORLUME_NO_SYMBOL_LIB,
                 load_message(VORLUME_NO_SYMBOL_LIB, "expected `OrtGetApiBase` to be present in libonnxruntime"));

    // A regular file that is no library: the loader's own text follows the path.
    const auto not_elf = parse_error(lines[3]);
    ASSERT_TRUE(not_elf) << lines[3];
    EXPECT_EQ(not_elf->kind, "OrtLoadFailed");
    // The loader's own error text cannot be predicted. head is prefix cut before the advice, so it
    // ends with "`<garbage>`: ". The message must start with head and be longer than prefix. Since
    // message = head + loader text + advice and prefix = head + advice, that holds only if the
    // loader text is not empty.
    const std::string prefix = load_message(garbage, "failed to load from `" + garbage + "`: ");
    const std::string head = prefix.substr(0, prefix.find(". If ORT_DYLIB_PATH"));
    EXPECT_TRUE(not_elf->message.starts_with(head)) << not_elf->message;
    EXPECT_GT(not_elf->message.size(), prefix.size()) << "the loader's error text is missing";

    const auto no_table = parse_error(lines[5]);
    ASSERT_TRUE(no_table) << lines[5];
    EXPECT_EQ(no_table->kind, "OrtLoadFailed");
    // With FAKE_ORT_NO_API set, the fake library offers no table, and the message names the API
    // version being asked for.
    EXPECT_NE(no_table->message.find("no API table of version 24"), std::string::npos) << no_table->message;

    EXPECT_EQ(lines[7], "ok") << "a symbolic link to the real library loads after earlier failures";
    EXPECT_EQ(lines[8], "ok") << "after success a missing path is accepted and ignored";
}

TEST(OrtLoader, VersionGateRefusesOlderOrMalformedMinorVersions) {
    std::vector<std::string> steps;
    const std::vector<std::string> refused = {"1.23.2", "1.x", "1", "1.-5", "1.", "1.+", "1. 24", "2.5.0", "1.023"};
    for (const auto& version : refused) {
        steps.push_back("setenv=FAKE_ORT_VERSION=" + version);
        steps.push_back(std::string("ensure=") + VORLUME_FAKE_ORT);
    }
    const ChildResult r = run_child(steps);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), steps.size()) << r.out;
    for (std::size_t i = 0; i < refused.size(); ++i) {
        const auto e = parse_error(lines[2 * i + 1]);
        ASSERT_TRUE(e) << refused[i] << ": " << lines[2 * i + 1];
        EXPECT_EQ(e->kind, "OrtLoadFailed") << refused[i];
        EXPECT_EQ(e->path, VORLUME_FAKE_ORT);
        // The message quotes the library path in backticks and repeats the version string exactly
        // as the library reported it.
        EXPECT_NE(e->message.find("`" + std::string(VORLUME_FAKE_ORT) + "` is version " + refused[i] + ","),
                  std::string::npos)
            << e->message;
        EXPECT_NE(e->message.find("requires version 1.24.x or later"), std::string::npos) << e->message;
    }
}

// A success is final, so each accepted version gets its own child. "1.+24.0" passes here although
// "1.+" alone is refused, and "1.100" passes without a patch number.
TEST(OrtLoader, VersionGateAcceptsMinorAbove23) {
    for (const std::string version : {"1.24.0", "1.25.1", "1.+24.0", "1.100"}) {
        // The version arrives through the child's starting environment instead of a setenv step.
        const ChildResult r = run_child({std::string("ensure=") + VORLUME_FAKE_ORT}, {{"FAKE_ORT_VERSION", version}});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "ok\n") << version;
    }
}

TEST(OrtLoader, DylibPathVariable) {
    VORLUME_REQUIRE_REAL_ORT();
    TempDir tmp;
    const std::string garbage = (tmp / "garbage.so").string();
    write_file(garbage, "not a shared library\n");
    // This is the expected text when the variable counts as unset. The probe name cannot be found
    // because run_child clears LD_LIBRARY_PATH.
    const std::string nothing = load_message("libonnxruntime.so", kNothingResolvable);

    struct Case {
        const char* what;
        std::string value;
        std::optional<fs::path> cwd;
        std::string expected;  // "ok", or "Kind|path|message"
    };
    // The relative value is resolved against the child's working directory (source_dir()/.deps).
    // The bare name is found only because the working directory is the real runtime's directory.
    const std::vector<Case> cases = {
        {"empty behaves as unset", "", std::nullopt, "OrtPathInvalid|libonnxruntime.so|" + nothing},
        {"non-UTF-8 behaves as unset", "\xff\xfe.so", std::nullopt, "OrtPathInvalid|libonnxruntime.so|" + nothing},
        {"missing file", "/nonexistent/libonnxruntime.so", std::nullopt,
         "OrtPathInvalid|/nonexistent/libonnxruntime.so|" +
             load_message("/nonexistent/libonnxruntime.so", kDylibPathRefused)},
        {"absolute", real(), std::nullopt, "ok"},
        {"relative to the working directory", "onnxruntime/libonnxruntime.so", testing::source_dir() / ".deps", "ok"},
        {"bare name found only in the working directory", "libonnxruntime.so", testing::real_ort_directory(), "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A bare "ensure" step names no path, so loading is steered only by ORT_DYLIB_PATH and the
        // probe.
        const ChildResult r = run_child({"ensure"}, {{"ORT_DYLIB_PATH", c.value}}, c.cwd);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const auto lines = r.lines();
        ASSERT_EQ(lines.size(), 1u) << r.out;
        if (c.expected == "ok") {
            EXPECT_EQ(lines[0], "ok");
            continue;
        }
        const auto e = parse_error(lines[0]);
        ASSERT_TRUE(e) << lines[0];
        // Kind, path and message are joined with '|' so they compare in one go against the
        // "Kind|path|message" form of expected.
        EXPECT_EQ(e->kind + "|" + e->path + "|" + e->message, c.expected);
    }

    // A regular file passes the check and then fails to load: OrtInitFailed with the loader's text.
    const ChildResult bad = run_child({"ensure"}, {{"ORT_DYLIB_PATH", garbage}});
    const auto e = parse_error(bad.lines().at(0));
    ASSERT_TRUE(e) << bad.out;
    EXPECT_EQ(e->kind, "OrtInitFailed");
    // The prefix here is "failed to initialize", not load_message's "failed to load ONNX Runtime
    // from". A file named by the variable that passes the regular-file check fails at a different
    // stage than an explicit path does.
    EXPECT_TRUE(
        e->message.starts_with("vorlume: failed to initialize ONNX Runtime: failed to load from `" + garbage + "`: "))
        << e->message;
}

TEST(OrtLoader, BareNameInWorkingDirectoryLoadsThatFile) {
    VORLUME_REQUIRE_REAL_ORT();
    // The system loader never searches the working directory: success here
    // means the checked file itself was loaded, and it is the real runtime.
    ChildResult r = run_child({"ensure", "open=" + silero(), "run-silero"}, {{"ORT_DYLIB_PATH", "libonnxruntime.so"}},
                              testing::real_ort_directory());
    // Three "ok" lines mean the load, the opening of the Silero model and one inference all
    // succeeded.
    EXPECT_EQ(r.out, "ok\nok\nok\n") << r.err;
    // The same for an explicit bare name.
    r = run_child({"ensure=libonnxruntime.so", "open=" + silero(), "run-silero"}, {}, testing::real_ort_directory());
    // This time the bare name comes from the step itself with no variable set, and the working
    // directory is again the only place that holds the file.
    EXPECT_EQ(r.out, "ok\nok\nok\n") << r.err;
}

TEST(OrtLoader, DefaultNameNeverLoadsALibraryFromTheWorkingDirectory) {
    VORLUME_REQUIRE_REAL_ORT();
    TempDir tmp;
    fs::create_directory(tmp / "cwd");
    fs::copy_file(VORLUME_PLANTED_LIB, tmp / "cwd/libonnxruntime.so");
    const fs::path marker = tmp / "loaded";
    // The probe finds the real runtime through the system loader's search.
    ChildResult r = run_child({"ensure", "open=" + silero(), "run-silero"},
                              {{"LD_LIBRARY_PATH", testing::real_ort_directory().string()},
                               {"PLANTED_MARKER", marker.string()}},
                              tmp / "cwd");
    EXPECT_EQ(r.out, "ok\nok\nok\n") << r.err;
    EXPECT_FALSE(fs::exists(marker)) << "the library in the working directory was loaded";
}

// After "close-gate", running or opening a model must fail without entering the runtime. The child
// must still exit with status 0 and no runtime error on stderr.
TEST(OrtLoader, NoModelCallEntersTheRuntimeOnceTheExitGateIsClosed) {
    VORLUME_REQUIRE_REAL_ORT();
    const ChildResult r = run_child(
        {"ensure=" + real(), "open=" + silero(), "run-silero", "close-gate", "run-silero", "open=" + silero()});
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 6u) << r.out << r.err;
    // The first four steps (load, open, run, close-gate) print "ok", "ok", "ok", "closed", checked
    // here as one joined string.
    EXPECT_EQ(lines[0] + lines[1] + lines[2] + lines[3], "okokokclosed");
    const auto run = parse_error(lines[4]);
    ASSERT_TRUE(run) << lines[4];
    EXPECT_EQ(run->kind, "OrtInferenceFailed");
    EXPECT_NE(run->message.find("the process is exiting"), std::string::npos) << run->message;
    // Opening a new session after the gate closes is refused with the same kind as a run,
    // OrtInferenceFailed.
    const auto open = parse_error(lines[5]);
    ASSERT_TRUE(open) << lines[5];
    EXPECT_EQ(open->kind, "OrtInferenceFailed");
    // The session released at exit is not handed back to a runtime that may be gone.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // "[E:onnxruntime" is the marker of an error-level line in the runtime's log.
    EXPECT_EQ(r.err.find("[E:onnxruntime"), std::string::npos) << r.err;  // the runtime logged no error
}

// The child binary is copied into tmp/bin with the runtime linked beside it, and it runs from
// tmp/elsewhere. That way the working directory holds no library, and LD_LIBRARY_PATH stays
// cleared.
TEST(OrtLoader, LibraryBesideTheExecutable) {
    VORLUME_REQUIRE_REAL_ORT();
    TempDir tmp;
    fs::create_directory(tmp / "bin");
    fs::create_directory(tmp / "elsewhere");
    const fs::path program = tmp / "bin/vorlume_ort_child";
    fs::copy_file(VORLUME_ORT_CHILD, program);
    // This sets read, write and execute for the owner so the copy can be run, whatever bits
    // copy_file carried over.
    fs::permissions(program, fs::perms::owner_all);
    fs::create_symlink(fs::canonical(real()), tmp / "bin/libonnxruntime.so");

    // Through the variable, as a bare name that exists only beside the executable.
    ChildResult r = run_child({"ensure", "open=" + silero(), "run-silero"}, {{"ORT_DYLIB_PATH", "libonnxruntime.so"}},
                              tmp / "elsewhere", program);
    EXPECT_EQ(r.out, "ok\nok\nok\n") << r.err;
    // Through the probe: the system loader does not find it, the file beside the executable does.
    r = run_child({"ensure", "open=" + silero(), "run-silero"}, {}, tmp / "elsewhere", program);
    EXPECT_EQ(r.out, "ok\nok\nok\n") << r.err;
}

// In the first run the probe name is found only through LD_LIBRARY_PATH. In the second nothing can
// find it, and both ensure steps must fail with the same text, so a failed probe records nothing
// that changes a retry.
TEST(OrtLoader, ProbeUsesTheSystemLoaderSearch) {
    VORLUME_REQUIRE_REAL_ORT();
    ChildResult r = run_child({"ensure", "open=" + silero(), "run-silero"},
                              {{"LD_LIBRARY_PATH", testing::real_ort_directory().string()}});
    EXPECT_EQ(r.out, "ok\nok\nok\n") << r.err;

    r = run_child({"ensure", "ensure"});
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 2u) << r.out;
    for (const auto& line : lines) {
        const auto e = parse_error(line);
        ASSERT_TRUE(e) << line;
        EXPECT_EQ(e->kind, "OrtPathInvalid");
        EXPECT_EQ(e->path, "libonnxruntime.so");
        EXPECT_EQ(e->message, load_message("libonnxruntime.so", kNothingResolvable));
    }
}

// ORT_DYLIB_PATH names a missing path, yet the bare "ensure" on step 4 still prints "ok" because
// the first explicit load already succeeded.
TEST(OrtLoader, FirstSuccessIsFinal) {
    VORLUME_REQUIRE_REAL_ORT();
    // Later paths, even a missing one or a refused library, are accepted and
    // ignored; the runtime of the first call stays in use.
    const ChildResult r = run_child({"ensure=" + real(), "ensure=/nonexistent/lib.so",
                                     std::string("ensure=") + VORLUME_NO_SYMBOL_LIB, "ensure", "open=" + silero(),
                                     "run-silero"},
                                    {{"ORT_DYLIB_PATH", "/nonexistent"}});
    EXPECT_EQ(r.out, "ok\nok\nok\nok\nok\nok\n") << r.err;
}

TEST(OrtLoader, ForkedChildOfAnInitialisedProcessIsRefused) {
    VORLUME_REQUIRE_REAL_ORT();
    // The output has six lines: "pid <parent>", "ok" for the parent's load, then for each
    // fork-ensure one line from the forked child and one "parent ... child-exit" line from the
    // parent.
    ChildResult r = run_child({"pid", "ensure=" + real(), "fork-ensure=" + real(), "fork-ensure"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto lines = r.lines();
    ASSERT_EQ(lines.size(), 6u) << r.out;
    ASSERT_TRUE(lines[0].starts_with("pid "));
    // substr(4) drops the "pid " prefix and keeps the number.
    const std::string parent = lines[0].substr(4);
    EXPECT_EQ(lines[1], "ok");
    for (const std::size_t i : {2u, 4u}) {
        // "child <pid> err\tForkAfterOrtInit\t\t<parent>\t<child>\t<message>"
        std::istringstream head(lines[i]);
        std::string word, child_pid;
        // The first two words of the child's line are "child" and its pid. The error fields begin
        // at "err\t".
        head >> word >> child_pid;
        ASSERT_EQ(word, "child") << lines[i];
        const auto e = parse_error(lines[i].substr(lines[i].find("err\t")));
        ASSERT_TRUE(e) << lines[i];
        EXPECT_EQ(e->kind, "ForkAfterOrtInit");
        // n1 carries the pid that initialised the runtime and n2 the pid that tried to use it, so
        // they must match the parent's and the child's pids.
        EXPECT_EQ(e->n1, parent);
        EXPECT_EQ(e->n2, child_pid);
        EXPECT_NE(parent, child_pid);
        EXPECT_TRUE(e->message.starts_with("ONNX Runtime was initialized in pid " + parent +
                                           " but is being used in pid " + child_pid + ". "))
            << e->message;
        // The child reports its refusal and still exits with status 0, which the parent prints.
        EXPECT_EQ(lines[i + 1], "parent " + parent + " child-exit 0");
    }

    // A child of a process that never initialised loads the runtime itself.
    r = run_child({"fork-ensure=" + real(), "ensure=" + real()});
    lines = r.lines();
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_TRUE(lines[0].starts_with("child ") && lines[0].ends_with(" ok")) << lines[0];
    EXPECT_EQ(lines[2], "ok") << "the parent is still free to initialise";
}

}  // namespace
}  // namespace vorlume
