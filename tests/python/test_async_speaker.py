"""AsyncSpeakerBridge against the private sound server; what it plays is heard
through the null sink's monitor."""

import asyncio
import gc
import subprocess
import time

import numpy as np
import pytest

import vorlume._vorlume as m
import vorlume.exceptions as exc
from conftest import assert_heard, eventually, noise, server_streams, settled

WRITE_TYPE_ERROR = (
    "samples must be bytes or numpy.ndarray with dtype int16 or float32; 1-D for mono or 2-D (N, channels) "
    "for multi-channel"
)
NOT_RUNNING = "^output is not running$"
SINK = "Null Output"


@pytest.fixture(autouse=True)
def _sound_server(pulse_server):
    """Every test here talks to the private server, never the machine's own."""


def aspk(rate=48000, channels=1, fmt="float32", device=SINK):
    return m.AsyncSpeakerBridge(rate, channels, fmt, device=device)


class Monitor:
    """Records the null sink's monitor in the background while in use."""

    def __init__(self):
        self.mic = m.AsyncMicrophoneBridge(48000, 1, 480, "float32", numpy=True)
        self.chunks = []
        self._stop = False

    async def __aenter__(self):
        await self.mic.start()
        assert await self.mic.read(timeout_ms=2000) is not None  # capturing before anything plays
        self._task = asyncio.ensure_future(self._record())
        return self

    async def _record(self):
        while not self._stop:
            chunk = await self.mic.read(timeout_ms=2000)
            if chunk is not None:
                self.chunks.append(chunk)

    def recording(self):
        return np.concatenate(self.chunks) if self.chunks else np.zeros(0, np.float32)

    async def heard(self, played, seconds=30):
        """Asserts that the monitor heard `played` and nothing else (conftest.assert_heard),
        once it has all it will get of it or `seconds` passed."""
        deadline = time.monotonic() + seconds
        while not settled(self.recording(), played) and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        assert_heard(self.recording(), played)

    async def __aexit__(self, *exc_info):
        self._stop = True
        await self._task
        await self.mic.stop()


