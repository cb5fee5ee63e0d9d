"""Playback at its edges, heard through a null sink's monitor: the end of a
clip, writes cut mid-frame."""

import asyncio
import contextlib
import os
import subprocess
import tempfile
import time

import numpy as np
import pytest

import vorlume._vorlume as m
from conftest import assert_heard, settled


@pytest.fixture(autouse=True)
def _sound_server(pulse_server):
    """Every test here talks to the private server, never the machine's own."""


def noise(n, seed=1, scale=0.5):
    return np.random.default_rng(seed).uniform(-scale, scale, n).astype(np.float32)


def find(haystack, needle):
    """Row where `needle` starts in `haystack` (its first row is never all 0), or -1."""
    for s in np.flatnonzero(np.all(haystack == needle[0], axis=-1) if haystack.ndim > 1 else haystack == needle[0]):
        if np.array_equal(haystack[s:s + len(needle)], needle):
            return s
    return -1


class Recording:
    """What a monitor source captures, float32 frames of `channels` samples."""

    def __init__(self, path, channels):
        self.path, self.channels = path, channels

    def frames(self):
        data = np.fromfile(self.path, dtype="<f4")
        data = data[:len(data) - len(data) % self.channels]
        return data.reshape(-1, self.channels) if self.channels > 1 else data

    def heard(self, played, seconds=30, **demands):
        """Asserts that the recording carries `played` (conftest.assert_heard
        with `demands`) once it has all it will get of it or `seconds` passed;
        returns its pieces."""
        deadline = time.monotonic() + seconds
        while not settled(self.frames(), played) and time.monotonic() < deadline:
            time.sleep(0.05)
        return assert_heard(self.frames(), played, **demands)


@contextlib.contextmanager
def recording(source, channels):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "monitor.raw")
        with open(path, "wb") as out:
            proc = subprocess.Popen(
                ["parec", "-d", source, "--raw", "--format=float32le", f"--channels={channels}", "--rate=48000",
                 "--latency-msec=10"], stdout=out, stderr=subprocess.DEVNULL)
        try:
            # The monitor runs while nothing plays: data means it records.
            deadline = time.monotonic() + 10
            while os.path.getsize(path) == 0:
                assert proc.poll() is None and time.monotonic() < deadline, "parec did not record"
                time.sleep(0.01)
            yield Recording(path, channels)
        finally:
            proc.terminate()
            proc.wait(timeout=10)


def play_calls(clip):
    s = m.SpeakerBridge(48000, 1, "float32", device="Null Output")
    s.start()
    s.write(clip)
    s.drain()
    s.stop()


def play_with(clip):
    with m.SpeakerBridge(48000, 1, "float32", device="Null Output") as s:
        s.write(clip)
        s.drain()


def play_async(clip):
    async def run():
        s = m.AsyncSpeakerBridge(48000, 1, "float32", device="Null Output")
        await s.start()
        await s.write(clip)
        await s.drain()
        await s.stop()

    asyncio.run(run())


@pytest.mark.parametrize("play", [play_calls, play_with, play_async], ids=["calls", "with", "async"])
def test_drain_then_stop_plays_every_sample(play):
    clip = noise(48000, seed=7)
    with recording("vsink.monitor", 1) as rec:
        play(clip)
        # A starved server may lose periods on the way; the end must come.
        rec.heard(clip, end=True)


@pytest.fixture
def null_sink(pulse_server):
    """Loads extra null sinks on the private server; unloads them after the test."""
    modules = []

    def load(name, description, channels):
        out = subprocess.run(
            ["pactl", "load-module", "module-null-sink", f"sink_name={name}",
             f"sink_properties=device.description={description}", f"channels={channels}", "rate=48000",
             "format=float32le"], check=True, capture_output=True, text=True)
        modules.append(out.stdout.strip())
        return name

    yield load
    for module in modules:
        subprocess.run(["pactl", "unload-module", module], check=False)


STALLED_LINE = "vorlume: audio device error: the device stopped requesting audio\n"

# Each script plays to a suspended sink until a call raises, says how many
# blocks it had queued, waits for the test to resume the sink, then writes
# once more. Block k is noise(4800, seed=100 + k); the one written after the
# resume is seed 99.
STALLED_CALLS = {
    # More than the queue holds: the write that waits for room raises.
    "write": """
        s = m.SpeakerBridge(48000, 1, "float32", device="Stalled")
        s.start()
        for k in range(64):
            try:
                s.write(noise(4800, 100 + k))
            except exc.DeviceFailed as e:
                print("raised:", k, e, s.is_playing, flush=True)
                break
        sys.stdin.readline()
        s.write(noise(4800, 99))
        s.drain()
        s.stop()
    """,
    "drain": """
        s = m.SpeakerBridge(48000, 1, "float32", device="Stalled")
        s.start()
        for k in range(31):
            s.write(noise(4800, 100 + k))
        try:
            s.drain()
        except exc.DeviceFailed as e:
            print("raised:", 31, e, s.is_playing, flush=True)
        sys.stdin.readline()
        s.write(noise(4800, 99))
        s.drain()
        s.stop()
    """,
    "async-drain": """
        import asyncio
        async def run():
            s = m.AsyncSpeakerBridge(48000, 1, "float32", device="Stalled")
            await s.start()
            for k in range(31):
                await s.write(noise(4800, 100 + k))
            try:
                await s.drain()
            except exc.DeviceFailed as e:
                print("raised:", 31, e, await s.is_playing, flush=True)
            sys.stdin.readline()
            await s.write(noise(4800, 99))
            await s.drain()
            await s.stop()
        asyncio.run(run())
    """,
}


