import asyncio
import contextlib
import importlib
import os
import pathlib
import re
import resource
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np
import pytest

from stacks import native_stacks

ROOT = pathlib.Path(__file__).resolve().parents[2]
TESTEXT_DIR = pathlib.Path(os.environ.get("VORLUME_TESTEXT_DIR", ROOT / "build" / "dev" / "testext"))


# JACK keeps a user's state machine-wide in /dev/shm: each client's
# notification socket, named by the client's name alone, so that two clients
# of one name opening on two servers take each other's socket and one open
# fails; a registry of eight servers; and a metadata database that every
# server deletes as it exits, under clients that are opening it (SIGBUS in
# libdb). This suite's servers and clients get a /dev/shm of their own: other
# JACK users of the machine, another run of this suite among them, never
# meet them there.
CLONE_NEWNS = 0x00020000
MS_NOSUID, MS_NODEV, MS_REC, MS_PRIVATE = 0x2, 0x4, 0x4000, 0x40000


def _own_dev_shm():
    """Moves this process into a mount namespace of its own with an empty
    /dev/shm, which every process it starts from now on shares. Gives a
    descriptor of the machine's mount namespace and None, or None and why it
    could not."""
    if not sys.platform.startswith("linux"):
        return None, "not Linux"
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    machine = os.open("/proc/self/ns/mnt", os.O_RDONLY | os.O_CLOEXEC)
    steps = [
        lambda: libc.unshare(CLONE_NEWNS),
        # Private, so that the new /dev/shm stays out of the machine's view.
        lambda: libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None),
        lambda: libc.mount(b"tmpfs", b"/dev/shm", b"tmpfs", MS_NOSUID | MS_NODEV, b"mode=1777"),
    ]
    for number, step in enumerate(steps):
        if step() != 0:
            err = ctypes.get_errno()
            if number > 0:
                libc.setns(machine, CLONE_NEWNS)
            os.close(machine)
            return None, os.strerror(err)
    return machine, None


MACHINE_NAMESPACE, SHARED_DEV_SHM = _own_dev_shm()


def pytest_report_header(config):
    if SHARED_DEV_SHM:
        return f"JACK: /dev/shm shared with the machine ({SHARED_DEV_SHM})"
    return "JACK: a /dev/shm of this run's own"


def _require_testext():
    # `pip install .` builds no test-only extension; only `make test` does.
    if not (TESTEXT_DIR / "_vorlume_testext.abi3.so").exists():
        _required(f"the test-only extension (built by make test into {TESTEXT_DIR})")


@pytest.fixture(scope="session")
def testext():
    """The test-only extension over the binding's shared machinery."""
    _require_testext()
    sys.path.insert(0, str(TESTEXT_DIR))
    try:
        return importlib.import_module("_vorlume_testext")
    finally:
        sys.path.remove(str(TESTEXT_DIR))


# Signals whose default action dumps core.
CORE_SIGNALS = {signal.SIGABRT, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGQUIT, signal.SIGSEGV,
                signal.SIGSYS, signal.SIGTRAP, signal.SIGXCPU, signal.SIGXFSZ}


# Child prelude, run in a namespace of its own: a core file for a crash's
# native stacks where the machine leaves cores in the working directory
# ({cores}); and gdb may attach from a process that is not the child's
# ancestor where Yama's ptrace_scope is 1.
DIAGNOSABLE = """
import ctypes, resource, sys
if {cores}:
    hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
    resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
if sys.platform.startswith("linux"):
    PR_SET_PTRACER, PR_SET_PTRACER_ANY = 0x59616d61, ctypes.c_ulong(2 ** 64 - 1)
    ctypes.CDLL(None).prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0)
"""


def _core_glob(pid):
    """The name (a glob) of the core file that process `pid` leaves in its
    working directory when it crashes, or None where the machine sends cores
    elsewhere (a pipe to a crash reporter, an absolute path): those a test
    may not add to."""
    try:
        pattern = pathlib.Path("/proc/sys/kernel/core_pattern").read_text().strip()
        uses_pid = pathlib.Path("/proc/sys/kernel/core_uses_pid").read_text().strip() == "1"
    except OSError:
        return None
    if not pattern or pattern.startswith("|") or "/" in pattern:
        return None
    name = re.sub(r"%(.)", lambda m: {"p": str(pid), "%": "%"}.get(m[1], "*"), pattern)
    return name + (f".{pid}" if uses_pid and "%p" not in pattern else "")


