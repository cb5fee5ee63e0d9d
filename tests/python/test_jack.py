"""Devices on a JACK server when no PulseAudio server is there.

Each test runs the bridges in a child process that alone sees the JACK
server, so no other test moves to JACK."""
import os
import signal
import subprocess
import textwrap

import numpy as np
import pytest

from conftest import ROOT, _required, find, noise, start_pulse, stop_pulse

FIXTURE = ROOT / "scripts" / "jack-fixture"


@pytest.fixture
def jack_env(tmp_path):
    """A private JACK server with the dummy driver; the environment its clients
    need, with PULSE_SERVER pointing at a socket nobody listens on."""
    directory = tmp_path / "jack"
    proc = subprocess.run([str(FIXTURE), "start", str(directory)], capture_output=True, text=True, timeout=60)
    if proc.returncode != 0:
        _required(f"a JACK server ({proc.stderr.strip()})")
    env = dict(line.split("=", 1) for line in proc.stdout.splitlines() if "=" in line)
    env.pop("JACK_FIXTURE_PID")
    env["PULSE_SERVER"] = f"unix:{tmp_path}/no-server/native"
    try:
        yield env
    finally:
        subprocess.run([str(FIXTURE), "stop", str(directory)], timeout=60)


# Child side: the playback client's first output port and the capture client's
# input port, from `jack_lsp -p` (a port name, then its properties indented).
PORTS = """
def own_ports():
    out = subprocess.run(["jack_lsp", "-p"], capture_output=True, text=True, check=True, timeout=60).stdout
    ports, name = {"input": [], "output": []}, None
    for line in out.splitlines():
        if not line.startswith((" ", "\\t")):
            name = line.strip()
        elif "properties:" in line and not name.startswith("system:"):
            ports["output" if "output" in line else "input"].append(name)
    return ports
"""


def test_devices_playback_and_capture_on_jack(run_python, jack_env, tmp_path):
    """Listing gives JACK's devices; a signal played by a speaker comes back
    bit for bit on a microphone whose port is connected to the speaker's;
    drain returns."""
    played = noise(9600)
    played[0] = 0.25  # find() looks for the first sample
    np.save(tmp_path / "played.npy", played)
    proc = run_python(
        PORTS + textwrap.dedent("""
        import subprocess, threading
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
        subprocess.run(["jack_connect", ports["output"][0], ports["input"][0]], check=True, timeout=60)
        chunks, written = [], threading.Event()
        def reader():
            # Half a second of audio after the drain, counted in chunks.
            after = 0
            while after < 5:
                chunk = mic.read(timeout_ms=10000)
                if chunk is None:
                    break
                chunks.append(chunk)
                after += written.is_set()
        t = threading.Thread(target=reader)
        t.start()
        s.write(played)
        s.drain()
        written.set()
        print("drained")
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


def test_a_frozen_pulseaudio_server_is_not_passed_over(run_python, jack_env, tmp_path):
    """A server that is there but does not answer is an error, not a reason to
    go on to JACK: it may answer again, and its devices are the ones meant."""
    env, pid = start_pulse(tmp_path / "pulse")
    if env is None:
        pytest.fail(f"could not start a PulseAudio server: {pid}")
    os.kill(pid, signal.SIGSTOP)
    try:
        proc = run_python(
            """
            import vorlume._vorlume as m
            import vorlume.exceptions as exc

            try:
                print([d.id for d in m.MicrophoneBridge.devices()])
            except exc.DeviceEnumerationFailed as e:
                print(e)
            """,
            timeout=120, extra_env={**jack_env, **env},
        )
    finally:
        os.kill(pid, signal.SIGCONT)
        stop_pulse(tmp_path / "pulse")
    assert proc.stdout.splitlines() == [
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
