"""AsyncMicrophoneBridge against the private sound server."""

import asyncio
import gc
import time

import numpy as np
import pytest

import vorlume._vorlume as m
import vorlume.exceptions as exc
from conftest import assert_heard, eventually, noise, server_streams, suspended

NOT_RUNNING = "^capture is not running$"


@pytest.fixture(autouse=True)
def _sound_server(pulse_server):
    """Every test here talks to the private server, never the machine's own."""


def amic(rate=16000, channels=1, frames=512, fmt="int16", **kw):
    return m.AsyncMicrophoneBridge(rate, channels, frames, fmt, **kw)


def test_class_shape():
    cls = m.AsyncMicrophoneBridge
    assert cls.__module__ == "vorlume._vorlume"
    assert cls.__doc__ in (None, "")
    assert cls.__text_signature__ == (
        "(sample_rate, channels, frames_per_buffer, format, device=None, vad=False, vad_threshold=0.5, "
        "vad_mode=..., vad_holdoff=0, model_path=None, numpy=False, ort_library_path=None, denoise=None, "
        "denoise_model_path=None, highpass=None, agc=None, limiter=None, dc_removal=False)"
    )
    signatures = {name: getattr(cls, name).__text_signature__ for name in ("start", "stop", "close", "read")}
    assert signatures == {"start": "($self)", "stop": "($self)", "close": "($self)", "read": "($self, timeout_ms=None)"}
    assert cls.devices.__text_signature__ == "()" and cls.version.__text_signature__ == "()"
    for prop in ("is_open", "is_open_sync", "vad_probability", "vad_holdoff_ms"):
        assert getattr(cls, prop).__doc__ is None
    for name in ("overrun_count", "__iter__", "__enter__"):
        assert not hasattr(cls, name)


def test_without_a_running_loop():
    b = amic(vad_holdoff=5)  # the constructor needs no loop
    assert b.is_open_sync is False
    for call in (b.start, b.stop, b.close, b.read, lambda: b.is_open, lambda: b.vad_probability,
                 lambda: b.vad_holdoff_ms, m.AsyncMicrophoneBridge.devices, m.AsyncMicrophoneBridge.version):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()


def test_read_timeout_is_converted_before_the_loop_is_looked_for():
    b = amic()
    with pytest.raises(OverflowError) as info:
        b.read(timeout_ms=-1)
    assert "while processing 'timeout_ms'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        b.read(1.5)
    assert "while processing 'timeout_ms'" in info.value.__notes__
    with pytest.raises(TypeError):
        b.read(1, 2)
    with pytest.raises(TypeError):
        b.read(timeout=1)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"fmt": "int24"}, exc.InvalidFormat),
        ({"device": 1.5}, ValueError),
        ({"vad": True}, ValueError),
        ({"vad": True, "vad_mode": "Energy"}, ValueError),
    ],
)
def test_constructor_refuses_as_the_blocking_bridge_does(kwargs, error):
    with pytest.raises(error) as info:
        amic(**kwargs)
    options = dict(kwargs)
    with pytest.raises(error) as blocking:
        m.MicrophoneBridge(16000, 1, 512, options.pop("fmt", "int16"), **options)
    assert str(info.value) == str(blocking.value)


def test_constructor_argument_errors_name_the_class_and_parameter():
    with pytest.raises(TypeError, match="^AsyncMicrophoneBridge"):
        m.AsyncMicrophoneBridge(16000, 1, 512)
    with pytest.raises(TypeError, match="^AsyncMicrophoneBridge"):
        m.AsyncMicrophoneBridge(16000, 1, 512, "int16", bogus=1)
    with pytest.raises(OverflowError) as info:
        m.AsyncMicrophoneBridge(16000, 1, 512, "int16", vad_holdoff=-1)
    assert "while processing 'vad_holdoff'" in info.value.__notes__


@pytest.mark.asyncio
async def test_idle_bridge():
    b = amic(vad_holdoff=250)
    assert await b.is_open is False
    assert await b.vad_probability == 0.0
    holdoff = await b.vad_holdoff_ms
    assert holdoff == 250 and type(holdoff) is int
    with pytest.raises(exc.MicrophoneStreamClosed, match=NOT_RUNNING):
        await b.read()
    assert await b.stop() == ()
    assert await b.close() == ()
    assert b.is_open_sync is False