def _core_stacks(directory, pid, started):
    """Native stacks from the core file that process `pid` left in
    `directory` after `started` (time.time()), which is then removed; "" if
    there is none."""
    name = _core_glob(pid)
    cores = [p for p in directory.glob(name) if p.stat().st_mtime >= started] if name else []
    if not cores:
        return ""
    core = max(cores, key=lambda p: p.stat().st_mtime)
    try:
        return native_stacks(core=str(core), executable=sys.executable)
    finally:
        core.unlink()


def _descendants(pid):
    """pidfds of the processes below `pid`, found through /proc."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        with contextlib.suppress(OSError):
            for task in os.listdir(f"/proc/{parent}/task"):
                with contextlib.suppress(OSError):
                    for child in pathlib.Path(f"/proc/{parent}/task/{task}/children").read_text().split():
                        with contextlib.suppress(OSError):
                            found.append((int(child), os.pidfd_open(int(child))))
                            todo.append(int(child))
    return found


def _command_line(pid):
    with contextlib.suppress(OSError):
        return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")[:200]
    return "(gone)"


def _stuck(proc):
    """Stacks of a child past its time limit, which is then killed: native
    ones of it and the processes below it, by gdb; then its Python threads',
    which faulthandler writes to its stderr at SIGABRT. Of the processes
    below it, those in its session (tools it runs) die with it; servers in a
    session of their own are left to the fixtures that stop them."""
    below = _descendants(proc.pid)
    report = [f"--- native stacks of the script (pid {proc.pid})", native_stacks(proc.pid)]
    for pid, _ in below:
        report += [f"--- native stacks of pid {pid} below it: {_command_line(pid)}", native_stacks(pid)]
    # Its SIGABRT below leaves no core file.
    with contextlib.suppress(OSError, AttributeError):
        resource.prlimit(proc.pid, resource.RLIMIT_CORE, (0, 0))
    # A gdb killed at its limit may leave the process stopped.
    with contextlib.suppress(OSError):
        os.kill(proc.pid, signal.SIGCONT)
        os.kill(proc.pid, signal.SIGABRT)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        report.append("(no Python stacks: the script did not end at SIGABRT within 30 s)")
    proc.kill()
    proc.wait()
    session = os.getsid(os.getpid())
    for pid, pidfd in below:
        with contextlib.suppress(OSError):
            if os.getsid(pid) == session:
                signal.pidfd_send_signal(pidfd, signal.SIGKILL)
        os.close(pidfd)
    return "\n".join(report)


def _text(output):
    output.seek(0)
    return output.read().decode(errors="replace").replace("\r\n", "\n").replace("\r", "\n")


@pytest.fixture
def run_python(tmp_path):
    """Runs a script in a fresh interpreter (process-wide state starts empty).

    The script sees the test extension on sys.path and `tmp` as a scratch dir.
    With `sigint_ignored` it starts with SIGINT ignored, as a shell without
    job control starts a background job (`make test &` in a script, some CI
    runners), whatever way this suite was started. Returns the completed
    process; a non-zero exit fails the test.

    A script that passes its time limit fails the test with its output and
    the stacks of its threads; one that dies by a signal leaves its Python
    threads' stacks (faulthandler) on stderr, and the native ones from its
    core file where the machine writes cores to the working directory.
    """

    def run(script, timeout=30, check=True, extra_env=None, sigint_ignored=False):
        if "_vorlume_testext" in script:
            _require_testext()
        env = dict(os.environ)
        env.update(extra_env or {})
        env["PYTHONPATH"] = os.pathsep.join([str(TESTEXT_DIR), str(tmp_path)])
        env["PYTHONFAULTHANDLER"] = (extra_env or {}).get("PYTHONFAULTHANDLER", "1")
        diagnosable = DIAGNOSABLE.format(cores=_core_glob(0) is not None)
        prelude = f"import sys\ntmp = {str(tmp_path)!r}\nexec({diagnosable!r}, {{}})\n"
        command = [sys.executable, "-c", prelude + textwrap.dedent(script)]
        if sigint_ignored:
            # An ignored signal stays ignored across exec.
            ignore = ("import os, signal, sys\n"
                      "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
                      "os.execv(sys.argv[1], sys.argv[1:])\n")
            command = [sys.executable, "-c", ignore, *command]
        # Files, not pipes: nothing waits on a reader, nor on the processes
        # below the script that inherit them.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            started = time.time()
            child = subprocess.Popen(command, cwd=tmp_path, env=env, stdout=out, stderr=err)
            try:
                child.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                stacks = _stuck(child)
                pytest.fail(f"script ran past its {timeout} s limit and was killed\n--- stdout\n{_text(out)}\n"
                            f"--- stderr, ending with its Python threads' stacks\n{_text(err)}\n{stacks}")
            proc = subprocess.CompletedProcess(command, child.returncode, _text(out), _text(err))
        how = str(proc.returncode)
        if proc.returncode < 0:
            try:
                how = signal.Signals(-proc.returncode).name
            except ValueError:
                how = f"signal {-proc.returncode}"
            if -proc.returncode in CORE_SIGNALS:
                native = _core_stacks(tmp_path, child.pid, started - 1)
                if native:
                    proc.stderr += f"--- native stacks at the {how}, from its core file\n{native}"
        if check and proc.returncode != 0:
            pytest.fail(f"script failed ({how}):\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run


def _required(what):
    """A missing component fails under CI and skips elsewhere."""
    if os.environ.get("CI", "").lower() in ("1", "true", "yes"):
        pytest.fail(f"{what} is required in CI")
    pytest.skip(f"{what} is not available")


def start_pulse(dir_path):
    """Starts a private PulseAudio server; returns (env additions, pid)."""
    script = ROOT / "scripts" / "pulse-fixture"
    proc = subprocess.run([str(script), "start", str(dir_path)], capture_output=True, text=True, timeout=30)
    if proc.returncode != 0:
        return None, proc.stderr
    env = dict(line.split("=", 1) for line in proc.stdout.splitlines() if "=" in line)
    return env, int(env.pop("PULSE_FIXTURE_PID"))


def stop_pulse(dir_path):
    subprocess.run([str(ROOT / "scripts" / "pulse-fixture"), "stop", str(dir_path)], timeout=30)


@pytest.fixture(scope="session")
def pulse_server(tmp_path_factory):
    """A private sound server with a float32 mono null sink "vsink" whose
    monitor "vsink.monitor" captures what is played. Set up before the audio
    layer first connects, so the whole test process talks to it."""
    directory = tmp_path_factory.mktemp("pulse")
    env, pid = start_pulse(directory)
    if env is None:
        _required(f"a PulseAudio server ({pid.strip()})")
    saved = {k: os.environ.get(k) for k in env}
    os.environ.update(env)
    yield {"env": env, "pid": pid, "dir": directory}
    stop_pulse(directory)
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


@pytest.fixture(scope="session")
def silero_model():
    path = ROOT / ".deps" / "models" / "silero_vad.onnx"
    if not path.exists():
        _required("the Silero model (.deps/models/silero_vad.onnx)")
    return path


@pytest.fixture(scope="session")
def ort_library():
    path = ROOT / ".deps" / "onnxruntime" / "libonnxruntime.so"
    if not path.exists():
        _required("ONNX Runtime (.deps/onnxruntime/libonnxruntime.so)")
    return path


def server_streams(kind):
    """Ids of the streams the sound server has open: kind "sink-inputs" for
    playback, "source-outputs" for capture."""
    out = subprocess.run(["pactl", "list", "short", kind], capture_output=True, text=True, check=True)
    return {line.split()[0] for line in out.stdout.splitlines() if line.strip()}


@contextlib.contextmanager
def suspended(sink="vsink"):
    """The sink and its monitor stand still inside the block: no audio moves
    through them, whatever the machine's speed."""
    subprocess.run(["pactl", "suspend-sink", sink, "1"], check=True, timeout=10)
    try:
        yield
    finally:
        subprocess.run(["pactl", "suspend-sink", sink, "0"], check=True, timeout=10)


