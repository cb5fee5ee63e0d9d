import gc
import math
import pathlib
import threading
import time

import numpy as np
import pytest

import vorlume._vorlume as m
import vorlume.exceptions as exc
from conftest import assert_heard, noise, settled, suspended

NOT_RUNNING = "^capture is not running$"


@pytest.fixture(autouse=True)
def _sound_server(pulse_server):
    """Every test here talks to the private server, never the machine's own."""


def mic(rate=16000, channels=1, frames=512, fmt="int16", **kw):
    return m.MicrophoneBridge(rate, channels, frames, fmt, **kw)


def test_class_shape():
    assert m.MicrophoneBridge.__doc__ in (None, "")
    assert m.MicrophoneBridge.__text_signature__ == (
        "(sample_rate, channels, frames_per_buffer, format, device=None, vad=False, vad_threshold=0.5, "
        "vad_mode=..., vad_holdoff=0, model_path=None, numpy=False, ort_library_path=None, denoise=None, "
        "denoise_model_path=None, highpass=None, agc=None, limiter=None, dc_removal=False)"
    )
    assert m.MicrophoneBridge.read.__text_signature__ == "($self, timeout_ms=None)"
    assert m.MicrophoneBridge.vad_holdoff_ms.__doc__.startswith("Returns inert vad_holdoff_ms")
    assert m.MicrophoneBridge.overrun_count.__doc__.startswith("Number of capture buffers dropped")


def test_idle_bridge():
    b = mic(vad_holdoff=250)
    assert (b.is_open, b.vad_probability, b.overrun_count, b.vad_holdoff_ms) == (False, 0.0, 0, 250)
    with pytest.raises(exc.MicrophoneStreamClosed, match=NOT_RUNNING):
        b.read()
    with pytest.raises(exc.MicrophoneStreamClosed, match=NOT_RUNNING):
        next(iter(b))
    assert b.stop() is None and b.close() is None
    assert b.__exit__(None, None, None) is False


SILERO = "silero"


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"fmt": "Int16"}, exc.InvalidFormat, "^format must be 'int16' or 'float32'$"),
        ({"fmt": "float64"}, exc.InvalidFormat, None),
        ({"fmt": "int16\0"}, exc.InvalidFormat, None),
        ({"fmt": "x", "device": 1.5}, exc.InvalidFormat, None),  # format first
        ({"device": -1}, ValueError, "^device must be None, int, or str$"),
        ({"device": 1.5}, ValueError, "^device must be None, int, or str$"),
        ({"device": b"x"}, ValueError, "^device must be None, int, or str$"),
        ({"device": 2**64}, ValueError, "^device must be None, int, or str$"),
        ({"device": 1.5, "highpass": 90}, ValueError, "^device must be None"),  # device before high-pass
        ({"denoise": "FastEnhancer-T"}, ValueError, "^denoise must be 'fastenhancer-t', got 'FastEnhancer-T'$"),
        ({"denoise": "fastenhancer-t"}, ValueError, "^denoise_model_path is required when denoise is set$"),
        ({"highpass": 90}, ValueError, "^highpass must be one of: 80, 100; got 90$"),
        ({"highpass": -(2**63)}, ValueError, r"^highpass must be one of: 80, 100; got -9223372036854775808$"),
        ({"vad": True}, ValueError, "^model_path is required when vad=True and vad_mode='silero'$"),
        ({"denoise": "fastenhancer-t\0x"}, ValueError, "^denoise must be 'fastenhancer-t', got 'fastenhancer-t\0x'$"),
        # A mode scored by neither method is refused, not left to score nothing.
        ({"vad": True, "vad_mode": "Energy"}, ValueError, "^vad_mode must be 'silero' or 'energy', got 'Energy'$"),
        ({"vad": True, "vad_mode": "energy\0x"}, ValueError, "^vad_mode must be 'silero' or 'energy', got 'energy\0x'$"),
        ({"vad": True, "vad_mode": "x", "highpass": 90}, ValueError, "^highpass must be one of"),  # high-pass first
        ({"vad": True, "model_path": "m.onnx", "rate": 48000}, exc.VadSampleRateUnsupported,
         "^Silero VAD only supports sample rates 8000 and 16000$"),
        ({"vad": True, "model_path": "m.onnx", "vad_threshold": 2.0}, exc.VadThresholdOutOfRange,
         "^VAD threshold must be between 0.0 and 1.0$"),
        ({"vad": True, "model_path": "m.onnx", "vad_threshold": float("nan")}, exc.VadThresholdOutOfRange, None),
        ({"vad": True, "model_path": "m.onnx", "vad_threshold": 1e300}, exc.VadThresholdOutOfRange, None),
    ],
)
def test_constructor_refusals(kwargs, error, text):
    with pytest.raises(error, match=text):
        mic(**kwargs)


