import math
import struct
import sys

import numpy as np
import pytest

INF = float("inf")
NAN = float("nan")
CASES = [(1.0, 32767), (-1.0, -32768), (0.5, 16384), (-0.5, -16384), (0.3, 9830), (-0.00002, 0),
         (2.0, 32767), (INF, 32767), (-INF, -32768), (NAN, 0)]


def test_int16_output_bytes_and_array_agree(testext):
    values = [v for v, _ in CASES]
    expected = [i for _, i in CASES]
    raw = testext.chunk(values, False, 1, False)
    assert list(struct.unpack(f"<{len(values)}h", raw)) == expected
    arr = testext.chunk(values, False, 1, True)
    assert arr.dtype == np.int16 and arr.tolist() == expected


def test_float32_output_passes_values_unclamped(testext):
    raw = testext.chunk([1.5, NAN, -INF], True, 1, False)
    a, b, c = struct.unpack("<3f", raw)
    assert a == 1.5 and math.isnan(b) and c == -INF
    arr = testext.chunk([1.5, NAN], True, 1, True)
    assert arr.dtype == np.float32 and arr[0] == 1.5 and math.isnan(arr[1])
    assert arr.flags.writeable and arr.flags.c_contiguous


def test_array_shapes_follow_channels_and_own_their_buffer(testext):
    mono = testext.chunk([0.25] * 160, True, 1, True)
    assert mono.shape == (160,)
    stereo = testext.chunk([float(i) / 1000 for i in range(160)], True, 2, True)
    assert stereo.shape == (80, 2)
    assert stereo[1, 0] == np.float32(0.002)
    base = stereo.base
    assert base is not None
    view = stereo[10:]
    del stereo
    # The buffer lives as long as any array over it.
    assert view[0, 1] == np.float32(0.021)
    assert sys.getrefcount(base) >= 2


def test_dtype_check_texts(testext):
    testext.check_dtype(False, False, "int16", "1-D")
    with pytest.raises(TypeError) as info:
        testext.check_dtype(False, True, "float32", "1-D")
    assert str(info.value) == (
        "format='int16' configured but 1-D ndarray dtype is float32; convert with arr.astype(np.int16) "
        "or construct Speaker with format='float32'"
    )
    with pytest.raises(TypeError, match=r"^format='float32' configured but 1-D or 2-D ndarray dtype is int16;"):
        testext.check_dtype(True, False, "int16", "1-D or 2-D")