async def eventually(predicate, seconds=10):
    """Polls `predicate` on the event loop until it holds or `seconds` pass; its last answer."""
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    return predicate()


def noise(n, seed=1, scale=0.5):
    """Uniform float32 noise in [-scale, scale), the same for the same seed."""
    return np.random.default_rng(seed).uniform(-scale, scale, n).astype(np.float32)


def find(haystack, needle):
    """Index where `needle` starts in `haystack`, or -1."""
    for s in np.flatnonzero(haystack == needle[0]):
        if np.array_equal(haystack[s:s + len(needle)], needle):
            return s
    return -1


# For child scripts (source text): `waiting_in_open(tid)` tells whether thread
# `tid` of this process sleeps inside open(2), e.g. on a pipe with no writer.
# Needs os imported.
WAITING_IN_OPEN = """
import platform

OPENAT = {"x86_64": 257, "aarch64": 56}[platform.machine()]

def waiting_in_open(tid):
    task = f"/proc/self/task/{tid}"
    with open(f"{task}/syscall") as f:
        call = f.read().split()
    with open(f"{task}/stat") as f:
        state = f.read().rsplit(")", 1)[1].split()[0]
    return call[0] == str(OPENAT) and state == "S"
"""


# For child scripts (source text): `reading(mic, after, count)` starts a thread
# that reads `mic` into the list it returns with the thread: once the event
# `after` is set, every chunk already captured, however far a loaded machine
# held the reader back, then `count` more as they come. A read that times out
# ends it with a line "read timed out". Needs threading imported.
READING = """
def reading(mic, after, count):
    chunks = []
    def read():
        caught_up, late = False, 0
        while late < count:
            queued = after.is_set() and not caught_up  # only what is there already
            chunk = mic.read(timeout_ms=0 if queued else 30000)
            if chunk is None and queued:
                caught_up = True
            elif chunk is None:
                print("read timed out", flush=True)
                return
            else:
                chunks.append(chunk)
                late += caught_up
    t = threading.Thread(target=read)
    t.start()
    return chunks, t
"""