@pytest.mark.parametrize(
    "kwargs, error, param",
    [
        ({"vad": 1}, TypeError, "vad"),
        ({"vad": None}, TypeError, "vad"),
        ({"highpass": 80.0}, TypeError, "highpass"),
        ({"agc": 200}, OverflowError, "agc"),
        ({"model_path": b"/m.onnx"}, TypeError, "model_path"),
        ({"vad_mode": None}, TypeError, "vad_mode"),
        ({"vad_holdoff": -1}, OverflowError, "vad_holdoff"),
        ({"numpy": 0}, TypeError, "numpy"),
        ({"limiter": "x"}, TypeError, "limiter"),
        ({"channels": 70000}, OverflowError, "channels"),
    ],
)
def test_constructor_conversion_notes(kwargs, error, param):
    with pytest.raises(error) as info:
        mic(**kwargs)
    assert f"while processing '{param}'" in info.value.__notes__


def test_nul_in_a_model_path_fails_as_a_missing_model(ort_library):
    missing = "/m\0.onnx"
    with pytest.raises(exc.VadModelLoadFailed) as info:
        mic(vad=True, model_path=missing, ort_library_path=ort_library)
    assert info.value.args[1] == missing and f"File at `{missing}` does not exist" in str(info.value)
    b = mic(denoise="fastenhancer-t", denoise_model_path=missing, ort_library_path=ort_library)
    with pytest.raises(exc.ModelLoadFailed) as info:
        b.start()
    assert info.value.args[1] == missing and b.is_open is False


@pytest.mark.parametrize(
    "kwargs, outcome",
    [
        # True is the index 1, resolved only at start: the private server has one input.
        ({"device": True}, exc.DeviceIndexOutOfRange),
        ({"device": ""}, bytes),  # an empty name fragment matches the monitor
        ({"vad_threshold": 2.0}, bytes),  # unused without vad
        ({"vad_mode": "Energy"}, bytes),  # likewise
        ({"vad": True, "vad_mode": "energy", "vad_threshold": 2.0}, bytes),
        ({"model_path": pathlib.Path("/nowhere/model.onnx")}, bytes),
        ({"vad": np.bool_(False), "numpy": np.True_, "dc_removal": True}, np.ndarray),
        ({"denoise": None, "denoise_model_path": "/dropped.onnx"}, bytes),
    ],
)
def test_accepted_oddities(kwargs, outcome):
    b = mic(**kwargs)
    if issubclass(outcome, Exception):
        with pytest.raises(outcome):
            b.start()
        return
    with b:
        chunk = b.read(timeout_ms=5000)
    assert type(chunk) is outcome
    if outcome is np.ndarray:
        assert (chunk.shape, chunk.dtype) == ((512,), np.int16)
    else:
        assert len(chunk) == 512 * 2


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"channels": 2}, exc.MultichannelNotSupported),
        ({"channels": 0}, exc.ChannelsOutOfRange),
        ({"rate": 500}, exc.SampleRateOutOfRange),
        ({"frames": 63}, exc.FramesPerBufferOutOfRange),
        ({"agc": -50}, exc.AgcTargetOutOfRange),
        ({"limiter": 0.5}, exc.LimiterCeilingOutOfRange),
        ({"limiter": float("nan")}, exc.LimiterCeilingOutOfRange),
        ({"limiter": -1e300}, exc.LimiterCeilingOutOfRange),  # -inf, not undefined
        ({"device": 99}, exc.DeviceIndexOutOfRange),
        ({"device": "no such microphone"}, exc.MicrophoneNotFound),
    ],
)
def test_start_checks(kwargs, error):
    b = mic(**kwargs)
    with pytest.raises(error):
        b.start()
    assert b.is_open is False


