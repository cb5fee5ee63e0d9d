import threading

import numpy as np
import pytest

import vorlume._vorlume as m
import vorlume.exceptions as exc

WRITE_TYPE_ERROR = (
    "samples must be bytes or numpy.ndarray with dtype matching the configured format (int16 or float32); "
    "1-D for mono or 2-D (N, channels) for multi-channel"
)
NOT_RUNNING = "^output is not running$"


@pytest.fixture(autouse=True)
def _sound_server(pulse_server):
    """Every test here talks to the private server, never the machine's own."""


def test_class_shape():
    assert m.SpeakerBridge.__module__ == "vorlume._vorlume"
    assert m.SpeakerBridge.__text_signature__ == "(sample_rate, channels, format, device=None)"
    assert m.SpeakerBridge.write.__text_signature__ == "($self, samples)"
    assert m.SpeakerBridge.devices.__text_signature__ == "()"
    assert not hasattr(m.SpeakerBridge, "version")


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((48000, 2, "FLOAT32"), {}, exc.InvalidFormat, "^format must be 'int16' or 'float32'$"),
        ((48000, 2, "float32"), {"device": 1.5}, ValueError, "^device must be None, int, or str$"),
        ((48000, 2, "float32"), {"device": -1}, ValueError, "^device must be None, int, or str$"),
        ((48000, 2, "float32"), {"device": b"x"}, ValueError, "^device must be None, int, or str$"),
        ((48000, 2, "f32"), {"device": 1.5}, exc.InvalidFormat, None),  # the format is checked first
    ],
)
def test_constructor_refusals(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        m.SpeakerBridge(*args, **kwargs)


@pytest.mark.parametrize(
    "kwargs, error, param",
    [
        ({"sample_rate": -1, "channels": 1, "format": "int16"}, OverflowError, "sample_rate"),
        ({"sample_rate": 48000, "channels": 2**16, "format": "int16"}, OverflowError, "channels"),
        ({"sample_rate": 48000.0, "channels": 1, "format": "int16"}, TypeError, "sample_rate"),
        ({"sample_rate": 48000, "channels": 1, "format": 16}, TypeError, "format"),
    ],
)
def test_constructor_conversion_notes(kwargs, error, param):
    with pytest.raises(error) as info:
        m.SpeakerBridge(**kwargs)
    assert f"while processing '{param}'" in info.value.__notes__


def test_ranges_are_checked_at_start():
    s = m.SpeakerBridge(999, 0, "int16")
    assert s.is_playing is False
    with pytest.raises(exc.SampleRateOutOfRange):
        s.start()
    with pytest.raises(exc.ChannelsOutOfRange):
        m.SpeakerBridge(48000, 33, "int16").start()
    assert s.is_playing is False


def test_idle_bridge_refuses_writes_and_drains():
    s = m.SpeakerBridge(48000, 2, "float32")
    with pytest.raises(exc.SpeakerStreamClosed, match=NOT_RUNNING):
        s.write(b"")
    with pytest.raises(exc.SpeakerStreamClosed, match=NOT_RUNNING):
        s.drain()
    assert s.stop() is None and s.stop() is None and s.close() is None


@pytest.mark.parametrize("shape", ["bytes", "(n,)", "(n, 2)"])
def test_a_write_without_a_stream_copies_nothing(run_python, shape):
    # Under an address-space limit with no room for a second copy of the
    # samples, the refusal must come before any copy is made.
    run_python(f"""
        import resource
        import numpy as np
        import vorlume._vorlume as m, vorlume.exceptions as exc

        s = m.SpeakerBridge(48000, 2, "float32")
        n = 1 << 25  # 128 MiB of float32
        samples = {{"bytes": lambda: bytes(4 * n), "(n,)": lambda: np.ones(n, np.float32),
                    "(n, 2)": lambda: np.ones((n // 2, 2), np.float32)}}[{shape!r}]()
        with open("/proc/self/status") as f:
            used = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (used + (48 << 20), resource.RLIM_INFINITY))
        try:
            s.write(samples)
        except exc.SpeakerStreamClosed as e:
            assert str(e) == "output is not running"
        else:
            raise AssertionError("no SpeakerStreamClosed")
    """)


@pytest.mark.parametrize(
    "fmt, samples, error, text",
    [
        ("int16", bytearray(4), TypeError, WRITE_TYPE_ERROR),
        ("int16", memoryview(b"ab"), TypeError, WRITE_TYPE_ERROR),
        ("int16", [0, 1], TypeError, WRITE_TYPE_ERROR),
        ("int16", np.zeros(4, dtype=np.float64), TypeError, WRITE_TYPE_ERROR),
        ("int16", np.zeros((2, 2, 2), dtype=np.int16), TypeError, WRITE_TYPE_ERROR),
        # Byte-swapped data is refused, not played as noise.
        ("int16", np.zeros(4, dtype=">i2"), TypeError, WRITE_TYPE_ERROR),
        ("int16", np.zeros((4, 2), dtype=np.float32), TypeError,
         "format='int16' configured but 2-D ndarray dtype is float32; convert with arr.astype(np.int16) "
         "or construct Speaker with format='float32'"),
        ("float32", np.zeros(4, dtype=np.int16), TypeError,
         "format='float32' configured but 1-D ndarray dtype is int16; convert with arr.astype(np.float32) "
         "or construct Speaker with format='int16'"),
        ("float32", np.zeros((4, 2), dtype=np.float32).T, ValueError,
         "2-D ndarray must be C-contiguous: The given array is not contiguous or is misaligned."),
        ("float32", np.zeros(8, dtype=np.float32)[::2], ValueError,
         "ndarray must be C-contiguous: The given array is not contiguous or is misaligned."),
    ],
)
def test_write_refusals_come_before_the_stream_check(fmt, samples, error, text):
    s = m.SpeakerBridge(48000, 2, fmt)
    with pytest.raises(error) as info:
        s.write(samples)
    assert str(info.value) == text


def test_write_argument_errors():
    s = m.SpeakerBridge(48000, 1, "int16")
    with pytest.raises(TypeError):
        s.write()
    with pytest.raises(TypeError):
        s.write(b"", b"")


def test_lifecycle_against_the_server():
    s = m.SpeakerBridge(48000, 1, "float32", device="Null Output")
    assert s.start() is None
    assert s.is_playing is True
    with pytest.raises(exc.AlreadyRunning, match="^output is already running$"):
        s.start()
    assert s.write(b"") is None  # nothing decodes: nothing is queued
    assert s.write(b"\x00\x00\x80") is None
    assert s.write(np.zeros((0, 3), dtype=np.float32)) is None
    assert s.write(np.zeros((480, 3), dtype=np.float32)) is None  # columns are not compared with channels
    assert s.drain() is None
    s.stop()
    assert s.is_playing is False
    s.start()  # a new stream after stop
    assert s.is_playing is True
    s.close()


def test_drain_returns_once_the_device_has_taken_the_audio():
    import time

    s = m.SpeakerBridge(48000, 1, "float32", device="Null Output")
    with s:
        s.write(np.zeros(48000, dtype=np.float32))
        begun = time.monotonic()
        s.drain()
        # The sink consumes in real time: a second of audio cannot be taken sooner.
        assert time.monotonic() - begun >= 0.9


def test_context_manager_stops_also_on_error():
    s = m.SpeakerBridge(48000, 1, "int16", device=0)
    with pytest.raises(KeyError):
        with s as entered:
            assert entered is s and s.is_playing
            raise KeyError("x")
    assert s.is_playing is False
    assert s.__exit__(None, None, None) is False


def test_devices_lists_the_sink():
    devices = m.SpeakerBridge.devices()
    sink = [d for d in devices if d.id == "pulseaudio:vsink"]
    assert len(sink) == 1
    d = sink[0]
    assert type(d) is m.SpeakerInfo
    assert (d.name, d.max_output_channels, d.default_sample_rate, d.is_default) == ("Null Output", 1, 48000, True)
    assert d.index == devices.index(d)
    assert repr(d) == (f"SpeakerInfo(index={d.index}, name='Null Output', id='pulseaudio:vsink', "
                       "max_output_channels=1, default_sample_rate=48000, is_default=true)")


def test_exclusive_access_conflicts_during_a_drain():
    s = m.SpeakerBridge(48000, 1, "float32", device="Null Output")
    s.start()
    s.write(np.zeros(48000, dtype=np.float32))  # a second of audio to drain
    t = threading.Thread(target=s.drain)
    t.start()
    # Once the drain holds the bridge, shared access fails at once...
    for _ in range(1000):
        try:
            s.is_playing
        except RuntimeError as e:
            assert str(e) == "Already mutably borrowed"
            break
        threading.Event().wait(0.001)
    else:
        pytest.fail("the drain never took the bridge")
    # ...and so does exclusive access: stop cannot interrupt the drain.
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        s.stop()
    t.join()
    assert s.is_playing is True
    s.stop()
