"""Devices on ALSA when neither a PulseAudio nor a JACK server answers.

The ALSA devices come from the `pulse` PCM plugin over a private PulseAudio
server of this module's own: `vtap` plays into its sink, `vmon` records its
monitor. Such plugin devices take no channel map. Only a child process sees
them: it runs in a private mount namespace that has a /dev/snd (which the
device layer's ALSA back end watches), with a HOME of its own for the
.asoundrc, no PulseAudio server at PULSE_SERVER and no JACK server."""
import contextlib
import os
import signal
import shutil
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from conftest import READING, ROOT, TESTEXT_DIR, _required, assert_heard, noise, settled, start_pulse, stop_pulse

# A private mount namespace whose /dev is an overlay with an empty snd folder;
# outside it nothing changes.
NAMESPACE = ('mount --make-rprivate / && mount -t tmpfs tmpfs "$1" && mkdir "$1/u" "$1/w" && '
             'mount -t overlay overlay -o "lowerdir=/dev,upperdir=$1/u,workdir=$1/w" /dev && '
             'mkdir -p /dev/snd && shift && exec "$@"')


@pytest.fixture(scope="module")
def alsa(tmp_path_factory):
    """The private server, and the environment of a child that sees it only
    as the ALSA devices vtap and vmon."""
    if shutil.which("unshare") is None or os.geteuid() != 0:
        _required("a private mount namespace (unshare, as root)")
    directory = tmp_path_factory.mktemp("alsa")
    env, pid = start_pulse(directory / "pulse")
    if env is None:
        pytest.fail(f"could not start a PulseAudio server: {pid}")
    home = directory / "home"
    home.mkdir()
    server = env["PULSE_SERVER"]
    (home / ".asoundrc").write_text("".join(
        f'pcm.{name} {{ type pulse server "{server}" device "{device}" hint {{ show on description "{name}" }} }}\n'
        for name, device in (("vtap", "vsink"), ("vmon", "vsink.monitor"))))
    child = {k: v for k, v in os.environ.items() if not k.startswith(("PULSE_", "JACK_"))}
    child.update(HOME=str(home), PULSE_SERVER=f"unix:{directory}/no-server/native",
                 PULSE_CLIENTCONFIG=env["PULSE_CLIENTCONFIG"], JACK_NO_START_SERVER="1",
                 JACK_DEFAULT_SERVER=f"vorlume-none-{os.getpid()}", PYTHONPATH=str(TESTEXT_DIR))
    try:
        yield {"server": env, "child": child, "dir": directory, "pid": pid}
    finally:
        stop_pulse(directory / "pulse")


def in_namespace(tmp_path, script):
    """The command that runs `script` in a fresh interpreter in the
    namespace, with `tmp` set to tmp_path."""
    scratch = tmp_path / "ns"
    scratch.mkdir()
    prelude = f"tmp = {str(tmp_path)!r}\n"
    return ["unshare", "-m", "sh", "-c", NAMESPACE, "_", str(scratch),
            sys.executable, "-c", prelude + textwrap.dedent(script)]


def run_on_alsa(alsa, tmp_path, script, timeout=120):
    """Runs `script` in a fresh interpreter in the namespace; returns its
    stdout and stderr, read from files. A non-zero exit fails the test."""
    out, err = tmp_path / "stdout", tmp_path / "stderr"
    with open(out, "w") as o, open(err, "w") as e:
        proc = subprocess.run(in_namespace(tmp_path, script), cwd=tmp_path, env=alsa["child"],
                              stdin=subprocess.DEVNULL, stdout=o, stderr=e, timeout=timeout)
    stdout, stderr = out.read_text(), err.read_text()
    assert proc.returncode == 0, f"child failed ({proc.returncode}):\n{stdout}\n{stderr}"
    return stdout, stderr


def record_monitor(alsa, path):
    """parec on the private server's monitor, float32 mono at 48 kHz, into `path`."""
    with open(path, "wb") as out:
        proc = subprocess.Popen(
            ["parec", "-d", "vsink.monitor", "--raw", "--format=float32le", "--channels=1", "--rate=48000",
             "--latency-msec=10"], stdout=out, stderr=subprocess.DEVNULL, env={**os.environ, **alsa["server"]})
    deadline = time.monotonic() + 10
    while os.path.getsize(path) == 0:  # the monitor runs while nothing plays
        assert proc.poll() is None and time.monotonic() < deadline, "parec did not record"
        time.sleep(0.01)
    return proc


def test_devices_are_listed_and_streams_open(alsa, tmp_path):
    """The plugin devices are listed, and a speaker on vtap and a microphone
    on vmon start, although neither device takes a channel map."""
    stdout, stderr = run_on_alsa(alsa, tmp_path, """
        import vorlume._vorlume as m

        speakers = [d.id for d in m.SpeakerBridge.devices()]
        mics = [d.id for d in m.MicrophoneBridge.devices()]
        print("alsa:vtap" in speakers, "alsa:vmon" in mics)
        for channels in (1, 2):
            with m.SpeakerBridge(48000, channels, "float32", device="vtap") as s:
                s.write(bytes(4 * channels * 480))
                s.drain()
            print("speaker", channels)
        with m.MicrophoneBridge(16000, 1, 512, "float32", device="vmon") as mic:
            print("mic", mic.read(timeout_ms=30000) is not None)
        """)
    assert stdout.splitlines() == ["True True", "speaker 1", "speaker 2", "mic True"], stdout + stderr