def test_read_timeout_argument():
    b = mic()
    with pytest.raises(OverflowError) as info:
        b.read(timeout_ms=-1)
    assert "while processing 'timeout_ms'" in info.value.__notes__
    with pytest.raises(TypeError):
        b.read(timeout_ms=1.5)
    with suspended():  # no chunk can be complete
        b.start()
        assert b.read(timeout_ms=0) is None  # returns at once with nothing
    try:
        assert b.read(timeout_ms=2**64 - 1) is not None  # an unrepresentable deadline waits
    finally:
        b.stop()


def test_lifecycle_and_context_manager():
    b = mic()
    with pytest.raises(KeyError):
        with b as entered:
            assert entered is b and b.is_open
            with pytest.raises(exc.AlreadyRunning, match="^capture is already running$"):
                b.start()
            raise KeyError("x")
    assert b.is_open is False
    b.start()  # again after stop
    assert len(b.read(timeout_ms=2000)) == 512 * 2
    b.stop()
    with pytest.raises(exc.MicrophoneStreamClosed, match=NOT_RUNNING):
        b.read()


# --- loopback through the null sink -------------------------------------------------


def capture_while_playing(bridge, play, heard, rate=48000, fmt="float32"):
    """Starts capture, plays, and reads until `heard(chunks)` holds: the
    sound server may take a while to deliver on a busy machine."""
    chunks = []
    with bridge:
        bridge.read(timeout_ms=2000)  # the stream is running before anything is played
        speaker = m.SpeakerBridge(rate, 1, fmt, device=0)
        with speaker:
            play(speaker)
            deadline = time.monotonic() + 30
            while not heard(chunks) and time.monotonic() < deadline:
                chunk = bridge.read(timeout_ms=2000)
                assert chunk is not None
                chunks.append(chunk)
            speaker.drain()
    return chunks


@pytest.mark.parametrize(
    "fmt, written_as, read_as",
    [
        ("float32", "1d", "bytes"),
        ("float32", "1d", "array"),
        ("float32", "bytes", "array"),
        ("float32", "2d", "array"),
        ("int16", "bytes", "bytes"),
        ("int16", "1d", "array"),
    ],
)
def test_loopback_is_bit_exact_at_48000(fmt, written_as, read_as):
    dtype = np.dtype(fmt).newbyteorder("<")
    signal = noise(9600)
    if fmt == "int16":
        signal = (signal * 32768).astype(np.int16)
    signal[signal == 0] = 1  # silence in the recording marks a gap
    written = {"bytes": signal.tobytes(), "1d": signal, "2d": signal.reshape(-1, 1)}[written_as]
    b = mic(48000, 1, 480, fmt, numpy=read_as == "array")

    def samples(chunks):
        if read_as == "array":
            return np.concatenate(chunks) if chunks else np.zeros(0, dtype)
        return np.frombuffer(b"".join(chunks), dtype=dtype)

    chunks = capture_while_playing(b, lambda s: s.write(written), lambda c: settled(samples(c), signal),
                                   fmt=fmt)
    if read_as == "array":
        assert all(c.dtype == dtype and c.shape == (480,) for c in chunks)
    else:
        assert all(isinstance(c, bytes) and len(c) == 480 * dtype.itemsize for c in chunks)
    assert_heard(samples(chunks), signal)


def tone(freq, seconds, rate=48000, amplitude=0.5):
    t = np.arange(int(seconds * rate)) / rate
    return (amplitude * np.sin(2 * math.pi * freq * t)).astype(np.float32)


def test_resampled_capture_keeps_pitch_and_level():
    b = mic(16000, 1, 512, "float32", numpy=True)

    def second(chunks):
        # One second from 2000 samples after the tone begins.
        got = np.concatenate(chunks) if chunks else np.zeros(0, np.float32)
        loud = np.flatnonzero(np.abs(got) > 0.01)
        return got[loud[0] + 2000:loud[0] + 2000 + 16000] if loud.size else got[:0]

    chunks = capture_while_playing(b, lambda s: s.write(tone(440, 1.5)), lambda c: len(second(c)) == 16000)
    segment = second(chunks)
    assert len(segment) == 16000
    spectrum = np.abs(np.fft.rfft(segment * np.hanning(len(segment))))
    peak_hz = np.argmax(spectrum) * 16000 / len(segment)
    assert abs(peak_hz - 440) <= 1
    # The level of 50 ms blocks (whole cycles of the tone): their median
    # passes over a block that a starved sound server left silent in part.
    blocks = segment.astype(np.float64).reshape(-1, 800)
    rms = float(np.median(np.sqrt(np.mean(blocks ** 2, axis=1))))
    assert rms == pytest.approx(0.5 / math.sqrt(2), rel=0.01)