@pytest.mark.asyncio
async def test_lifecycle():
    b = amic()
    assert await b.start() == ()
    assert b.is_open_sync is True and await b.is_open is True
    with pytest.raises(exc.AlreadyRunning, match="^capture is already running$"):
        await b.start()
    assert b.is_open_sync is True
    chunk = await b.read(timeout_ms=2000)
    assert isinstance(chunk, bytes) and len(chunk) == 512 * 2
    assert await b.stop() == ()
    assert b.is_open_sync is False and await b.is_open is False
    with pytest.raises(exc.MicrophoneStreamClosed, match=NOT_RUNNING):
        await b.read()
    assert await b.start() == ()  # a stopped bridge starts again
    assert len(await b.read(timeout_ms=2000)) == 512 * 2
    assert await b.close() == ()
    assert b.is_open_sync is False


@pytest.mark.asyncio
async def test_failed_start_leaves_the_flag_alone():
    b = amic(device=99)
    with pytest.raises(exc.DeviceIndexOutOfRange):
        await b.start()
    assert b.is_open_sync is False and await b.is_open is False


@pytest.mark.asyncio
async def test_read_with_zero_timeout_before_a_chunk_is_complete():
    b = amic(16000, 1, 16000)
    with suspended():  # no chunk can be complete
        await b.start()
        try:
            assert await b.read(timeout_ms=0) is None
        finally:
            await b.stop()


@pytest.mark.asyncio
async def test_read_pending_at_stop_gets_the_rest():
    b = amic(16000, 1, 16000)
    await b.start()
    pending = b.read()
    await asyncio.sleep(0.3)
    await b.stop()
    # The server runs at 48000 Hz: the converter's flushed tail is left at
    # least, and less than the whole chunk.
    rest = await pending
    assert isinstance(rest, bytes) and 0 < len(rest) < 16000 * 2
    with pytest.raises(exc.MicrophoneStreamClosed, match=NOT_RUNNING):
        await b.read()


@pytest.mark.asyncio
async def test_cancelled_start_and_stop_still_take_effect():
    b = amic()
    start = b.start()
    start.cancel()
    with pytest.raises(asyncio.CancelledError):
        await start
    assert await eventually(lambda: b.is_open_sync)
    assert await b.is_open is True
    stop = b.stop()
    stop.cancel()
    with pytest.raises(asyncio.CancelledError):
        await stop
    assert await eventually(lambda: not b.is_open_sync)
    assert await b.is_open is False


@pytest.mark.asyncio
async def test_cancelled_read_leaves_the_bridge_usable():
    b = amic(48000, 1, 480, "float32")
    await b.start()
    try:
        pending = b.read()
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        assert len(await b.read(timeout_ms=2000)) == 480 * 4
    finally:
        await b.stop()


@pytest.mark.asyncio
async def test_concurrent_reads_each_get_a_chunk():
    b = amic(48000, 1, 480, "float32", numpy=True)
    await b.start()
    try:
        chunks = await asyncio.gather(*[b.read(timeout_ms=5000) for _ in range(20)])
    finally:
        await b.stop()
    assert all(c.dtype == np.float32 and c.shape == (480,) for c in chunks)


@pytest.mark.asyncio
@pytest.mark.parametrize("as_array", [False, True])
async def test_loopback_arrives_intact(as_array):
    signal = noise(9600, seed=5)
    b = amic(48000, 1, 480, "float32", numpy=as_array)
    await b.start()
    chunks = []
    try:
        assert await b.read(timeout_ms=2000) is not None  # running before anything is played
        with m.SpeakerBridge(48000, 1, "float32", device=0) as speaker:
            speaker.write(signal)
            for _ in range(60):
                chunk = await b.read(timeout_ms=2000)
                assert chunk is not None
                chunks.append(chunk)
            speaker.drain()
    finally:
        await b.stop()
    if as_array:
        assert all(type(c) is np.ndarray and c.dtype == np.float32 and c.shape == (480,) for c in chunks)
        got = np.concatenate(chunks)
    else:
        assert all(type(c) is bytes and len(c) == 480 * 4 for c in chunks)
        got = np.frombuffer(b"".join(chunks), dtype="<f4")
    assert_heard(got, signal)


