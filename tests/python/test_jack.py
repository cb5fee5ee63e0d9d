"""Devices on a JACK server when no PulseAudio server is there.

Each test runs the bridges in a child process that alone sees the JACK
server, so no other test moves to JACK."""
import collections
import contextlib
import os
import pathlib
import select
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import stacks
from conftest import (CLONE_NEWNS, MACHINE_NAMESPACE, READING, ROOT, SHARED_DEV_SHM, TESTEXT_DIR, _required, find,
                      noise, start_pulse, stop_pulse)

FIXTURE = ROOT / "scripts" / "jack-fixture"
PULSE_FIXTURE = ROOT / "scripts" / "pulse-fixture"


@contextlib.contextmanager
def jack_server(directory, port_max=None, promiscuous=False):
    """A private JACK server with the dummy driver, in `directory`; the
    environment its clients need. With `port_max` it takes at most that many
    ports; with `promiscuous` it and its clients run in JACK's promiscuous
    mode. Stopped when the block ends."""
    options = {}
    if port_max is not None:
        options["JACK_FIXTURE_PORT_MAX"] = str(port_max)
    if promiscuous:
        options["JACK_FIXTURE_PROMISCUOUS"] = "1"
    proc = subprocess.run([str(FIXTURE), "start", str(directory)], capture_output=True, text=True, timeout=60,
                          env={**os.environ, **options})
    if proc.returncode != 0:
        _required(f"a JACK server ({proc.stderr.strip()})")
    env = dict(line.split("=", 1) for line in proc.stdout.splitlines() if "=" in line)
    env.pop("JACK_FIXTURE_PID")
    try:
        yield env
    finally:
        subprocess.run([str(FIXTURE), "stop", str(directory)], timeout=60)


@pytest.fixture
def jack_env(request, tmp_path):
    """A private JACK server (`jack_server`, in tmp_path/jack); the environment
    its clients need, with PULSE_SERVER pointing at a socket nobody listens
    on. Given {"port_max": N} or {"promiscuous": True} indirectly, the server
    is started so."""
    with jack_server(tmp_path / "jack", **getattr(request, "param", {})) as env:
        env["PULSE_SERVER"] = f"unix:{tmp_path}/no-server/native"
        yield env


@pytest.fixture
def later_pulse(jack_env, tmp_path):
    """The JACK clients' environment, with PULSE_SERVER at the socket of a
    private PulseAudio server that the child starts and stops itself (see
    `pulse_helpers`), and that server's directory. A server left behind,
    frozen or not, is resumed and stopped."""
    directory = tmp_path / "pulse"
    (tmp_path / "client.conf").write_text("autospawn = no\n")
    env = {**jack_env, "PULSE_SERVER": f"unix:{directory}/xdg/pulse/native",
           "PULSE_CLIENTCONFIG": str(tmp_path / "client.conf")}
    try:
        yield env, directory
    finally:
        with contextlib.suppress(OSError, ValueError):
            os.kill(int((directory / "pid").read_text()), signal.SIGCONT)
        stop_pulse(directory)


def pulse_helpers(directory):
    """Child side, for `later_pulse`: `pulse(command, *args)` runs the
    PulseAudio fixture on the child's server (start, stop, kill SIGNAL);
    `kinds()` lists microphones and speakers and gives the back ends of their
    ids, or "failed"; `until(kind)` lists until every id is on `kind`, for 60 s
    at the most, and gives the last answer; `running_pair()` starts a
    microphone and a speaker and gives them once the microphone has read;
    `speaker_plays()` plays 0.1 s on a new speaker, drains it and says
    "played"."""
    return f"PULSE_FIXTURE, PULSE_DIR = {str(PULSE_FIXTURE)!r}, {str(directory)!r}\n" + textwrap.dedent("""
        import subprocess, time
        import numpy as np
        import vorlume._vorlume as m
        import vorlume.exceptions as exc

        def pulse(command, *args):
            subprocess.run([PULSE_FIXTURE, command, PULSE_DIR, *args], check=True, stdout=subprocess.DEVNULL,
                           timeout=60)

        def kinds():
            try:
                ids = [d.id for d in m.MicrophoneBridge.devices() + m.SpeakerBridge.devices()]
            except exc.DeviceEnumerationFailed:
                return "failed"
            return sorted({i.split(":")[0] for i in ids})

        def until(kind):
            deadline = time.monotonic() + 60
            while (k := kinds()) != [kind] and time.monotonic() < deadline:
                time.sleep(0.05)
            return k

        def running_pair():
            mic = m.MicrophoneBridge(48000, 1, 480, "float32")
            mic.start()
            speaker = m.SpeakerBridge(48000, 1, "float32")
            speaker.start()
            speaker.write(np.full(48000, 0.1, dtype=np.float32))
            assert mic.read(timeout_ms=10000) is not None
            return mic, speaker

        def speaker_plays():
            with m.SpeakerBridge(48000, 1, "float32") as s:
                s.write(np.full(4800, 0.1, dtype=np.float32))
                s.drain()
            print("played", flush=True)
        """)


# Child side: `run_tool(command, ...)` runs a JACK command-line tool as
# subprocess.run does, for 60 s at the most; one that sticks there raises
# ToolStuck, which names it and carries its stack (see stacks.py).
TOOLS = pathlib.Path(stacks.__file__).read_text()


# The opening lines of a script of its own that opens JACK clients with
# `j.jack_client_open`, straight through libjack.
OPENS_JACK_CLIENTS = ("import ctypes, sys\n"
                      "j = ctypes.CDLL('libjack.so.0')\n"
                      "j.jack_client_open.restype = ctypes.c_void_p\n"
                      "j.jack_client_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]\n")


# Child side, with TOOLS: the playback client's first output port and the
# capture client's input port, from `jack_lsp -p` (a port name, then its
# properties indented).
PORTS = TOOLS + """
def own_ports():
    out = run_tool(["jack_lsp", "-p"], capture_output=True, text=True, check=True).stdout
    ports, name = {"input": [], "output": []}, None
    for line in out.splitlines():
        if not line.startswith((" ", "\\t")):
            name = line.strip()
        elif "properties:" in line and not name.startswith("system:"):
            ports["output" if "output" in line else "input"].append(name)
    return ports
"""