def test_class_shape():
    cls = m.AsyncSpeakerBridge
    assert cls.__module__ == "vorlume._vorlume"
    assert cls.__text_signature__ == "(sample_rate, channels, format, device=None)"
    names = ("start", "write", "drain", "stop", "close")
    assert {n: getattr(cls, n).__text_signature__ for n in names} == {
        "start": "($self)", "write": "($self, samples)", "drain": "($self)", "stop": "($self)", "close": "($self)"}
    assert cls.devices.__text_signature__ == "()"
    assert cls.is_playing.__doc__ is None and cls.is_playing_sync.__doc__ is None
    for name in ("__enter__", "__exit__", "version"):
        assert not hasattr(cls, name)


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((48000, 2, "FLOAT32"), {}, exc.InvalidFormat, "^format must be 'int16' or 'float32'$"),
        ((48000, 2, "float32"), {"device": 1.5}, ValueError, "^device must be None, int, or str$"),
        ((48000, 2, "float32"), {"device": -1}, ValueError, "^device must be None, int, or str$"),
        ((48000, 2), {}, TypeError, "^AsyncSpeakerBridge"),
        ((48000, 2, "int16"), {"bogus": 1}, TypeError, "^AsyncSpeakerBridge"),
    ],
)
def test_constructor_refusals(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        m.AsyncSpeakerBridge(*args, **kwargs)


def test_constructor_conversion_notes():
    with pytest.raises(OverflowError) as info:
        m.AsyncSpeakerBridge(48000, 2**16, "int16")
    assert "while processing 'channels'" in info.value.__notes__


WRITE_REFUSALS = [
    (bytearray(4), TypeError, WRITE_TYPE_ERROR),
    (memoryview(b"ab"), TypeError, WRITE_TYPE_ERROR),
    ([0, 1], TypeError, WRITE_TYPE_ERROR),
    (np.zeros(4, dtype=np.float64), TypeError, WRITE_TYPE_ERROR),
    (np.zeros(4, dtype=np.int32), TypeError, WRITE_TYPE_ERROR),
    (np.zeros((2, 2, 2), dtype=np.int16), TypeError, WRITE_TYPE_ERROR),
    (np.zeros((4, 2), dtype=np.int16, order="F"), ValueError,
     "2-D ndarray must be C-contiguous: The given array is not contiguous or is misaligned."),
    (np.zeros(8, dtype=np.float32)[::2], ValueError,
     "ndarray must be C-contiguous: The given array is not contiguous or is misaligned."),
]


@pytest.mark.parametrize("where", ["without a loop", "on a started bridge"])
@pytest.mark.parametrize("samples, error, text", WRITE_REFUSALS)
def test_write_refusals_are_raised_in_the_call(samples, error, text, where):
    def refused(b):
        with pytest.raises(error) as info:
            b.write(samples)
        assert str(info.value) == text

    async def on_a_started_bridge():
        b = aspk()
        await b.start()
        try:
            refused(b)
        finally:
            await b.stop()

    if where == "without a loop":
        refused(aspk(fmt="int16"))  # the refusals do not depend on the format either
    else:
        asyncio.run(on_a_started_bridge())


def test_without_a_running_loop():
    b = aspk()  # the constructor needs no loop
    assert b.is_playing_sync is False
    for call in (b.start, b.drain, b.stop, b.close, lambda: b.write(b"\0\0\0\0"),
                 lambda: b.write(np.zeros(4, dtype=np.int16)), lambda: b.is_playing, m.AsyncSpeakerBridge.devices):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()
    with pytest.raises(TypeError):
        b.write()
    with pytest.raises(TypeError):
        b.write(b"", b"")


@pytest.mark.asyncio
async def test_idle_bridge():
    b = aspk()
    assert await b.is_playing is False
    for write in (b"", b"\0\0\0\0", np.zeros(4, dtype=np.float32), np.zeros((0, 2), dtype=np.float32).T):
        with pytest.raises(exc.SpeakerStreamClosed, match=NOT_RUNNING):
            await b.write(write)
    with pytest.raises(exc.SpeakerStreamClosed, match=NOT_RUNNING):
        await b.drain()
    assert await b.stop() == ()
    assert await b.stop() == ()
    assert await b.close() == ()
    assert b.is_playing_sync is False and await b.is_playing is False


def dtype_text(cfg, dtype):
    return (f"format='{cfg}' configured but 1-D or 2-D ndarray dtype is {dtype}; convert with arr.astype(np.{cfg}) "
            f"or construct Speaker with format='{dtype}'")


@pytest.mark.asyncio
@pytest.mark.parametrize("started", [False, True])
@pytest.mark.parametrize(
    "fmt, samples, dtype",
    [
        ("float32", np.zeros(4, dtype=np.int16), "int16"),
        ("int16", np.zeros((4, 2), dtype=np.float32), "float32"),
        ("int16", np.zeros((0, 2), dtype=np.float32, order="F"), "float32"),  # empty: any layout passes the call
    ],
)
async def test_the_future_carries_the_dtype_error_before_the_stream_check(fmt, samples, dtype, started):
    b = aspk(fmt=fmt)
    if started:
        await b.start()
    fut = b.write(samples)  # passes the call
    with pytest.raises(TypeError) as info:
        await fut
    assert str(info.value) == dtype_text(fmt, dtype)
    await b.stop()


@pytest.mark.asyncio
async def test_lifecycle():
    b = aspk(channels=2)
    assert await b.start() == ()
    assert b.is_playing_sync is True and await b.is_playing is True
    with pytest.raises(exc.AlreadyRunning, match="^output is already running$"):
        await b.start()
    assert b.is_playing_sync is True and await b.is_playing is True
    accepted = [
        b"",                                             # nothing decodes: nothing is queued
        b"\x00\x00\x80",
        np.zeros(0, dtype=np.float32),
        np.zeros((0, 2), dtype=np.float32, order="F"),
        np.zeros((480, 3), dtype=np.float32),            # columns are not compared with channels
        np.zeros(960, dtype=np.float32),
    ]
    for samples in accepted:
        assert await b.write(samples) == ()
    assert await b.write(samples=np.zeros(2, dtype=np.float32)) == ()
    assert await b.drain() == ()
    assert await b.stop() == ()
    assert b.is_playing_sync is False and await b.is_playing is False
    with pytest.raises(exc.SpeakerStreamClosed, match=NOT_RUNNING):
        await b.write(b"")
    assert await b.start() == ()  # a stopped bridge starts again
    assert b.is_playing_sync is True
    assert await b.close() == ()
    assert b.is_playing_sync is False


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"rate": 500}, exc.SampleRateOutOfRange),
        ({"channels": 0}, exc.ChannelsOutOfRange),
        ({"device": 99}, exc.DeviceIndexOutOfRange),
    ],
)
async def test_a_failing_start(kwargs, error):
    b = aspk(**kwargs)
    with pytest.raises(error):
        await b.start()
    assert b.is_playing_sync is False and await b.is_playing is False