@pytest.mark.asyncio
async def test_energy_mode_scores_reads():
    b = amic(48000, 1, 4800, "float32", vad=True, vad_mode="energy")
    await b.start()
    try:
        with m.SpeakerBridge(48000, 1, "float32", device=0) as speaker:
            speaker.write(np.full(48000, 0.5, dtype=np.float32))
            deadline = time.monotonic() + 5
            level = 0.0
            while level < 0.4 and time.monotonic() < deadline:
                await b.read(timeout_ms=2000)
                level = await b.vad_probability
            speaker.drain()
    finally:
        await b.stop()
    assert type(level) is float and level == pytest.approx(0.5, abs=0.01)


@pytest.mark.asyncio
async def test_devices_and_version_match_the_blocking_bridge():
    got = await m.AsyncMicrophoneBridge.devices()
    want = m.MicrophoneBridge.devices()
    assert all(type(d) is m.MicrophoneInfo for d in got)
    assert [repr(d) for d in got] == [repr(d) for d in want]
    assert any(d.id == "pulseaudio:vsink.monitor" for d in got)
    v = await m.AsyncMicrophoneBridge.version()
    w = m.MicrophoneBridge.version()
    assert type(v) is m.VersionInfo
    assert (v.vorlume, v.audio_backend, v.binding) == (w.vorlume, w.audio_backend, w.binding)


@pytest.mark.asyncio
async def test_a_pending_read_keeps_a_dropped_bridge_capturing_until_it_ends():
    b = amic(16000, 1, 1600)
    await b.start()
    pending = b.read(timeout_ms=5000)
    del b
    chunk = await pending
    assert isinstance(chunk, bytes) and len(chunk) == 1600 * 2


def record_streams():
    """Ids of the capture streams the sound server has open (the bridges' device streams)."""
    return server_streams("source-outputs")


async def own_new_stream(before):
    """The one capture stream opened since `before` was taken (streams of other tests left alone)."""
    assert await eventually(lambda: len(record_streams() - before) == 1)
    return record_streams() - before


@pytest.mark.asyncio
async def test_dropping_an_idle_capturing_bridge_stops_its_stream():
    before = record_streams()
    b = amic()
    await b.start()
    ours = await own_new_stream(before)
    del b
    gc.collect()
    assert await eventually(lambda: ours.isdisjoint(record_streams()))


@pytest.mark.asyncio
async def test_a_pending_read_keeps_the_stream_of_a_dropped_bridge_until_it_ends():
    before = record_streams()
    b = amic(16000, 1, 16000)
    with suspended():  # no chunk can be complete: the read below times out
        await b.start()
        ours = await own_new_stream(before)
        pending = b.read(timeout_ms=3000)
        del b
        gc.collect()
        await asyncio.sleep(0.3)
        assert ours <= record_streams()  # the read still holds the capture
        assert await pending is None
    assert await eventually(lambda: ours.isdisjoint(record_streams()))


@pytest.mark.asyncio
async def test_silero_scores_speech_high_and_silence_low(silero_model, ort_library):
    import pathlib
    import wave

    fixture = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "speech_16000.wav"
    with wave.open(str(fixture)) as w:
        speech = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    b = amic(16000, 1, 512, "int16", vad=True, model_path=silero_model, ort_library_path=ort_library)
    scores = []
    await b.start()
    try:
        await b.read(timeout_ms=2000)
        with m.SpeakerBridge(16000, 1, "int16", device=0) as speaker:
            speaker.write(speech)
            for _ in range(len(speech) // 512 + 20):
                await b.read(timeout_ms=2000)
                scores.append(await b.vad_probability)
    finally:
        await b.stop()
    assert max(scores) > 0.9
    assert min(scores[:5]) < 0.1


def test_start_and_stop_at_once_leave_the_flag_as_the_slot(run_python):
    # The start job's flag write can land after the stop job's; repeated on two
    # CPUs until that interleaving shows.
    proc = run_python(
        """
        import asyncio, os
        import vorlume._vorlume as m
        os.sched_setaffinity(0, {0, 1})
        async def main():
            b = m.AsyncMicrophoneBridge(48000, 1, 480, "float32")
            wrong = 0
            for _ in range(300):
                await asyncio.gather(b.start(), b.stop(), return_exceptions=True)
                wrong += b.is_open_sync != await b.is_open
                await b.stop()
            print("wrong", wrong)
        asyncio.run(main())
        """,
        timeout=120,
    )
    assert proc.stdout == "wrong 0\n"