# Child side, after pulse_helpers and PORTS: `ports_leave()` waits (30 s at
# the most) until no port but the server's own is on the server and says
# which are left; `plays_in_another()` plays 0.1 s on a new speaker in
# another process and says "another played", or its last line of error.
CLIENTS_LEAVE = """
import sys

PLAY = ("import numpy as np, vorlume._vorlume as m\\n"
        "with m.SpeakerBridge(48000, 1, 'float32') as s:\\n"
        "    s.write(np.full(4800, 0.1, dtype=np.float32)); s.drain()\\n"
        "print('played')")

def ports_leave():
    deadline = time.monotonic() + 30
    while True:
        try:
            ports = own_ports()
            left = ports["output"] + ports["input"]
        except subprocess.CalledProcessError:  # a client open that another server's start disturbed
            left = "unlisted"
        if not left or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    print("ports left", left, flush=True)

def plays_in_another():
    out = run_tool([sys.executable, "-c", PLAY], capture_output=True, text=True)
    print("another", out.stdout.strip() or out.stderr.strip().splitlines()[-1:], flush=True)
"""


def test_the_runs_jack_files_are_out_of_the_machines_sight(jack_env):
    """A JACK server's socket, and its clients' sockets, which libjack names
    in /dev/shm by client name alone, are in a /dev/shm of this run's own:
    the machine's holds none of them, so two runs of the suite, or a JACK
    user beside it, never take each other's."""
    if MACHINE_NAMESPACE is None:
        _required(f"a /dev/shm of the run's own ({SHARED_DEV_SHM})")
    name = f"jack_{jack_env['JACK_DEFAULT_SERVER']}_{os.geteuid()}_0"
    look = ("import ctypes, os, sys\n"
            f"assert ctypes.CDLL(None, use_errno=True).setns(int(sys.argv[1]), {CLONE_NEWNS}) == 0, ctypes.get_errno()\n"
            "print(*os.listdir('/dev/shm'), sep='\\n')")
    machine = subprocess.run([sys.executable, "-c", look, str(MACHINE_NAMESPACE)], pass_fds=(MACHINE_NAMESPACE,),
                             capture_output=True, text=True, timeout=60, check=True).stdout.splitlines()
    assert name in os.listdir("/dev/shm")
    assert name not in machine


@pytest.mark.parametrize("reader", ["alongside", "held back"])
def test_devices_playback_and_capture_on_jack(run_python, jack_env, tmp_path, reader):
    """Listing gives JACK's devices; a signal played by a speaker comes back
    bit for bit on a microphone whose port is connected to the speaker's;
    drain returns. The microphone's queue keeps it for a reader held back
    until after the drain, as a loaded machine may hold one back."""
    played = noise(9600)
    played[0] = 0.25  # find() looks for the first sample
    np.save(tmp_path / "played.npy", played)
    proc = run_python(
        PORTS + READING + textwrap.dedent(f"""
        import subprocess, threading, time
        import numpy as np
        import vorlume._vorlume as m

        print("mic", [d.id for d in m.MicrophoneBridge.devices()])
        print("speaker", [d.id for d in m.SpeakerBridge.devices()])
        played = np.load(tmp + "/played.npy")
        # Chunks of 100 ms: the capture queue holds seconds for a reader
        # that a loaded machine holds back.
        mic = m.MicrophoneBridge(48000, 1, 4800, "float32", numpy=True)
        mic.start()
        s = m.SpeakerBridge(48000, 1, "float32")
        s.start()
        ports = own_ports()
        run_tool(["jack_connect", ports["output"][0], ports["input"][0]], check=True)
        # Half a second of audio after the drain.
        written = threading.Event()
        if {reader!r} == "alongside":
            chunks, t = reading(mic, written, 5)
        else:
            time.sleep(1)  # more silence queued first, as tools slow on a loaded machine leave
        s.write(played)
        s.drain()
        written.set()
        print("drained")
        if {reader!r} == "held back":
            chunks, t = reading(mic, written, 5)
        t.join()
        s.stop()
        mic.stop()
        np.save(tmp + "/got.npy", np.concatenate(chunks))
        """),
        timeout=120, extra_env=jack_env,
    )
    lines = proc.stdout.splitlines()
    assert lines == ["mic ['jack:system']", "speaker ['jack:system']", "drained"], proc.stdout + proc.stderr
    got = np.load(tmp_path / "got.npy")
    assert find(got, played) >= 0, proc.stderr


def test_pulseaudio_first_and_a_forked_child_on_jack(run_python, jack_env, pulse_server):
    """With both servers up, a process lists PulseAudio's devices; a child it
    forks, which cannot use PulseAudio, lists JACK's."""
    env = {k: v for k, v in jack_env.items() if k != "PULSE_SERVER"}
    proc = run_python(
        """
        import os
        import vorlume._vorlume as m

        def ids():
            return sorted({d.id.split(":")[0] for d in m.MicrophoneBridge.devices() + m.SpeakerBridge.devices()})

        print("parent", ids(), flush=True)
        child = os.fork()
        if child == 0:
            import signal
            signal.alarm(60)  # a hang ends the child with SIGALRM
            try:
                print("child", ids(), flush=True)
            except Exception as e:
                print("child", type(e).__name__, e, flush=True)
            os._exit(0)
        _, status = os.waitpid(child, 0)
        print("child exit", os.waitstatus_to_exitcode(status))
        """,
        timeout=120, extra_env=env,
    )
    assert proc.stdout.splitlines() == ["parent ['pulseaudio']", "child ['jack']", "child exit 0"], \
        proc.stdout + proc.stderr


@pytest.mark.parametrize("found,listed_first,queue_full", [
    ("by name", False, False), ("by name", False, True), ("by name", True, True),
    ("by default", False, True), ("by default", True, True)])