@pytest.mark.asyncio
async def test_the_blocking_bridge_and_this_one_accept_the_same_devices():
    got = await m.AsyncSpeakerBridge.devices()
    want = m.SpeakerBridge.devices()
    assert all(type(d) is m.SpeakerInfo for d in got)
    assert [repr(d) for d in got] == [repr(d) for d in want]
    assert any(d.name == SINK for d in got)


@pytest.mark.asyncio
async def test_stop_and_is_playing_made_during_a_drain_wait_for_it():
    signal = noise(4800, seed=13)
    silence = np.zeros(48000, dtype=np.float32)
    async with Monitor() as monitor:
        b = aspk()
        await b.start()
        await b.write(np.concatenate([silence, signal, silence]))
        drain = b.drain()
        await asyncio.sleep(0.3)  # lets the drain's job take the lock
        stop = b.stop()
        await asyncio.sleep(0.3)  # lets the stop's job queue behind it
        # Resolved only once the stop, and so the drain, have had the lock.
        assert await b.is_playing is False
        assert await drain == ()
        assert await stop == ()
        # The stop did not cut the drain short: the middle of the audio played.
        await monitor.heard(signal)


@pytest.mark.asyncio
async def test_what_plays_is_what_the_array_held_at_the_call():
    signal = noise(9600, seed=7)
    async with Monitor() as monitor:
        b = aspk()
        await b.start()
        try:
            buffer = signal.copy()
            written = b.write(buffer)
            buffer[:] = 0.0  # before the write's job has run
            two_d = (signal * 0.5).reshape(-1, 1).copy()
            second = b.write(two_d)
            two_d[:] = 1.0
            assert await written == ()
            assert await second == ()
            await b.drain()
            await monitor.heard(np.concatenate([signal, signal * 0.5]))
        finally:
            await b.stop()


@pytest.mark.asyncio
async def test_int16_and_bytes_play_in_the_configured_format():
    values = (noise(4800, seed=3) * 32767).astype(np.int16)
    heard = values.astype(np.float32) / 32768
    async with Monitor() as monitor:
        b = aspk(fmt="int16")
        await b.start()
        try:
            assert await b.write(values.tobytes()) == ()
            await b.drain()
            await monitor.heard(heard)
        finally:
            await b.stop()


@pytest.mark.asyncio
async def test_a_cancelled_write_waiting_behind_a_drain_still_plays():
    signal = noise(4800, seed=11)
    async with Monitor() as monitor:
        b = aspk()
        await b.start()
        try:
            await b.write(np.zeros(48000, dtype=np.float32))
            drain = b.drain()
            await asyncio.sleep(0.3)
            write = b.write(signal)
            write.cancel()
            with pytest.raises(asyncio.CancelledError):
                await write
            assert await drain == ()
            await monitor.heard(signal)
        finally:
            await b.stop()


@pytest.mark.asyncio
async def test_cancelled_is_playing_leaves_the_queue():
    b = aspk()
    await b.start()
    await b.write(np.zeros(48000, dtype=np.float32))
    drain = b.drain()
    await asyncio.sleep(0.3)
    waiting = b.is_playing
    waiting.cancel()
    unawaited = b.is_playing  # runs and lets the lock go although nobody awaits it
    del unawaited
    assert await drain == ()
    # Neither of them keeps the lock from the operations after them.
    assert await asyncio.wait_for(b.is_playing, 10) is True
    assert await asyncio.wait_for(b.stop(), 10) == ()


@pytest.mark.asyncio
async def test_cancelled_start_and_stop_still_take_effect():
    b = aspk()
    start = b.start()
    start.cancel()
    with pytest.raises(asyncio.CancelledError):
        await start
    assert await eventually(lambda: b.is_playing_sync)
    assert await b.is_playing is True
    stop = b.stop()
    stop.cancel()
    with pytest.raises(asyncio.CancelledError):
        await stop
    assert await eventually(lambda: not b.is_playing_sync)
    assert await b.is_playing is False


