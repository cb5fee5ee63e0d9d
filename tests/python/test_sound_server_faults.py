import os
import signal
import subprocess

import pytest

from conftest import ROOT, start_pulse, stop_pulse


@pytest.fixture
def own_server(tmp_path):
    """A private server for one test, which may freeze it or unload its devices."""
    env, pid = start_pulse(tmp_path / "pulse")
    if env is None:
        pytest.fail(f"could not start a PulseAudio server: {pid}")
    try:
        yield env, pid
    finally:
        os.kill(pid, signal.SIGCONT)
        stop_pulse(tmp_path / "pulse")


def pactl(env, *args):
    return subprocess.run(["pactl", *args], env={**os.environ, **env}, capture_output=True, text=True,
                          check=True, timeout=10).stdout.strip()


def device_failed_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("vorlume: audio device error: ")]


def test_a_frozen_server_is_an_error_not_a_crash(run_python, own_server):
    """After a stream has run, listing and opening against a server frozen
    with SIGSTOP end with the enumeration or open error within seconds."""
    env, pid = own_server
    proc = run_python(
        f"""
        import os, signal, time
        import numpy as np
        import vorlume._vorlume as m
        import vorlume.exceptions as exc

        s = m.SpeakerBridge(48000, 1, "float32")
        s.start()
        s.write(np.zeros(4800, dtype=np.float32))
        s.drain()
        s.stop()
        os.kill({pid}, signal.SIGSTOP)
        for name, call in [("devices", m.SpeakerBridge.devices),
                           ("start", m.SpeakerBridge(48000, 1, "float32", device=0).start),
                           ("default", m.MicrophoneBridge(48000, 1, 480, "float32").start)]:
            t = time.monotonic()
            try:
                call()
                print(name, "succeeded")
            except exc.VorlumeError as e:
                print(name, type(e).__name__, time.monotonic() - t < 10)
        """,
        timeout=60, extra_env=env,
    )
    # A failed query of the default device is "no device" for a default selection.
    assert proc.stdout.splitlines() == ["devices DeviceEnumerationFailed True", "start DeviceEnumerationFailed True",
                                        "default NoMicrophoneFound True"], proc.stdout + proc.stderr


def test_an_unloaded_device_ends_its_streams(run_python, own_server):
    """Capture from and playback to a second sink: moving the playback away on
    purpose is no error; unloading the sink ends both streams with one
    DeviceFailed line each, reads drain then fail, writes fail."""
    env, pid = own_server
    module = pactl(env, "load-module", "module-null-sink", "sink_name=vgone", "channels=1", "rate=48000",
                   "format=float32le", "sink_properties=device.description=Gone")
    proc = run_python(
        f"""
        import subprocess, time
        import numpy as np
        import vorlume._vorlume as m
        import vorlume.exceptions as exc

        def pactl(*args):
            return subprocess.run(["pactl", *args], capture_output=True, text=True, check=True).stdout

        block = np.zeros(4800, dtype=np.float32)
        mic = m.MicrophoneBridge(48000, 1, 480, "float32", device="Monitor of Gone")
        mic.start()
        s = m.SpeakerBridge(48000, 1, "float32", device="Gone")
        s.start()
        s.write(block)
        assert mic.read(timeout_ms=2000) is not None
        moved = m.SpeakerBridge(48000, 1, "float32", device="Gone")
        moved.start()
        moved.write(block)
        inputs = [l.split()[0] for l in pactl("list", "short", "sink-inputs").splitlines()]
        pactl("move-sink-input", inputs[-1], "vsink")
        time.sleep(0.5)
        moved.write(block)
        moved.drain()
        moved.stop()
        print("moved stream still plays")
        pactl("unload-module", "{module}")
        deadline = time.monotonic() + 10
        try:
            while time.monotonic() < deadline:
                s.write(block)
                time.sleep(0.05)
            print("writes went on")
        except exc.SpeakerStreamClosed as e:
            print("write:", e)
        try:
            while time.monotonic() < deadline:
                mic.read(timeout_ms=100)
            print("reads went on")
        except exc.MicrophoneStreamClosed as e:
            print("read:", e)
        s.stop()
        mic.stop()
        """,
        timeout=60, extra_env=env,
    )
    out = proc.stdout.splitlines()
    assert out == ["moved stream still plays", "write: Speaker stream is closed",
                   "read: Microphone stream is closed"], proc.stdout + proc.stderr
    assert len(device_failed_lines(proc.stderr)) == 2, proc.stderr


def test_a_forked_child_forgets_the_inherited_streams(run_python, own_server):
    """The child's stop, drop and exit return at once; the parent's streams go on."""
    env, pid = own_server
    proc = run_python(
        """
        import os, time
        import numpy as np
        import vorlume._vorlume as m

        mic = m.MicrophoneBridge(48000, 1, 480, "float32")
        mic.start()
        s = m.SpeakerBridge(48000, 1, "float32")
        s.start()
        s.write(np.zeros(4800, dtype=np.float32))
        assert mic.read(timeout_ms=2000) is not None
        child = os.fork()
        if child == 0:
            import signal, sys
            signal.alarm(10)  # a hang ends the child with SIGALRM
            mic.stop()
            del s
            sys.exit(0)
        _, status = os.waitpid(child, 0)
        print("child", os.waitstatus_to_exitcode(status))
        assert mic.read(timeout_ms=2000) is not None
        s.write(np.zeros(4800, dtype=np.float32))
        s.drain()
        print("parent streams run")
        """,
        timeout=60, extra_env=env,
    )
    assert proc.stdout.splitlines() == ["child 0", "parent streams run"], proc.stdout + proc.stderr