@pytest.mark.parametrize("case", sorted(STALLED_CALLS))
def test_a_suspended_sink_ends_the_wait_not_the_stream(case, null_sink, tmp_path):
    import sys
    import textwrap

    null_sink("vstall", "Stalled", 1)
    script = ("import sys\nimport numpy as np\nimport vorlume._vorlume as m\nimport vorlume.exceptions as exc\n"
              "def noise(n, seed):\n"
              "    return np.random.default_rng(seed).uniform(-0.5, 0.5, n).astype(np.float32)\n"
              + textwrap.dedent(STALLED_CALLS[case]) + "print('stopped')\n")
    out, err = tmp_path / "stdout", tmp_path / "stderr"
    with recording("vstall.monitor", 1) as rec:
        subprocess.run(["pactl", "suspend-sink", "vstall", "1"], check=True)
        begun = time.monotonic()
        with open(out, "w") as o, open(err, "w") as e:
            proc = subprocess.Popen([sys.executable, "-c", script], cwd=tmp_path, stdin=subprocess.PIPE,
                                    stdout=o, stderr=e, text=True)
        try:
            deadline = time.monotonic() + 60
            while "raised:" not in out.read_text():
                assert proc.poll() is None and time.monotonic() < deadline, out.read_text() + err.read_text()
                time.sleep(0.05)
            # A device that might still answer gets its five seconds.
            assert time.monotonic() - begun >= 5
            subprocess.run(["pactl", "suspend-sink", "vstall", "0"], check=True)
            proc.communicate("resumed\n", timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        assert proc.returncode == 0, err.read_text()
        raised = int(out.read_text().split()[1])
        assert out.read_text() == f"raised: {raised} {STALLED_LINE.strip()} True\nstopped\n"
        assert err.read_text() == STALLED_LINE
        # What was queued before the stall plays once the sink runs again,
        # followed by the later write; a write that raised queued nothing.
        # The monitor may pick up only after the sink has begun to play, so
        # the last second of the queue stands for it.
        assert raised >= 31
        later = noise(4800, seed=99)
        played = np.concatenate([noise(4800, seed=100 + k) for k in range(raised)] + [later])
        found = rec.heard(played, share=0)

        def share(begin):  # of played[begin:], what was heard
            return sum(max(0, start + n - max(start, begin)) for _, start, n in found) / (len(played) - begin)

        assert share(len(played) - 11 * 4800) >= 0.5 and share(len(played) - 4800) >= 0.5, \
            "playback did not go on after the stall"
        heard = rec.frames()
        if case == "write":
            assert raised >= 32  # the queue was full
            assert find(heard, noise(4800, seed=100 + raised)) < 0, "the write that raised was played"


def split_mid_frame(flat):
    """Pieces of `flat` cut at sample counts that are mostly not whole frames."""
    cuts = [1, 2, 5, 4799, 9600, 3, 14401]
    pieces, at = [], 0
    for n in cuts:
        pieces.append(flat[at:at + n])
        at += n
    pieces.append(flat[at:])
    return pieces


# Each piece is played out before the next comes, so the device plays
# silence after every cut: whole frames of it only if the cut was held back.
PAUSE = 0.1


def play_split_calls(frames, as_bytes):
    with m.SpeakerBridge(48000, 2, "float32", device="Stereo") as s:
        for piece in split_mid_frame(frames.reshape(-1)):
            s.write(piece.tobytes() if as_bytes else piece)
            s.drain()
            time.sleep(PAUSE)


def play_split_async(frames, as_bytes):
    async def run():
        s = m.AsyncSpeakerBridge(48000, 2, "float32", device="Stereo")
        await s.start()
        for piece in split_mid_frame(frames.reshape(-1)):
            await s.write(piece.tobytes() if as_bytes else piece)
            await s.drain()
            await asyncio.sleep(PAUSE)
        await s.stop()

    asyncio.run(run())


@pytest.mark.parametrize("as_bytes", [False, True], ids=["array", "bytes"])
@pytest.mark.parametrize("play", [play_split_calls, play_split_async], ids=["sync", "async"])
def test_writes_split_mid_frame_keep_left_and_right_in_place(play, as_bytes, null_sink):
    null_sink("vstereo", "Stereo", 2)
    # Left always above zero, right always below: a swap cannot pass unseen.
    frames = np.stack([noise(48000, seed=11, scale=0.25) + 0.5, noise(48000, seed=12, scale=0.25) - 0.5], axis=1)
    with recording("vstereo.monitor", 2) as rec:
        play(frames, as_bytes)
        rec.heard(frames)
        heard = rec.frames()
    heard = heard[np.any(heard != 0, axis=1)]
    assert np.all(heard[:, 0] > 0) and np.all(heard[:, 1] < 0), "left and right were swapped"