@pytest.mark.asyncio
async def test_writes_in_flight_at_once_all_play():
    parts = [noise(2400, seed=s) for s in range(20, 26)]
    async with Monitor() as monitor:
        b = aspk()
        await b.start()
        try:
            assert await asyncio.gather(*[b.write(p) for p in parts]) == [()] * len(parts)
            await b.drain()
            await monitor.heard(np.concatenate(parts))
        finally:
            await b.stop()


def play_streams():
    """Ids of the playback streams the sound server has open (the bridges' device streams)."""
    return server_streams("sink-inputs")


async def own_new_stream(before):
    """The one playback stream opened since `before` was taken (streams of other tests left alone)."""
    assert await eventually(lambda: len(play_streams() - before) == 1)
    return play_streams() - before


@pytest.mark.asyncio
async def test_deleting_a_playing_bridge_stops_its_stream():
    before = play_streams()
    b = aspk()
    await b.start()
    await b.write(np.zeros(48000 * 5, dtype=np.float32))
    ours = await own_new_stream(before)
    del b
    gc.collect()
    assert await eventually(lambda: ours.isdisjoint(play_streams()))


@pytest.mark.asyncio
async def test_stop_discards_what_is_queued():
    b = aspk()
    await b.start()
    await b.write(np.zeros(48000 * 10, dtype=np.float32))
    assert await asyncio.wait_for(b.stop(), 5) == ()  # ten seconds queued: not drained
    assert b.is_playing_sync is False


@pytest.mark.asyncio
async def test_a_pending_drain_keeps_a_dropped_bridge_playing_until_it_ends():
    before = play_streams()
    b = aspk()
    await b.start()
    await b.write(np.zeros(48000, dtype=np.float32))
    ours = await own_new_stream(before)
    drain = b.drain()
    del b
    gc.collect()
    assert ours <= play_streams()  # the drain's job still holds the record
    assert await drain == ()
    assert await eventually(lambda: ours.isdisjoint(play_streams()))


def test_the_interpreter_exits_while_a_drain_is_pending():
    import os
    import pathlib
    import sys
    import textwrap

    script = textwrap.dedent(
        """
        import asyncio
        import numpy as np
        import vorlume._vorlume as m

        async def main():
            global pending
            b = m.AsyncSpeakerBridge(48000, 1, "float32", device="Null Output")
            await b.start()
            await b.write(np.zeros(48000 * 3, dtype=np.float32))
            pending = b.drain()
            await asyncio.sleep(0.2)

        asyncio.run(main())
        print("left the loop")
        """
    )
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(m.__file__).resolve().parents[1]))
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "left the loop\n"


@pytest.mark.asyncio
async def test_writes_issued_without_awaiting_play_in_call_order():
    blocks = [np.full(480, (i + 1) / 256, dtype=np.float32) for i in range(200)]
    async with Monitor() as monitor:
        b = aspk()
        await b.start()
        try:
            assert await asyncio.gather(*[b.write(block) for block in blocks]) == [()] * len(blocks)
            await b.drain()
            # Each block its own value: heard in any other order, they are no pieces of this.
            await monitor.heard(np.concatenate(blocks))
        finally:
            await b.stop()



@pytest.mark.parametrize("cancel", [False, True])
def test_more_writes_in_flight_than_pool_threads_all_finish(run_python, cancel):
    # Far more operations than the blocking pool has threads: none of them may
    # hold a thread while it waits for its turn behind one without a thread.
    proc = run_python(
        f"""
        import asyncio
        import numpy as np
        import vorlume._vorlume as m
        async def main():
            b = m.AsyncSpeakerBridge(48000, 1, "float32", device="Null Output")
            await b.start()
            block = np.zeros(48, dtype=np.float32)
            writes = [b.write(block) for _ in range(3000)]
            if {cancel}:
                for w in writes:
                    w.cancel()
            results = await asyncio.gather(*writes, return_exceptions=True)
            print("written", len(results), len(set(map(repr, results))))
            print("drained", await b.drain())  # after every write has had its turn
            await b.stop()
        asyncio.run(main())
        """,
        timeout=60,
    )
    assert proc.stdout == "written 3000 1\ndrained ()\n"
