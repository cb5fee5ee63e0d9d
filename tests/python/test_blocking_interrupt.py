"""Ctrl-C ends a blocking bridge call that waits without the interpreter lock,
and the bridge goes on working. Each case runs in a child process, so a
KeyboardInterrupt that comes late cannot reach the test runner."""

import pathlib

import pytest

from conftest import INTERRUPTED

PRELUDE = f"""
import os, signal, sys, threading, time
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
from conftest import assert_heard
import numpy as np
import vorlume._vorlume as m
import vorlume.exceptions as exc

def noise(n, seed=1):
    return np.random.default_rng(seed).uniform(-0.5, 0.5, n).astype(np.float32)

def held(bridge):
    # Whether a call holds the speaker: reading is_playing then fails at once.
    try:
        bridge.is_playing
    except RuntimeError:
        return True
    return False

def sigint_when(ready):
    def fire():
        while not ready():
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=fire, daemon=True).start()
""" + INTERRUPTED

# Audio plays no faster than in real time, so a wait that lasts at least as
# long as the audio queued before it shows that nothing was dropped.
CASES = {
    # A read of the longest chunk, 65536 samples: the clip starts within the
    # chunk it gathers, so the clip is found whole only if the interrupt ended
    # the read (a read that ended by itself loses its chunk to the
    # KeyboardInterrupt after it) and what it had received came with the
    # next reads.
    "read": """
        mic = m.MicrophoneBridge(48000, 1, 65536, "float32", numpy=True)
        mic.start()
        spk = m.SpeakerBridge(48000, 1, "float32", device=0)
        spk.start()
        assert mic.read(timeout_ms=10000) is not None  # capture runs before anything plays
        clip = noise(48000)
        spk.write(clip)
        interrupted(mic.read)
        got = np.concatenate([mic.read(timeout_ms=10000) for _ in range(3)])
        # The reads go on where the first one ended, before the clip came: a
        # read that lost what it had received would start inside the clip.
        assert got[0] == 0, "samples received before the interrupt were lost"
        assert_heard(got, clip)
        spk.stop()
        mic.stop()
    """,
    # A write waiting for room behind ten seconds of audio and 32 blocks: what
    # was queued before it keeps playing.
    "write": """
        spk = m.SpeakerBridge(48000, 1, "float32", device=0)
        spk.start()
        begun = time.monotonic()
        spk.write(np.zeros(10 * 48000, dtype=np.float32))  # taken by the device at once
        tenth = np.zeros(4800, dtype=np.float32)
        for _ in range(32):
            spk.write(tenth)
        interrupted(lambda: spk.write(tenth), ready=lambda: held(spk), within=5)
        assert spk.is_playing
        spk.drain()
        assert time.monotonic() - begun > 13, "queued audio was dropped"
        spk.write(tenth)
        spk.drain()
        spk.stop()
    """,
    # A drain of ten seconds: the audio plays on and a later drain waits for it.
    "drain": """
        spk = m.SpeakerBridge(48000, 1, "float32", device=0)
        spk.start()
        begun = time.monotonic()
        spk.write(np.zeros(10 * 48000, dtype=np.float32))
        interrupted(spk.drain, ready=lambda: held(spk), within=5)
        assert spk.is_playing
        spk.drain()
        assert time.monotonic() - begun > 9.5, "queued audio was dropped"
        spk.write(np.zeros(480, dtype=np.float32))
        spk.drain()
        spk.stop()
    """,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_sigint_ends_the_wait_and_the_bridge_goes_on(case, pulse_server, run_python):
    import textwrap

    run_python(PRELUDE + textwrap.dedent(CASES[case]) + "print('ok')\n", timeout=60, sigint_ignored=True)


def test_a_handler_that_does_not_raise_lets_the_wait_go_on(pulse_server, run_python):
    # The handler runs inside the drain (the drain still holds the speaker
    # then), and the drain goes on until the audio has played.
    run_python(PRELUDE + """
spk = m.SpeakerBridge(48000, 1, "float32", device=0)
spk.start()
begun = time.monotonic()
spk.write(np.zeros(5 * 48000, dtype=np.float32))
during = []
signal.signal(signal.SIGINT, lambda *_: during.append(held(spk)))
sigint_when(lambda: held(spk))
assert spk.drain() is None
assert during == [True], f"the handler ran after the drain: {during}"
assert time.monotonic() - begun > 4.5, "the drain ended early"
spk.stop()
""", timeout=60)


# A SIGINT handler that stops the speaker whose write or drain it interrupts.
# The waits below would last a minute, twice the time the child is given: only
# the stop can end them. The bridge runs at 1000 Hz so that a minute of audio
# is small.
STOPPING = """
spk = m.SpeakerBridge(1000, 1, "float32", device=0)
spk.start()
minute = np.zeros(60 * 1000, dtype=np.float32)
"""

HANDLER_STOPS = {
    # The drain returns.
    "drain-stop": """
        spk.write(minute)
        def handler(*_):
            spk.stop()
            done.append("stopped")
        signal.signal(signal.SIGINT, handler)
        sigint_when(lambda: held(spk))
        assert spk.drain() is None
    """,
    # A write waiting for room (32 blocks queued behind the one playing)
    # raises; close() does what stop() does.
    "write-close": """
        for _ in range(33):
            spk.write(minute)
        def handler(*_):
            spk.close()
            done.append("stopped")
        signal.signal(signal.SIGINT, handler)
        sigint_when(lambda: held(spk))
        try:
            spk.write(minute)
        except exc.SpeakerStreamClosed as e:
            assert str(e) == "Speaker stream is closed", str(e)
        else:
            raise AssertionError("the write went on")
    """,
    # A handler that raises after stopping: its exception ends the call.
    "drain-stop-raise": """
        spk.write(minute)
        def handler(*_):
            spk.stop()
            done.append("stopped")
            raise KeyboardInterrupt
        signal.signal(signal.SIGINT, handler)
        sigint_when(lambda: held(spk))
        try:
            spk.drain()
        except KeyboardInterrupt:
            pass
        else:
            raise AssertionError("the handler's exception was lost")
    """,
    # Another thread is no part of the call: it is refused, even while the
    # handler that could stop the speaker runs.
    "thread-in-handler": """
        spk.write(minute)
        def refused():
            try:
                spk.stop()
            except RuntimeError as e:
                done.append(str(e))
        def handler(*_):
            t = threading.Thread(target=refused)
            t.start()
            t.join()
            spk.stop()
            done.append("stopped")
        signal.signal(signal.SIGINT, handler)
        sigint_when(lambda: held(spk))
        assert spk.drain() is None
        assert done[0] == "Already borrowed", done
        del done[0]
    """,
}


@pytest.mark.parametrize("case", sorted(HANDLER_STOPS))
def test_a_handler_may_stop_the_speaker_it_interrupts(case, pulse_server, run_python):
    import textwrap

    run_python(PRELUDE + STOPPING + "done = []\n" + textwrap.dedent(HANDLER_STOPS[case]) + """
assert done == ["stopped"], done
assert spk.is_playing is False
spk.start()  # a new stream
spk.write(np.zeros(100, dtype=np.float32))
spk.drain()
spk.stop()
print("ok")
""", timeout=30)


def test_a_handler_does_not_stop_another_threads_call(pulse_server, run_python):
    # Another thread drains; the handler runs inside the main thread's own
    # drain of a second speaker, and its stop of the first is refused.
    run_python(PRELUDE + STOPPING + """
spk.write(minute)
drainer = threading.Thread(target=spk.drain, daemon=True)
drainer.start()
own = m.SpeakerBridge(1000, 1, "float32", device=0)
own.start()
own.write(minute)
outcome = []
def handler(*_):
    try:
        spk.stop()
        outcome.append("stopped")
    except RuntimeError as e:
        outcome.append(str(e))
    own.stop()
signal.signal(signal.SIGINT, handler)
sigint_when(lambda: held(spk) and held(own))
own.drain()
assert outcome == ["Already borrowed"], outcome
assert drainer.is_alive() and held(spk)
print("ok", flush=True)
os._exit(0)  # the drain would last a minute
""", timeout=30)