def test_a_frozen_pulseaudio_server_is_not_passed_over(run_python, jack_env, tmp_path, found, listed_first, queue_full):
    """A server that is there but does not answer is an error, not a reason to
    go on to JACK: it may answer again, and its devices are the ones meant.
    So it stays whether the process had listed it before or not, and once the
    connections the frozen server never took fill its queue: then a connect
    fails at once, as it does where no server listens. The same holds for a
    server that PULSE_SERVER does not name, found where libpulse looks by
    default: first the per-user socket, then the system-wide one, where
    nothing listens for this child."""
    if found == "by default" and (shutil.which("unshare") is None or os.geteuid() != 0):
        _required("a private mount namespace (unshare, as root)")
    env, pid = start_pulse(tmp_path / "pulse")
    if env is None:
        pytest.fail(f"could not start a PulseAudio server: {pid}")
    socket_path = env["PULSE_SERVER"].removeprefix("unix:")
    extra_env = {**jack_env, **env}
    if found == "by default":
        # The fixture's socket is the child's per-user one.
        del extra_env["PULSE_SERVER"]
        extra_env["XDG_RUNTIME_DIR"] = str(tmp_path / "pulse" / "xdg")
    try:
        proc = run_python(
            f"""
            import ctypes, os, signal, socket

            if {found == "by default"}:
                # Nothing else libpulse could find: no variable naming a server
                # or a display or session bus, and an empty /run in a mount
                # namespace of the child's own (no system-wide server, no system bus).
                for name in ("PULSE_SERVER", "PULSE_RUNTIME_PATH", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
                    os.environ.pop(name, None)
                libc = ctypes.CDLL(None, use_errno=True)
                CLONE_NEWNS, MS_REC, MS_PRIVATE = 0x20000, 0x4000, 0x40000
                if (libc.unshare(CLONE_NEWNS) or libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None)
                        or libc.mount(b"tmpfs", b"/run", b"tmpfs", 0, None)):
                    raise OSError(ctypes.get_errno(), "no private /run")

            import vorlume._vorlume as m
            import vorlume.exceptions as exc

            def listing():
                try:
                    return [d.id for d in m.MicrophoneBridge.devices()]
                except exc.DeviceEnumerationFailed as e:
                    return str(e)

            if {listed_first}:
                print(listing())
            os.kill({pid}, signal.SIGSTOP)
            queued = []
            while {queue_full}:
                s = socket.socket(socket.AF_UNIX)
                s.setblocking(False)
                try:
                    s.connect({socket_path!r})
                except BlockingIOError:
                    break
                queued.append(s)
            print(listing())
            """,
            timeout=120, extra_env=extra_env,
        )
    finally:
        os.kill(pid, signal.SIGCONT)
        stop_pulse(tmp_path / "pulse")
    assert proc.stdout.splitlines() == (["['pulseaudio:vsink.monitor']"] if listed_first else []) + [
        "Failed to enumerate devices: A backend-specific error has occurred: the PulseAudio server does not answer"
    ], proc.stdout + proc.stderr


def test_with_no_sound_server_at_all_listing_closes_none_of_our_descriptors(run_python, tmp_path):
    """No PulseAudio and no JACK server: the host goes on to ALSA, whose start
    on a machine without sound devices must not close descriptors it never
    opened (descriptor 0 here stands for whatever the program holds)."""
    proc = run_python(
        """
        import os
        import vorlume._vorlume as m
        import vorlume.exceptions as exc

        r, w = os.pipe()
        os.dup2(r, 0)
        mine = os.fstat(0).st_ino
        for bridge in (m.MicrophoneBridge, m.SpeakerBridge, m.MicrophoneBridge):
            try:
                bridge.devices()
            except exc.DeviceEnumerationFailed:
                pass
        os.write(w, b"x")
        print(os.fstat(0).st_ino == mine, os.read(0, 1))
        """,
        timeout=120,
        extra_env={"PULSE_SERVER": f"unix:{tmp_path}/no-server/native", "JACK_DEFAULT_SERVER": "vorlume-none",
                   "JACK_NO_START_SERVER": "1", "HOME": str(tmp_path)},
    )
    assert proc.stdout.split() == ["True", "b'x'"], proc.stdout + proc.stderr


@pytest.mark.parametrize("sig,order", [("KILL", "stop first"), ("TERM", "list first")])
def test_a_jack_server_that_stops_under_running_streams(run_python, jack_env, tmp_path, sig, order):
    """The server ends under a running speaker and microphone: the waiting
    calls end, stop, listing and the host's own reconnect come in either
    order without a crash, and once the server is back a new speaker plays."""
    proc = run_python(
        f"""
        import subprocess, threading
        import numpy as np
        import vorlume._vorlume as m
        import vorlume.exceptions as exc

        def fixture(command, *args):
            subprocess.run([{str(FIXTURE)!r}, command, {str(tmp_path / "jack")!r}, *args], check=True,
                           stdout=subprocess.DEVNULL, timeout=60)

        def listing():
            try:
                return [d.id for d in m.SpeakerBridge.devices()]
            except exc.DeviceEnumerationFailed as e:
                return "failed"

        mic = m.MicrophoneBridge(48000, 1, 480, "float32")
        mic.start()
        s = m.SpeakerBridge(48000, 1, "float32")
        s.start()
        assert mic.read(timeout_ms=10000) is not None
        ended = []
        def writer():
            try:
                while True:  # the queue fills, then the write waits for room
                    s.write(np.full(4800, 0.1, dtype=np.float32))
            except exc.SpeakerStreamClosed:
                ended.append("write")
        def reader():
            try:
                while True:
                    mic.read(timeout_ms=10000)
            except exc.MicrophoneStreamClosed:
                ended.append("read")
        threads = [threading.Thread(target=writer), threading.Thread(target=reader)]
        for t in threads:
            t.start()
        fixture("kill", {sig!r})
        for t in threads:
            t.join()
        print("ended", sorted(ended), flush=True)
        if {order!r} == "list first":
            print("listed", listing(), flush=True)
        s.stop()
        mic.stop()
        print("stopped", flush=True)
        listing()
        fixture("start")
        print("back", listing(), flush=True)
        with m.SpeakerBridge(48000, 1, "float32") as s:
            s.write(np.full(4800, 0.1, dtype=np.float32))
            s.drain()
        print("played", flush=True)
        """,
        timeout=180, extra_env=jack_env,
    )
    lines = proc.stdout.splitlines()
    expected = ["ended ['read', 'write']"] + (["listed failed"] if order == "list first" else []) + [
        "stopped", "back ['jack:system']", "played"]
    assert lines == expected, proc.stdout + proc.stderr


