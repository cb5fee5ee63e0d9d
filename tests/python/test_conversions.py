import math
import pathlib

import numpy as np
import pytest


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


OOR = "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    "kwargs, error, param, text",
    [
        ({"sample_rate": 1.5}, TypeError, "sample_rate", None),
        ({"sample_rate": None}, TypeError, "sample_rate", None),
        ({"sample_rate": -1}, OverflowError, "sample_rate", OOR),
        ({"sample_rate": 2**32}, OverflowError, "sample_rate", OOR),
        ({"sample_rate": 2**70}, OverflowError, "sample_rate", None),
        ({"sample_rate": 1, "channels": 70000}, OverflowError, "channels", OOR),
        ({"sample_rate": 1, "threshold": "x"}, TypeError, "threshold", None),
        ({"sample_rate": 1, "mode": b"silero"}, TypeError, "mode", None),
        ({"sample_rate": 1, "model_path": b"/m.onnx"}, TypeError, "model_path", None),
        ({"sample_rate": 1, "flag": 1}, TypeError, "flag", None),
        ({"sample_rate": 1, "flag": None}, TypeError, "flag", None),
        ({"sample_rate": 1, "agc": 128}, OverflowError, "agc", OOR),
        ({"sample_rate": 1, "timeout_ms": -1}, OverflowError, "timeout_ms", None),
        ({"sample_rate": 1, "timeout_ms": 2**64}, OverflowError, "timeout_ms", None),
    ],
)
def test_conversion_errors_keep_their_type_and_name_the_parameter(testext, kwargs, error, param, text):
    with pytest.raises(error) as info:
        testext.convert(**kwargs)
    assert f"while processing '{param}'" in info.value.__notes__
    if text is not None:
        assert str(info.value) == text


def test_first_failure_stops_conversion(testext):
    with pytest.raises(TypeError) as info:
        testext.convert(1.0, 70000, "x")
    assert info.value.__notes__ == ["while processing 'sample_rate'"]


def test_accepted_values_convert_exactly(testext):
    got = testext.convert(
        Index(48000), True, 1e300, "energy", pathlib.Path("/tmp/m.onnx"), np.bool_(True), -128,
        2**64 - 1, -(2**63), b"/raw\xff.wav",
    )
    sample_rate, channels, threshold, mode, model_path, flag, agc, timeout_ms, highpass, file_path = got
    assert (sample_rate, channels, mode, flag, agc) == (48000, 1, "energy", True, -128)
    assert math.isinf(threshold) and threshold > 0  # beyond the float range: inf, never undefined
    assert model_path == b"/tmp/m.onnx"
    assert timeout_ms == 2**64 - 1
    assert highpass == -(2**63)
    assert file_path == b"/raw\xff.wav"
    assert testext.convert(1, threshold=0.1)[2] == np.float32(0.1)
    assert testext.convert(1)[4:] == (None, False, None, None, None, None)


@pytest.mark.parametrize(
    "param, given, taken",
    [
        ("model_path", "/m\0.onnx", b"/m\0.onnx"),
        ("model_path", pathlib.Path("/m\0.onnx"), b"/m\0.onnx"),
        ("file_path", "/a\0b", b"/a\0b"),
        ("file_path", b"/a\0b", b"/a\0b"),
    ],
)
def test_paths_keep_a_nul_for_the_engine_to_refuse(testext, param, given, taken):
    # The engine refuses such a path with its own error before any system call.
    got = testext.convert(1, **{param: given})
    assert got[4 if param == "model_path" else 9] == taken


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((1,), {"sample_rate": 2}), ((1,), {"bogus": 1}), (tuple(range(11)), {})],
)
def test_argument_matching_errors(testext, args, kwargs):
    with pytest.raises(TypeError, match="convert"):
        testext.convert(*args, **kwargs)


@pytest.mark.parametrize("name", ["flag\0junk", "flag\0", "\0flag", "fla\0g"])
def test_keyword_names_are_compared_whole(testext, name):
    # A name holding a NUL byte is no parameter's name, whatever precedes the NUL.
    with pytest.raises(TypeError) as info:
        testext.convert(1, **{name: True})
    assert str(info.value) == f"convert() got an unexpected keyword argument '{name}'"


def test_keyword_name_of_a_bridge_with_a_nul_is_refused():
    import vorlume._vorlume as m

    with pytest.raises(TypeError, match="^MicrophoneBridge\\(\\) got an unexpected keyword argument 'vad_holdoff\0junk'$"):
        m.MicrophoneBridge(16000, 1, 512, "int16", **{"vad_holdoff\0junk": 77})


def test_borrow_flag_conflicts_fail_at_once_and_are_released(testext):
    b = testext.Borrowable()
    assert b.shared(lambda: b.shared(lambda: 7)) == 7
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.shared(lambda: b.exclusive(lambda: None))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        b.exclusive(lambda: b.shared(lambda: None))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        b.exclusive(lambda: b.exclusive(lambda: None))

    def boom():
        raise KeyError("x")

    with pytest.raises(KeyError):
        b.exclusive(boom)
    # Every path above gave its access back.
    assert b.exclusive(lambda: 1) == 1


def test_internal_fault_is_a_base_exception_reported_on_stderr(testext, capfd):
    with pytest.raises(BaseException) as info:
        testext.fault("invariant broken")
    assert not isinstance(info.value, Exception)
    assert type(info.value).__name__ == "InternalFault"
    assert type(info.value).__module__ == "vorlume._vorlume"
    assert str(info.value) == "invariant broken"
    assert "invariant broken" in capfd.readouterr().err