def test_a_mono_bridge_plays_at_full_level_in_every_channel_of_a_stereo_device(run_python, own_server):
    """Each channel of the device's monitor carries exactly the samples written."""
    env, pid = own_server
    pactl(env, "load-module", "module-null-sink", "sink_name=vstereo", "channels=2", "rate=48000",
          "format=float32le", "sink_properties=device.description=Stereo", "norewinds=1")
    proc = run_python(
        """
        import os, subprocess, time
        import numpy as np
        import vorlume._vorlume as m

        # The recording goes to a file: a pipe nobody reads fills, and parec
        # drops what it holds when it is stopped.
        path = os.path.join(tmp, "monitor.raw")
        with open(path, "wb") as out:
            rec = subprocess.Popen(["parec", "--device=vstereo.monitor", "--format=float32le", "--channels=2",
                                    "--rate=48000", "--raw", "--latency-msec=10"], stdout=out)

        def played():
            frames = np.fromfile(path, dtype=np.float32)
            frames = frames[: frames.size // 2 * 2].reshape(-1, 2)
            return [frames[frames[:, c] != 0, c] for c in range(2)]

        deadline = time.monotonic() + 30
        while os.path.getsize(path) == 0:  # the monitor records silence before anything plays
            assert rec.poll() is None and time.monotonic() < deadline, "parec did not record"
            time.sleep(0.01)
        s = m.SpeakerBridge(48000, 1, "float32", device="Stereo")
        s.start()
        s.write(np.full(48000, 0.5, dtype=np.float32))
        s.drain()
        # Half the second is enough to judge the level, and leaves room for
        # periods a starved device callback loses on a busy machine.
        while min(c.size for c in played()) < 24000 and time.monotonic() < deadline:
            time.sleep(0.05)
        s.stop()
        rec.terminate()
        rec.wait(timeout=10)
        for c, samples in enumerate(played()):
            print(c, samples.size >= 24000, np.unique(samples).tolist())
        """,
        timeout=60, extra_env=env,
    )
    assert proc.stdout.splitlines() == ["0 True [0.5]", "1 True [0.5]"], proc.stdout + proc.stderr


def test_a_server_killed_while_listing_never_holds_the_device_layer(run_python, tmp_path):
    """Listing devices in a loop while the server is killed and restarted:
    every call returns within seconds of the kill, and the next server is
    listed again. A kill that lands inside a connection handshake leaves the
    sound client library spinning for ever in that connection's teardown; it
    used to hold the device thread with it. One such kill is enough: the
    rounds stop after the first call that took that long."""
    rounds = 30
    fixture = ROOT / "scripts" / "pulse-fixture"
    directory = tmp_path / "pulse"
    env, pid = start_pulse(directory)
    if env is None:
        pytest.fail(f"could not start a PulseAudio server: {pid}")
    try:
        proc = run_python(
            f"""
            import os, random, signal, subprocess, threading, time
            import vorlume._vorlume as m
            import vorlume.exceptions as exc

            # One CPU for this process: the kill then often lands while a
            # connection is being set up. The servers it restarts run on every
            # CPU, so that a busy machine does not hold their start.
            every_cpu = ",".join(map(str, sorted(os.sched_getaffinity(0))))
            os.sched_setaffinity(0, {{sorted(os.sched_getaffinity(0))[0]}})
            random.seed(7)
            calls = [0]

            def lister():
                while True:
                    try:
                        m.MicrophoneBridge.devices()
                    except exc.VorlumeError:
                        pass
                    calls[0] += 1

            threading.Thread(target=lister, daemon=True).start()
            pid = {pid}
            for round in range({rounds}):
                time.sleep(random.uniform(0.02, 0.08))
                os.kill(pid, signal.SIGKILL)
                seen, limit = calls[0], time.monotonic() + 15
                while calls[0] < seen + 2 and time.monotonic() < limit:
                    time.sleep(0.01)
                if calls[0] < seen + 2:
                    print("stuck after kill", round)
                    os._exit(0)
                slow = time.monotonic() > limit - 12
                started = subprocess.run(["taskset", "-c", every_cpu, {str(fixture)!r}, "start", {str(directory)!r}],
                                         capture_output=True,
                                         text=True)
                assert started.returncode == 0, started.stderr
                pid = int(started.stdout.split("PULSE_FIXTURE_PID=")[1].split()[0])
                if slow:
                    break
            # Where the gaps were spent on ALSA (a machine with sound devices),
            # the host moves back a listing or two after the server answers.
            deadline = time.monotonic() + 30
            while "pulseaudio:vsink.monitor" not in (ids := [d.id for d in m.MicrophoneBridge.devices()]):
                if time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            print("listed", "pulseaudio:vsink.monitor" in ids)
            """,
            timeout=300,
            # Between a kill and the next server the host goes on to JACK where it can: none here.
            extra_env={**env, "JACK_DEFAULT_SERVER": f"vorlume-none-{os.getpid()}", "JACK_NO_START_SERVER": "1"},
        )
    finally:
        stop_pulse(directory)
    assert proc.stdout.splitlines() == ["listed True"], proc.stdout + proc.stderr