def test_a_speaker_whose_server_died_frees_its_queue_at_stop(run_python, jack_env, tmp_path):
    """A speaker with a minute of audio queued loses its JACK server; once the
    host knows the server has gone, the stop frees the queue, as it does on a
    live server, although the device stream itself is never handed back. A
    microphone on the same server stops beside it."""
    proc = run_python(
        f"""
        import os, subprocess
        import numpy as np
        import vorlume._vorlume as m
        import vorlume.exceptions as exc

        def rss():
            return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        mic = m.MicrophoneBridge(48000, 1, 480, "float32")
        mic.start()
        s = m.SpeakerBridge(48000, 1, "float32")
        s.start()
        block = np.full(480000, 0.1, dtype=np.float32)
        base = rss()
        for _ in range(30):
            s.write(block)
        queued = rss() - base
        subprocess.run([{str(FIXTURE)!r}, "kill", {str(tmp_path / "jack")!r}, "TERM"], check=True,
                       stdout=subprocess.DEVNULL, timeout=60)
        try:
            while True:  # the queue fills, then the write waits until the stream fails
                s.write(block[:4800])
        except exc.SpeakerStreamClosed:
            pass
        try:
            m.SpeakerBridge.devices()  # takes in the server's disconnect
        except exc.DeviceEnumerationFailed:
            pass
        before = rss()
        s.stop()
        mic.stop()
        print("freed", round((before - rss()) / queued, 2), "of", queued >> 20, "MiB", flush=True)
        """,
        timeout=180, extra_env={**jack_env, "MALLOC_MMAP_THRESHOLD_": "131072"},
    )
    words = proc.stdout.split()
    assert words[:1] == ["freed"] and int(words[3]) >= 50 and float(words[1]) > 0.8, proc.stdout + proc.stderr


def test_a_playback_rate_the_server_does_not_run_at_fails_the_start(run_python, jack_env):
    """JACK runs at one rate: a speaker at another fails its start with
    StreamOpenFailed, and one at the server's rate plays."""
    proc = run_python(
        """
        import vorlume._vorlume as m
        import vorlume.exceptions as exc

        for rate in (16000, 48000):
            s = m.SpeakerBridge(rate, 1, "float32")
            try:
                s.start()
            except exc.StreamOpenFailed as e:
                print(rate, e)
                continue
            s.write(bytes(4 * 480))
            s.drain()
            s.stop()
            print(rate, "played")
        """,
        timeout=120, extra_env=jack_env,
    )
    assert proc.stdout.splitlines() == [
        "16000 Failed to open audio stream: The requested stream configuration is not supported by the device.",
        "48000 played",
    ], proc.stdout + proc.stderr
    assert "vorlume: audio device error" not in proc.stderr


def test_a_pulseaudio_server_that_starts_later_takes_over_from_jack(run_python, later_pulse):
    """A process that first finds only JACK moves to the PulseAudio server
    that starts after it, while a speaker it started on JACK plays on there;
    a restart of that server is followed too."""
    env, directory = later_pulse
    proc = run_python(
        pulse_helpers(directory) + textwrap.dedent("""
        import numpy as np

        print("first", kinds(), flush=True)
        s = m.SpeakerBridge(48000, 1, "float32")
        s.start()
        pulse("start")
        print("started", until("pulseaudio"), flush=True)
        print("after", {str(kinds()) for _ in range(5)}, flush=True)
        s.write(np.full(4800, 0.1, dtype=np.float32))
        s.drain()
        s.stop()
        print("jack speaker played", flush=True)
        pulse("stop")
        kinds()
        pulse("start")
        print("restarted", until("pulseaudio"), flush=True)
        """),
        timeout=300, extra_env=env,
    )
    assert proc.stdout.splitlines() == [
        "first ['jack']", "started ['pulseaudio']", "after {\"['pulseaudio']\"}", "jack speaker played",
        "restarted ['pulseaudio']",
    ], proc.stdout + proc.stderr


@pytest.mark.parametrize("sig,streams", [("TERM", False), ("KILL", True)])
def test_a_pulseaudio_server_that_stops_hands_the_host_back_to_jack(run_python, later_pulse, sig, streams):
    """A process that moved from JACK to a PulseAudio server lists JACK's
    devices again, a listing or two after that server stops (with or without
    streams running on it), and plays there; once the server is back, the
    host moves to it again."""
    env, directory = later_pulse
    proc = run_python(
        pulse_helpers(directory) + textwrap.dedent(f"""
        import numpy as np

        print("first", kinds(), flush=True)
        pulse("start")
        print("started", until("pulseaudio"), flush=True)
        running = []
        if {streams}:
            mic, speaker = running_pair()
            running = [speaker, mic]
        pulse("kill", {sig!r})
        print("stopped", [kinds() for _ in range(2)][-1], flush=True)
        for bridge in running:
            bridge.stop()
        try:
            with m.SpeakerBridge(48000, 1, "float32") as s:
                s.write(np.full(4800, 0.1, dtype=np.float32))
                s.drain()
            print("played", flush=True)
        except exc.VorlumeError as e:
            print("speaker", type(e).__name__, flush=True)
        pulse("start")
        print("restarted", until("pulseaudio"), flush=True)
        """),
        timeout=300, extra_env=env,
    )
    assert proc.stdout.splitlines() == [
        "first ['jack']", "started ['pulseaudio']", "stopped ['jack']", "played", "restarted ['pulseaudio']",
    ], proc.stdout + proc.stderr


@pytest.mark.parametrize("change", ["unload the sink", "freeze"])
def test_a_move_to_pulseaudio_asks_the_server_again(run_python, later_pulse, change):
    """The host on JACK has learnt that a PulseAudio server answers, complete;
    before its next listing the server unloads its only sink (a scan of it
    crashes the sound library) or freezes (a scan waits 30 s for it). That
    listing answers from JACK, at once; once the server is whole again, the
    host moves to it."""
    env, directory = later_pulse
    proc = run_python(
        pulse_helpers(directory) + textwrap.dedent(f"""
        import os, signal

        def speakers():
            try:
                return [d.id for d in m.SpeakerBridge.devices()]
            except exc.DeviceEnumerationFailed as e:
                return str(e)

        def pactl(*args):
            return subprocess.run(["pactl", *args], check=True, capture_output=True, text=True,
                                  timeout=60).stdout

        def threads():
            return len(os.listdir("/proc/self/task"))

        print("first", speakers(), flush=True)
        pulse("start")
        server = int(open(PULSE_DIR + "/pid").read())
        # The listing starts the host's probe of the server on a thread of its
        # own, which cannot answer before the listing ends: the server is
        # frozen till then.
        before = threads()
        os.kill(server, signal.SIGSTOP)
        print("listed", speakers(), flush=True)
        os.kill(server, signal.SIGCONT)
        deadline = time.monotonic() + 60
        while threads() > before:  # the probe has its answer: usable
            assert time.monotonic() < deadline, "the probe did not end"
            time.sleep(0.01)
        if {change!r} == "freeze":
            os.kill(server, signal.SIGSTOP)
        else:
            pactl("unload-module", "module-null-sink")
        begun = time.monotonic()
        print("changed", speakers(), time.monotonic() - begun < 15, flush=True)
        if {change!r} == "freeze":
            os.kill(server, signal.SIGCONT)
        else:
            pactl("load-module", "module-null-sink", "sink_name=vsink", "channels=1", "rate=48000",
                  "format=float32le", "norewinds=1")
        print("whole", until("pulseaudio"), flush=True)
        """),
        timeout=300, extra_env=env,
    )
    assert proc.stdout.splitlines() == [
        "first ['jack:system']", "listed ['jack:system']", "changed ['jack:system'] True", "whole ['pulseaudio']",
    ], proc.stdout + proc.stderr