def test_drain_then_stop_plays_every_sample(alsa, tmp_path):
    """A second of noise written to vtap, drained and stopped at once reaches
    the sink whole, its end included: the drain waits out what the device
    buffer still holds. A microphone on vmon hears the same signal."""
    clip = noise(48000, seed=11)
    np.save(tmp_path / "clip.npy", clip)
    recorder = record_monitor(alsa, tmp_path / "monitor.raw")
    try:
        stdout, stderr = run_on_alsa(alsa, tmp_path, READING + textwrap.dedent("""
            import threading
            import numpy as np
            import vorlume._vorlume as m

            clip = np.load(tmp + "/clip.npy")
            # Chunks of 100 ms: the capture queue holds seconds for a reader
            # that a loaded machine holds back.
            mic = m.MicrophoneBridge(48000, 1, 4800, "float32", numpy=True, device="vmon")
            mic.start()
            # A second of audio after the stop.
            stopped = threading.Event()
            chunks, t = reading(mic, stopped, 10)
            s = m.SpeakerBridge(48000, 1, "float32", device="vtap")
            s.start()
            s.write(clip)
            s.drain()
            s.stop()
            stopped.set()
            print("stopped")
            t.join()
            mic.stop()
            np.save(tmp + "/got.npy", np.concatenate(chunks))
            """))
        heard = tmp_path / "monitor.raw"
        deadline = time.monotonic() + 30
        while not settled(np.fromfile(heard, dtype="<f4"), clip) and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        recorder.terminate()
        recorder.wait(timeout=10)
    assert stdout.splitlines() == ["stopped"], stdout + stderr
    assert_heard(np.fromfile(heard, dtype="<f4"), clip, end=True)
    assert_heard(np.load(tmp_path / "got.npy"), clip)


@pytest.mark.parametrize("end", ["resumes", "is killed"])
def test_stop_returns_while_the_server_behind_the_devices_is_frozen(alsa, tmp_path, end):
    """With the server behind vtap and vmon frozen, a speaker's and a
    microphone's stop return within about the time a write gives a stalled
    device, and a listing answers meanwhile. Once the server resumes, or is
    killed and started again, new streams on both devices work."""
    out = tmp_path / "stdout"
    script = """
        import os, time
        import vorlume._vorlume as m

        def await_file(name):
            while not os.path.exists(os.path.join(tmp, name)):
                time.sleep(0.01)
        def timed(call):
            t0 = time.monotonic()
            call()
            return round(time.monotonic() - t0, 1)

        mic = m.MicrophoneBridge(16000, 1, 512, "float32", device="vmon")
        mic.start()
        s = m.SpeakerBridge(48000, 1, "float32", device="vtap")
        s.start()
        s.write(bytes(4 * 48000))
        print("running", mic.read(timeout_ms=30000) is not None, flush=True)
        await_file("frozen")
        print("stop took", timed(s.stop), timed(mic.stop), flush=True)
        print("listed", sorted(d.id for d in m.SpeakerBridge.devices()), flush=True)
        await_file("went on")
        with m.SpeakerBridge(48000, 1, "float32", device="vtap") as s:
            s.write(bytes(4 * 4800))
            s.drain()
        with m.MicrophoneBridge(16000, 1, 512, "float32", device="vmon") as mic:
            print("again", mic.read(timeout_ms=30000) is not None, flush=True)
        """
    with open(out, "w") as o:
        proc = subprocess.Popen(in_namespace(tmp_path, script), cwd=tmp_path, env=alsa["child"],
                                stdin=subprocess.DEVNULL, stdout=o, stderr=subprocess.STDOUT)

    def wait_for(text, seconds):
        deadline = time.monotonic() + seconds
        while text not in out.read_text() and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)

    try:
        wait_for("running", 60)
        assert "running True" in out.read_text(), out.read_text()
        os.kill(alsa["pid"], signal.SIGSTOP)
        (tmp_path / "frozen").touch()
        # Before the microphone's stop waited for the server to resume.
        wait_for("listed", 40)
        if end == "is killed":
            subprocess.run([str(ROOT / "scripts" / "pulse-fixture"), "kill", str(alsa["dir"] / "pulse"), "KILL"],
                           check=True, timeout=60)
            env, pid = start_pulse(alsa["dir"] / "pulse")
            assert env is not None, f"could not start the PulseAudio server again: {pid}"
            alsa["pid"] = pid
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.kill(alsa["pid"], signal.SIGCONT)
        (tmp_path / "went on").touch()
        try:
            proc.wait(timeout=120)
        finally:
            proc.kill()
    lines = [line for line in out.read_text().splitlines() if not line.startswith("ALSA lib")]
    took = next((line.split()[2:] for line in lines if line.startswith("stop took")), None)
    assert took is not None and all(float(t) < 15 for t in took), lines
    assert "listed ['alsa:vmon', 'alsa:vtap']" in lines and "again True" in lines, lines
    assert proc.returncode == 0, lines