# For child scripts (source text): `interrupted(call)` sends SIGINT while
# `call` waits, which must end with KeyboardInterrupt. Needs os, signal,
# threading and time imported.
INTERRUPTED = """
# Python installs no KeyboardInterrupt handler in a process that starts
# with SIGINT ignored (see run_python's sigint_ignored).
signal.signal(signal.SIGINT, signal.default_int_handler)

def interrupted(call, ready=None, within=None):
    # SIGINT once ready() holds, or 0.3 s into the call without it. With
    # `within`, the KeyboardInterrupt must follow it within that many seconds:
    # a generous bound, far below what the wait would last by itself.
    begun, sent, finished = time.monotonic(), [], threading.Event()
    def fire():
        while not (ready() if ready else time.monotonic() - begun >= 0.3):
            if finished.wait(0.001):
                return
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    t = threading.Thread(target=fire)
    t.start()
    try:
        call()
    except KeyboardInterrupt:
        caught = time.monotonic()
    else:
        raise AssertionError("the call ended without the interrupt")
    finally:
        finished.set()
        t.join()
    if within is not None:
        late = caught - sent[0]
        assert late < within, f"KeyboardInterrupt {late:.3f} s after SIGINT"
"""


# A starved playback client: the sound server plays silence for whole periods
# of this many frames (10 ms at 48 kHz) and drops the late samples to keep in
# sync. Real-time audio on a busy machine, not a fault of ours.
SERVER_PERIOD = 480


def pieces(heard, played, period=SERVER_PERIOD):
    """How the recording `heard` carries `played` (1-D samples, or frames as
    rows; `played` holds no silent frame): a list of (at, start, n) with
    heard[at:at + n] == played[start:start + n].

    The recording, cut at its silent frames, must be bit-exact pieces of
    `played`, each after the one before. Silence inside it either delays the
    signal (it goes on where it stopped) or is what a starved server leaves:
    at least `period` frames, standing in for no more played frames than it
    lasts. Anything else fails the test."""
    heard, played = np.asarray(heard), np.asarray(played)
    silent = heard == 0 if heard.ndim == 1 else np.all(heard == 0, axis=1)
    loud = played != 0 if played.ndim == 1 else np.any(played != 0, axis=1)
    assert loud.all(), f"the played signal is silent at {np.flatnonzero(~loud)[:5]}: silence marks a gap"
    edges = np.flatnonzero(np.diff(np.r_[1, silent.astype(np.int8), 1]))
    found, end = [], 0
    for at, stop in zip(edges[::2], edges[1::2]):
        run = heard[at:stop]
        first = played == run[0] if played.ndim == 1 else np.all(played == run[0], axis=1)
        start = next((s for s in np.flatnonzero(first[end:]) + end
                      if np.array_equal(played[s:s + len(run)], run)), None)
        assert start is not None, (f"heard frames {at}..{stop} are no piece of the played signal "
                                   f"after its frame {end}")
        if found:
            gap = at - found[-1][0] - found[-1][2]
            assert start == end or gap >= max(period, start - end), (
                f"{gap} silent frames at {at - gap} stand for played frames {end}..{start}")
        found.append((int(at), int(start), len(run)))
        end = start + len(run)
    return found


def reaches_end(found, played):
    """Whether the last piece found is the end of `played`."""
    return bool(found) and found[-1][1] + found[-1][2] == len(played)


def settled(heard, played, quiet=48000):
    """Whether the recording `heard` has all it will get of `played`: its end,
    or `quiet` silent frames (a second at 48 kHz, far more than a starved
    server leaves out at once) after the last piece, its end lost."""
    found = pieces(heard, played)
    return reaches_end(found, played) or bool(found) and len(heard) - found[-1][0] - found[-1][2] >= quiet


def assert_heard(heard, played, share=0.5, end=False):
    """`heard` carries `played` as `pieces` allows, at least `share` of it and,
    with `end`, its last frame."""
    found = pieces(heard, played)
    count = sum(n for _, _, n in found)
    assert count >= share * len(played), f"{count} of {len(played)} frames heard"
    assert not end or reaches_end(found, played), "the end of the signal was cut off"
    return found