SILENT = "A backend-specific error has occurred: the JACK server does not answer"


@pytest.mark.parametrize("case", ["stop", "start", "exit", "killed after a start", "pulseaudio killed"])
def test_a_jack_server_that_stops_answering(run_python, later_pulse, tmp_path, case):
    """The JACK server freezes under a running microphone and speaker (or,
    last, under a host on PulseAudio). Each wait on it ends within the stall
    bound: a stop, a new stream's start, the interpreter's exit with both
    streams open, and a connect of the host's own, which fails the listing and
    does not go on to ALSA. Once the server resumes, new streams play on it;
    once it is killed instead, nothing crashes and a restarted server plays."""
    env, directory = later_pulse
    jack_dir = tmp_path / "jack"
    # With the fault a wait lasts till the server resumes, and the child holds
    # the interpreter lock through a stop: this resumes it from here, so the
    # bounds show the fault rather than a hang.
    rescue = threading.Timer(60, os.kill, (int((jack_dir / "pid").read_text()), signal.SIGCONT))
    rescue.start()
    try:
        proc = run_python(
            pulse_helpers(directory) + textwrap.dedent(f"""
            import os, signal
            import numpy as np

            JACK_PID = int(open({str(jack_dir / "pid")!r}).read())

            def jack(command, *args):
                subprocess.run([{str(FIXTURE)!r}, command, {str(jack_dir)!r}, *args], check=True,
                               stdout=subprocess.DEVNULL, timeout=60)

            def timed(what, f):
                begun = time.monotonic()
                try:
                    f()
                    outcome = "ok"
                except exc.VorlumeError as e:
                    outcome = f"{{type(e).__name__}}: {{e}}"
                print(what, outcome, time.monotonic() - begun < 15, flush=True)

            def speakers():
                try:
                    return [d.id for d in m.SpeakerBridge.devices()]
                except exc.DeviceEnumerationFailed as e:
                    return str(e)

            case = {case!r}
            if case == "pulseaudio killed":
                pulse("start")
                print("on", until("pulseaudio"), flush=True)
                os.kill(JACK_PID, signal.SIGSTOP)
                pulse("kill", "KILL")
                begun = time.monotonic()
                print("listed", speakers(), time.monotonic() - begun < 15, flush=True)
                timed("default", lambda: m.SpeakerBridge(48000, 1, "float32").start())
                os.kill(JACK_PID, signal.SIGCONT)
                print("resumed", until("jack"), flush=True)
                speaker_plays()
                raise SystemExit
            mic, speaker = running_pair()
            os.kill(JACK_PID, signal.SIGSTOP)
            if case == "exit":
                print("exit at", time.monotonic(), flush=True)
                raise SystemExit
            if case != "start":
                timed("stop speaker", speaker.stop)
            timed("start", lambda: m.SpeakerBridge(48000, 1, "float32").start())
            timed("stop mic", mic.stop)
            if case == "killed after a start":
                timed("stop speaker again", speaker.stop)
                jack("kill", "KILL")
                kinds()  # the host may or may not have learnt of the death yet
                print("listed", flush=True)
                jack("start")
                print("back", until("jack"), flush=True)
            else:
                os.kill(JACK_PID, signal.SIGCONT)
            speaker_plays()
            """),
            timeout=240, extra_env=env,
        )
    finally:
        ended = time.monotonic()
        rescue.cancel()
        with contextlib.suppress(OSError, ValueError):
            os.kill(int((jack_dir / "pid").read_text()), signal.SIGCONT)
    lines = proc.stdout.splitlines()
    silent_open = f"start StreamOpenFailed: Failed to open audio stream: {SILENT} True"
    if case == "exit":
        assert lines[:1] and lines[0].startswith("exit at"), proc.stdout + proc.stderr
        assert ended - float(lines[0].split()[-1]) < 20, proc.stdout + proc.stderr
        return
    expected = {
        "stop": ["stop speaker ok True", silent_open, "stop mic ok True", "played"],
        "start": [silent_open, "stop mic ok True", "played"],
        "killed after a start": ["stop speaker ok True", silent_open, "stop mic ok True",
                                 "stop speaker again ok True", "listed", "back ['jack']", "played"],
        "pulseaudio killed": ["on ['pulseaudio']", f"listed Failed to enumerate devices: {SILENT} True",
                              "default NoSpeakerFound: No speaker found. Check system audio settings. True",
                              "resumed ['jack']", "played"],
    }[case]
    assert lines == expected, proc.stdout + proc.stderr


# Room for the server's own four ports and one stereo stream's.
@pytest.mark.parametrize("jack_env", [{"port_max": 8}], indirect=True)
@pytest.mark.parametrize("case", ["port limit", "client limit"])
def test_a_jack_server_that_refuses_a_client_keeps_none_of_the_others(run_python, later_pulse, tmp_path, case):
    """A live JACK server refuses a stream's port (it has room for one
    stream's), or the host's own connect (it holds as many clients of that
    name as it takes, while the host's JACK context is retired by a move to
    PulseAudio and PulseAudio is killed). The server has not gone: the
    streams that were open on it still close at their stop, their ports leave
    the server, and a new speaker plays there, in this process and in
    another."""
    env, directory = later_pulse
    proc = run_python(
        pulse_helpers(directory) + PORTS + CLIENTS_LEAVE + textwrap.dedent(f"""
        # Opens JACK clients under the host's own name until the server
        # refuses one, then holds them until its input closes.
        FILL = {OPENS_JACK_CLIENTS!r} + ("held = []\\n"
                                         "while c := j.jack_client_open(b'vorlume', 1, None):\\n"
                                         "    held.append(c)\\n"
                                         "print('refused after', len(held), flush=True)\\n"
                                         "sys.stdin.read()")

        def own_speaker_ports():
            return [p for p in own_ports()["output"] if p.startswith("vorlume playback")]

        first = m.SpeakerBridge(48000, 1, "float32")
        first.start()
        print("open", len(own_speaker_ports()), flush=True)
        if {case!r} == "port limit":
            try:
                m.SpeakerBridge(48000, 1, "float32").start()
                print("second opened", flush=True)
            except exc.StreamOpenFailed as e:
                print("second", e, flush=True)
            first.stop()
            ports_leave()
        else:
            pulse("start")
            print("on", until("pulseaudio"), flush=True)
            filler = subprocess.Popen([sys.executable, "-c", FILL], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
            try:
                print(filler.stdout.readline().strip(), flush=True)
                pulse("kill", "KILL")
                print("listed", kinds(), flush=True)  # the host's JACK connect is refused
                first.stop()
                ports_leave()
            finally:
                filler.stdin.close()
                filler.wait(timeout=60)
        speaker_plays()
        plays_in_another()
        """),
        timeout=240, extra_env=env,
    )
    expected = {
        "port limit": ["open 2", "second Failed to open audio stream: A backend-specific error has occurred: "
                       "unable to open device", "ports left []", "played", "another played"],
        "client limit": ["open 2", "on ['pulseaudio']", "refused after 99", "listed failed", "ports left []",
                         "played", "another played"],
    }[case]
    assert proc.stdout.splitlines() == expected, proc.stdout + proc.stderr