def test_energy_mode_scores_the_chunk_rms():
    b = mic(48000, 1, 480, "float32", numpy=True, vad=True, vad_mode="energy")
    levels = []

    def play(s):
        s.write(tone(1000, 0.5, amplitude=0.25))

    chunks = []
    with b:
        b.read(timeout_ms=2000)
        speaker = m.SpeakerBridge(48000, 1, "float32", device=0)
        with speaker:
            play(speaker)
            for _ in range(40):
                c = b.read(timeout_ms=2000)
                chunks.append(c)
                levels.append(b.vad_probability)
    for c, level in zip(chunks, levels):
        expected = np.float32(math.sqrt(float(np.sum(c.astype(np.float64) ** 2)) / len(c)))
        assert level == expected
    assert max(levels) == pytest.approx(0.25 / math.sqrt(2), rel=0.02)


def test_silero_scores_speech_high_and_silence_low(silero_model, ort_library):
    import wave

    fixture = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "speech_16000.wav"
    with wave.open(str(fixture)) as w:
        speech = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    b = mic(16000, 1, 512, "int16", vad=True, model_path=silero_model, ort_library_path=ort_library)
    scores = []
    with b:
        b.read(timeout_ms=2000)
        speaker = m.SpeakerBridge(16000, 1, "int16", device=0)
        with speaker:
            speaker.write(speech)
            for _ in range(len(speech) // 512 + 20):
                b.read(timeout_ms=2000)
                scores.append(b.vad_probability)
    assert max(scores) > 0.9
    assert min(scores[:5]) < 0.1


def test_float32_array_owns_the_engine_buffer_beyond_the_bridge():
    b = mic(48000, 1, 480, "float32", numpy=True)
    b.start()
    first = b.read(timeout_ms=2000)
    base = first.base
    assert base is not None and not isinstance(base, np.ndarray)  # no copy: the engine's buffer
    assert first.flags.owndata is False and first.flags.writeable
    snapshot = first.copy()
    b.stop()
    del b
    gc.collect()
    assert np.array_equal(first, snapshot)
    first[:] = 0.25  # still ours to write


def test_overruns_are_counted_when_the_reader_is_slow():
    b = mic(48000, 1, 64, "float32")
    with b:
        b.read(timeout_ms=2000)
        deadline = time.monotonic() + 5
        while b.overrun_count == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert b.overrun_count > 0
    assert b.overrun_count == 0  # no stream, no count


def test_iteration_ends_with_the_stream():
    b = mic(48000, 1, 480, "float32")
    b.start()
    got = []
    stopper = threading.Timer(0.3, b.stop)
    stopper.start()
    with pytest.raises(exc.MicrophoneStreamClosed):
        for chunk in b:
            got.append(len(chunk))
    stopper.join()
    assert got and all(n <= 480 * 4 for n in got)
    assert got[:-1] == [480 * 4] * (len(got) - 1)


def test_devices_list_the_monitor():
    devices = m.MicrophoneBridge.devices()
    monitor = [d for d in devices if d.id == "pulseaudio:vsink.monitor"]
    assert len(monitor) == 1
    d = monitor[0]
    assert type(d) is m.MicrophoneInfo
    assert (d.name, d.max_input_channels, d.default_sample_rate, d.is_default) == (
        "Monitor of Null Output", 1, 48000, True)
    assert repr(d) == (f"MicrophoneInfo(index={d.index}, name='Monitor of Null Output', "
                       "id='pulseaudio:vsink.monitor', max_input_channels=1, default_sample_rate=48000, "
                       "is_default=true)")


def test_version():
    v = m.MicrophoneBridge.version()
    assert type(v) is m.VersionInfo
    assert (v.vorlume, v.binding) == ("5.2.0", "0.7.1")
    assert v.audio_backend.startswith("libsoundio ")