def test_a_stop_lets_libjack_handle_the_news_of_another_client_first(run_python, jack_env, tmp_path):
    """Another process opens a JACK client while a speaker plays, and the
    speaker's libjack thread is slow over the news of it, as on a busy
    machine: it holds libjack's process-wide lock for longer than the server
    waits for it. The speaker's stop must not cancel that thread there, which
    would leave the lock to a dead thread and stick the process's JACK calls
    for good: the speaker stops, its ports leave the server, and a new
    speaker plays, in this process and in another."""
    shim = TESTEXT_DIR / "libvorlume_slow_jack_notices.so"
    if not shim.exists():
        _required(f"the slow-notices preload (built by make test into {TESTEXT_DIR})")
    armed = tmp_path / "slow"
    env = {**jack_env, "LD_PRELOAD": str(shim), "VORLUME_SLOW_NOTICE_ARMED": str(armed),
           # The speaker's own client, which is "vorlume playback" alone.
           "VORLUME_SLOW_NOTICE_CLIENT": "/jack_vorlume playback_", "VORLUME_SLOW_NOTICE_HOLD_MS": "6000"}
    proc = run_python(
        PORTS + CLIENTS_LEAVE + textwrap.dedent(f"""
        import os, sys, time
        import vorlume._vorlume as m

        HOLD = {OPENS_JACK_CLIENTS!r} + (
            "print('held', bool(j.jack_client_open(b'holder', 1, None)), flush=True)\\n"
            "sys.stdin.read()")

        first = m.SpeakerBridge(48000, 1, "float32")
        first.start()
        open({str(armed)!r}, "w").close()
        holder = subprocess.Popen([sys.executable, "-c", HOLD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        try:
            print(holder.stdout.readline().strip(), flush=True)
            first.stop()
            print("stopped", flush=True)
        finally:
            os.unlink({str(armed)!r})
            holder.stdin.close()
            holder.wait(timeout=60)
        ports_leave()
        exec(PLAY)  # a new speaker here
        plays_in_another()
        """),
        timeout=180, extra_env=env,
    )
    assert proc.stdout.splitlines() == ["held True", "stopped", "ports left []", "played", "another played"], (
        proc.stdout + proc.stderr)


# A stream's open on another JACK server than the one the process's streams
# are on: the other server's name, then the first's.
OTHER_SERVER = ('Failed to open audio stream: A backend-specific error has occurred: the JACK server "{}" cannot '
                'be used while this process has streams on the JACK server "{}": stop those streams first')


# The server's stops in "restarts" (by what signal, and for how long). TERM
# gives the fault's race a chance that KILL hardly does: the server then
# drops its clients one after another.
RESTARTS = [("TERM", 0.0), ("TERM", 1.0), ("KILL", 0.5), ("TERM", 2.0), ("TERM", 0.0), ("TERM", 1.0)]


@pytest.mark.parametrize("jack_env,case", [
    pytest.param({}, "buffer size", id="buffer size"),
    pytest.param({"port_max": 8}, "buffer size", id="buffer size, port limit"),
    pytest.param({"promiscuous": True}, "buffer size", id="buffer size, promiscuous"),
    pytest.param({}, "restart", id="restart under a kept stream"),
    pytest.param({}, "restarts", id="restarts under threads"),
    pytest.param({}, "two servers", id="two servers, one killed"),
    pytest.param({}, "collide", id="two servers whose reference numbers collide"),
    pytest.param({}, "switch", id="a switch to another server with nothing open on the first"),
], indirect=["jack_env"])
def test_a_jack_stream_is_kept_at_its_stop_only_when_its_server_has_gone(run_python, later_pulse, tmp_path, case):
    """libsoundio reports a change of a JACK server's buffer size as it does
    the server's shutdown; and after a shutdown, libjack frees every client
    of the process, on any server, at its next open, unannounced. Only a
    client that libjack may have freed skips its close: every other stream
    closes at its stop, whatever came before. A buffer-size change (with a
    port limit; with the server in promiscuous mode, its socket named without
    the user's id); a kill and restart of the server under its name, after
    which the stream of the old one is kept, while the host's own client,
    listed first on another server, moved to this one at the stream's open;
    threads that open, stop and list while the server restarts a few times;
    the death of a server while a stream runs there and an open on another
    server, which the environment names, was refused. Then
    no port of ours is left on the live server, and a new speaker plays
    there, in this process and in another.

    libjack serves one server per process, so a process's streams stay on
    one: an open on another server, which the environment names, is refused
    with a text that names both while a stream runs on the first (the host's
    own client alone moves), and goes ahead once the first has gone."""
    env, directory = later_pulse
    # Started before the child's streams: a server that starts disturbs the
    # clients of another.
    two = case in ("restart", "two servers", "collide", "switch")
    other = jack_server(tmp_path / "other") if two else contextlib.nullcontext({})
    with other as other_env:
        proc = run_python(
            pulse_helpers(directory) + PORTS + CLIENTS_LEAVE + textwrap.dedent(f"""
            import os, random, threading

            HERE, OTHER = os.environ["JACK_DEFAULT_SERVER"], {other_env.get("JACK_DEFAULT_SERVER")!r}
            OTHER_SERVER = {OTHER_SERVER!r}

            def jack(command, *args):
                subprocess.run([{str(FIXTURE)!r}, command, {str(tmp_path / "jack")!r}, *args], check=True,
                               stdout=subprocess.DEVNULL, timeout=60)

            def on(server):
                # libsoundio opens each client on the server the environment
                # names at that moment.
                os.environ["JACK_DEFAULT_SERVER"] = server

            def plays():
                try:
                    speaker_plays()
                except exc.StreamOpenFailed as e:
                    print("speaker", e, flush=True)

            def ended(stream):
                # Once a write fails, the stream has had its error.
                try:
                    while True:
                        stream.write(np.full(4800, 0.1, dtype=np.float32))
                except exc.SpeakerStreamClosed:
                    return True

            def speaker():
                s = m.SpeakerBridge(48000, 1, "float32")
                s.start()
                return s

            held = []  # what opened where it should not have, held as a user would

            def refused():
                try:
                    held.append(speaker())
                    print("opened", flush=True)
                except exc.StreamOpenFailed as e:
                    print("refused", str(e) == OTHER_SERVER.format(OTHER, HERE), flush=True)

            def own_speaker_ports():
                return [p for p in own_ports()["output"] if p.startswith("vorlume playback")]

            case = {case!r}
            if {two} and case != "collide":
                # The host's own client goes on the other server first; a
                # stream's open here moves it, as no stream holds it there.
                on(OTHER)
                print("listed", kinds(), flush=True)
                on(HERE)
            if case == "buffer size":
                mic, first = running_pair()
                run_tool(["jack_bufsize", "1024"], check=True, stdout=subprocess.DEVNULL)
                print("ended", ended(first), flush=True)
                first.stop()
                mic.stop()
                for _ in range(3):
                    plays()
            elif case == "restart":
                first = speaker()
                jack("kill", "KILL")
                jack("start")
                plays()  # this open frees the clients: the host's own too
                first.stop()
                for _ in range(3):
                    plays()
            elif case == "restarts":
                # Two CPUs for the race the fault needed: an open that runs
                # after some client of the server's has learnt of its end and
                # before the host's own client has.
                os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
                opened, restarted, finished, errors = [], threading.Event(), [], dict()
                deadline = [float("inf")]  # set once the restarts are over, or failed

                def work(seed):
                    # Until three streams of its own have opened after the
                    # last restart.
                    rng, held, late = random.Random(seed), [], 0
                    while late < 3 and time.monotonic() < deadline[0]:
                        try:
                            if rng.random() < 0.5:
                                bridge = m.SpeakerBridge(48000, 1, "float32")
                            else:
                                bridge = m.MicrophoneBridge(48000, 1, 480, "float32")
                            after = restarted.is_set()
                            bridge.start()
                            held.append(bridge)
                            opened.append(seed)
                            late += after
                            while len(held) > 1:
                                held.pop(0).stop()
                            m.SpeakerBridge.devices()
                        except exc.VorlumeError as e:
                            errors[seed] = e  # the server is down, or worse: said below
                    for bridge in held:
                        bridge.stop()
                    finished.append(late)

                threads = [threading.Thread(target=work, args=(seed,)) for seed in range(4)]
                for t in threads:
                    t.start()
                try:
                    for sig, down in {RESTARTS!r}:
                        # Some streams on each server first.
                        begun, until = len(opened), time.monotonic() + 60
                        while len(opened) < begun + 4 and time.monotonic() < until:
                            time.sleep(0.01)
                        jack("kill", sig)
                        time.sleep(down)
                        jack("start")
                finally:
                    deadline[0] = time.monotonic() + 60
                    restarted.set()
                    for t in threads:
                        t.join()
                if min(finished) < 3:
                    # Why the last opens failed, and where every thread is.
                    print("last errors", errors, "\\n" + native_stacks(os.getpid()), file=sys.stderr, flush=True)
                print("threads", sorted(finished), flush=True)
            elif case == "two servers":
                first = speaker()  # the host's own client moves here
                on(OTHER)
                refused()
                jack("kill", "KILL")
                print("ended", ended(first), flush=True)
                third = speaker()  # the first server has gone: this open frees its clients
                for bridge in (third, *held, first):
                    bridge.stop()
            elif case == "collide":
                # The host's client and a stream on this server; those of
                # the other would take their numbers in libjack's table.
                print("listed", kinds(), flush=True)
                first = speaker()
                on(OTHER)
                for _ in range(2):
                    refused()
                subprocess.run([{str(FIXTURE)!r}, "kill", {str(tmp_path / "other")!r}, "KILL"], check=True,
                               stdout=subprocess.DEVNULL, timeout=60)
                on(HERE)
                plays()
                for bridge in (*held, first):
                    bridge.stop()
            else:
                print("listed", kinds(), flush=True)
                plays()
                on(OTHER)
                s = speaker()
                print("on the other", len(own_speaker_ports()), flush=True)
                s.stop()
                on(HERE)
                print("here", own_ports(), flush=True)
                on(OTHER)
            ports_leave()
            plays()
            plays_in_another()
            """),
            timeout=240, extra_env=env,
        )
    expected = {
        "buffer size": ["ended True", "played", "played", "played"],
        "restart": ["listed ['jack']", "played", "played", "played", "played"],
        "restarts": ["threads [3, 3, 3, 3]"],
        "two servers": ["listed ['jack']", "refused True", "ended True"],
        "collide": ["listed ['jack']", "refused True", "refused True", "played"],
        "switch": ["listed ['jack']", "listed ['jack']", "played", "on the other 2",
                   "here {'input': [], 'output': []}"],
    }[case] + ["ports left []", "played", "another played"]
    assert proc.stdout.splitlines() == expected, proc.stdout + proc.stderr


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DelayingProxy:
    """A relay on loopback to a server's TCP port on 127.0.0.1 that hands on
    each chunk from the server `delay` seconds after it came, and the
    client's at once. Its port refuses connections, as where no server is,
    until the server takes them. It stops when the `with` block ends, or by
    itself after `lifetime` seconds."""

    def __init__(self, upstream_port, delay, lifetime):
        self._upstream = ("127.0.0.1", upstream_port)
        self._delay = delay
        self._deadline = time.monotonic() + lifetime
        self._stop = threading.Event()
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._peers, self._from_server = {}, set()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc_info):
        self._stop.set()
        self._thread.join(timeout=10)

    def _drop(self, sock):
        for s in (sock, self._peers.pop(sock, None)):
            if s is not None:
                self._peers.pop(s, None)
                self._from_server.discard(s)
                s.close()

    def _run(self):
        pending = collections.deque()  # (when, socket, chunk); an empty chunk closes the socket
        listening = False
        try:
            while not self._stop.is_set() and time.monotonic() < self._deadline:
                if not listening:
                    try:
                        socket.create_connection(self._upstream, timeout=1).close()
                    except OSError:
                        time.sleep(0.05)
                        continue
                    self._listener.listen(16)
                    listening = True
                now = time.monotonic()
                while pending and pending[0][0] <= now:
                    _, sock, chunk = pending.popleft()
                    try:
                        if not chunk:
                            raise ConnectionResetError
                        sock.sendall(chunk)
                    except OSError:
                        self._drop(sock)
                wait = min(0.05, max(0.0, pending[0][0] - now)) if pending else 0.05
                readable, _, _ = select.select([self._listener, *self._peers], [], [], wait)
                for sock in readable:
                    if sock is self._listener:
                        client, _ = self._listener.accept()
                        try:
                            server = socket.create_connection(self._upstream, timeout=5)
                        except OSError:
                            client.close()
                            continue
                        self._peers.update({client: server, server: client})
                        self._from_server.add(server)
                    elif sock in self._peers:
                        try:
                            chunk = sock.recv(65536)
                        except OSError:
                            chunk = b""
                        peer = self._peers[sock]
                        if sock in self._from_server:
                            pending.append((time.monotonic() + self._delay, peer, chunk))
                            if not chunk:  # the client is closed once what came before has gone on
                                self._peers.pop(sock)
                                self._from_server.discard(sock)
                                sock.close()
                        elif chunk:
                            try:
                                peer.sendall(chunk)
                            except OSError:
                                self._drop(sock)
                        else:
                            self._drop(sock)
        finally:
            for sock in list(self._peers):
                self._drop(sock)
            self._listener.close()


@pytest.mark.parametrize("every,delay", [(0.2, 0.15), (2, 0.15), (0.2, 0)])
def test_a_pulseaudio_server_that_answers_slowly_is_moved_to(run_python, later_pulse, every, delay):
    """A process on JACK lists every `every` seconds while a PulseAudio
    server that it reaches over TCP starts, through a proxy that delays each
    chunk from the server by `delay` seconds: a probe of it then takes about
    half a second, longer than the least a move waits. Within a few listings
    the process moves there, as it does to a server with no delay."""
    env, directory = later_pulse
    server_port = free_port()
    with DelayingProxy(server_port, delay, lifetime=240) as proxy:
        proc = run_python(
            pulse_helpers(directory) + textwrap.dedent(f"""
            print("first", kinds(), flush=True)
            pulse("start")
            listings = 1
            while (k := kinds()) != ["pulseaudio"] and listings < 20:
                listings += 1
                time.sleep({every})
            print("listed", k, flush=True)
            print("listings", listings, file=sys.stderr, flush=True)
            """),
            timeout=200,
            extra_env={**env, "PULSE_SERVER": f"tcp:127.0.0.1:{proxy.port}", "PULSE_FIXTURE_TCP_PORT": str(server_port)},
        )
    assert proc.stdout.splitlines() == ["first ['jack']", "listed ['pulseaudio']"], proc.stdout + proc.stderr


@pytest.mark.parametrize("listed_first", [True, False], ids=["on pulseaudio", "first connection"])
def test_a_pulseaudio_server_that_refuses_new_clients_is_not_taken_for_gone(run_python, later_pulse, listed_first):
    """A PulseAudio server at its limit of clients (64: it accepts one more
    connection, then closes it) is there all the same. While it refuses,
    listings and selections fail, a start on the default device finds no
    device, and nothing goes on to JACK, whether the host was on that server
    already or connects for the first time; a speaker already playing on the
    server plays on. Once the clients leave, the server is listed and played
    on again."""
    env, directory = later_pulse
    proc = run_python(
        pulse_helpers(directory) + textwrap.dedent(f"""
        import select, socket
        import numpy as np

        def listing():
            try:
                return [d.id for d in m.MicrophoneBridge.devices() + m.SpeakerBridge.devices()]
            except exc.DeviceEnumerationFailed as e:
                return str(e)

        def outcome(call):
            try:
                call()
                return "started"
            except exc.VorlumeError as e:
                return type(e).__name__

        block = np.full(4800, 0.1, dtype=np.float32)
        pulse("start")
        speaker = None
        if {listed_first}:
            print("listed", kinds(), flush=True)
            speaker = m.SpeakerBridge(48000, 1, "float32")
            speaker.start()
            speaker.write(block)
            speaker.drain()
        # Idle clients that complete nothing: the server counts each one from
        # its accept. Past its limit it closes the connection it accepted.
        idle = []
        for _ in range(70):
            client = socket.socket(socket.AF_UNIX)
            client.connect(PULSE_DIR + "/xdg/pulse/native")
            idle.append(client)
        dropped, _, _ = select.select(idle, [], [], 60)
        with open(PULSE_DIR + "/server.log") as log:
            print("full", bool(dropped), "Too many connections (64)" in log.read(), flush=True)
        print("listing", listing(), flush=True)
        print("by index", outcome(lambda: m.SpeakerBridge(48000, 1, "float32", device=0).start()), flush=True)
        print("by name", outcome(lambda: m.MicrophoneBridge(48000, 1, 480, "float32", device="vsink.monitor").start()),
              flush=True)
        print("default", outcome(lambda: m.SpeakerBridge(48000, 1, "float32").start()),
              outcome(lambda: m.MicrophoneBridge(48000, 1, 480, "float32").start()), flush=True)
        if speaker is not None:
            speaker.write(block)
            speaker.drain()
            speaker.stop()
            print("played on", flush=True)
        for client in idle:
            client.close()
        print("left", until("pulseaudio"), flush=True)
        with m.SpeakerBridge(48000, 1, "float32") as s:
            s.write(block)
            s.drain()
        print("played", flush=True)
        """),
        timeout=300, extra_env=env,
    )
    refused = "Failed to enumerate devices: A backend-specific error has occurred: " \
              "the PulseAudio server refuses new clients"
    assert proc.stdout.splitlines() == (["listed ['pulseaudio']"] if listed_first else []) + [
        "full True True", f"listing {refused}", "by index DeviceEnumerationFailed", "by name DeviceEnumerationFailed",
        "default NoSpeakerFound NoMicrophoneFound"] + (["played on"] if listed_first else []) + [
        "left ['pulseaudio']", "played"], proc.stdout + proc.stderr
