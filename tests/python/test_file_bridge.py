import array
import os
import pathlib
import struct
import subprocess
import sys
import threading
import wave

import numpy as np
import pytest

import vorlume._vorlume as m
import vorlume.exceptions as exc

F = m.FileBridge
FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
SPEECH_16K = FIXTURES / "speech_16000.wav"
SPEECH_8K = FIXTURES / "speech_8000.wav"
FASTENHANCER = FIXTURES / "fastenhancer" / "fe_ok.onnx"
CONSUMED = "^File already consumed; construct a new File for another pass$"
SAMPLES_REFUSED = "^samples must be a list of floats or f32 little-endian bytes$"


def speech_spans():
    """Sample rate -> (first, last) speech sample, as the fixture maker wrote them."""
    spans = {}
    for line in (FIXTURES / "speech.txt").read_text().splitlines()[1:]:
        rate, start, end = line.split()
        spans[int(rate)] = (int(start.split("=")[1]), int(end.split("=")[1]))
    return spans


def wav_frames(path):
    with wave.open(str(path), "rb") as w:
        return w.getframerate(), np.frombuffer(w.readframes(w.getnframes()), "<i2")


def write_pcm16(path, rate, channels, values):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.asarray(values, "<i2").tobytes())
    return path


def write_wav_raw(path, rate, channels, fmt_code, bits, data):
    """A WAV of any encoding (the wave module writes integer PCM only)."""
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", fmt_code, channels, rate, rate * block, block, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    pathlib.Path(path).write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)
    return path


def read_all(bridge):
    chunks = []
    while (chunk := bridge.read()) is not None:
        chunks.append(chunk)
    return chunks


def pcm16(chunks):
    return np.frombuffer(b"".join(chunks), "<i2")


def f32(chunks):
    return np.frombuffer(b"".join(chunks), "<f4")


# --- the class --------------------------------------------------------------


def test_class_shape():
    assert F.__module__ == "vorlume._vorlume"
    assert F.__doc__ in (None, "")
    with pytest.raises(TypeError):
        F()
    assert F.open.__text_signature__ == (
        "(path, sample_rate=16000, format=..., vad=False, vad_threshold=0.5, vad_mode=..., vad_holdoff=300, "
        "model_path=None, numpy=False, ort_library_path=None, denoise=None, denoise_model_path=None, highpass=None, "
        "agc=None, limiter=None, dc_removal=False)"
    )
    assert F.open.__doc__ == "Open a WAV path as an offline source."
    assert F.buffer.__text_signature__.startswith("(samples, input_rate, sample_rate=16000, format=...,")
    assert F.buffer.__doc__ == (
        "Wrap in-memory samples as an offline source. `samples` is a list of\nfloats or raw f32 little-endian "
        "bytes; `input_rate` is their native\nrate (raw samples carry no header)."
    )
    for name in ("read", "analyze", "close"):
        assert getattr(F, name).__text_signature__ == "($self)"
    assert F.read.__doc__ == (
        "Read the next conditioned chunk, advancing the per-chunk VAD score on\nthe pre-conditioning feed. Returns "
        "`None` once the source is fully\ndelivered (after the end-of-stream tail) or already consumed."
    )
    assert F.analyze.__doc__ == (
        "Consume the source with the core's whole-recording analysis. Returns\nthe per-window scores as "
        "`(start, end, probability, is_speech)` tuples\nand the merged segments as `(start, end)` tuples; the "
        "wrapper shapes\nthem into the public report types."
    )
    assert F.close.__doc__ == "Release the source. Idempotent; a closed File reads as ended."
    assert F.vad_probability.__doc__ == (
        "Most recent per-chunk VAD score (0.0 to 1.0), computed on the\npre-conditioning feed. 0.0 before the first "
        "chunk or with VAD off."
    )
    assert F.sample_rate.__doc__ == "The target output rate every delivered chunk carries."


def test_fresh_object_state():
    b = F.buffer([0.0] * 10, 48000, sample_rate=8000)
    assert (b.sample_rate, b.vad_probability) == (8000, 0.0)
    with pytest.raises(AttributeError):
        b.sample_rate = 16000


# --- construction refusals --------------------------------------------------

SILERO_ARGS = {"vad": True, "model_path": "missing.onnx"}


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"format": "Int16"}, exc.InvalidFormat, "^format must be 'int16' or 'float32'$"),
        ({"format": "float64", "highpass": 90}, exc.InvalidFormat, None),  # format before the options
        ({"denoise": "FastEnhancer-T"}, ValueError, "^denoise must be 'fastenhancer-t', got 'FastEnhancer-T'$"),
        ({"denoise": "fastenhancer-t"}, ValueError, "^denoise_model_path is required when denoise is set$"),
        ({"denoise": "x", "highpass": 90}, ValueError, "^denoise must be"),  # denoise before high-pass
        ({"highpass": 90}, ValueError, "^highpass must be one of: 80, 100; got 90$"),
        ({"highpass": True}, ValueError, "^highpass must be one of: 80, 100; got 1$"),
        ({"highpass": -(2**63)}, ValueError, "^highpass must be one of: 80, 100; got -9223372036854775808$"),
        ({"vad": True}, ValueError, "^model_path is required when vad=True and vad_mode='silero'$"),
        ({"vad": True, "highpass": 7}, ValueError, "^highpass"),  # high-pass before voice activity
        ({"vad": True, "vad_mode": "Energy"}, ValueError, "^vad_mode must be 'silero' or 'energy', got 'Energy'$"),
        # The whole given text is quoted, not the part before a NUL.
        ({"vad": True, "vad_mode": "energy\0x"}, ValueError, "^vad_mode must be 'silero' or 'energy', got 'energy\0x'$"),
        ({"denoise": "fastenhancer-t\0x"}, ValueError, "^denoise must be 'fastenhancer-t', got 'fastenhancer-t\0x'$"),
        ({**SILERO_ARGS, "vad_threshold": 2.0}, exc.VadThresholdOutOfRange, "^VAD threshold must be between"),
        ({**SILERO_ARGS, "vad_threshold": float("nan")}, exc.VadThresholdOutOfRange, None),
        ({"agc": -50}, exc.AgcTargetOutOfRange, None),
        ({"limiter": 0.5}, exc.LimiterCeilingOutOfRange, None),
        ({"limiter": float("nan")}, exc.LimiterCeilingOutOfRange, None),
        ({"sample_rate": 999}, exc.SampleRateOutOfRange, None),
        ({"sample_rate": 384001}, exc.SampleRateOutOfRange, None),
    ],
)
@pytest.mark.parametrize("maker", ["open", "buffer"])
def test_option_refusals(maker, kwargs, error, text):
    with pytest.raises(error, match=text):
        if maker == "open":
            F.open(SPEECH_16K, **kwargs)
        else:
            F.buffer([0.0] * 100, 16000, **kwargs)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"vad_threshold": 2.0},  # no Silero configuration: not tested
        {"vad": True, "vad_mode": "energy", "vad_threshold": -1.0},
        {"vad_mode": "whatever"},  # ignored without vad
        {"denoise_model_path": "ignored.onnx"},
        {"highpass": None, "agc": None, "limiter": None},
        {"vad": np.True_, "vad_mode": "energy", "numpy": np.False_, "dc_removal": np.bool_(True)},
    ],
)
def test_accepted_option_sets(kwargs):
    assert F.buffer([0.0] * 100, 16000, **kwargs).read() is not None


@pytest.mark.parametrize(
    "maker, kwargs, error, name",
    [
        ("open", {"path": 3}, TypeError, "path"),
        ("buffer", {"input_rate": 1.5}, TypeError, "input_rate"),
        ("buffer", {"input_rate": -1}, OverflowError, "input_rate"),
        ("buffer", {"input_rate": None}, TypeError, "input_rate"),
        ("buffer", {"sample_rate": None}, TypeError, "sample_rate"),
        ("buffer", {"sample_rate": 2**32}, OverflowError, "sample_rate"),
        ("buffer", {"format": b"int16"}, TypeError, "format"),
        ("buffer", {"vad": 1}, TypeError, "vad"),
        ("buffer", {"vad": None}, TypeError, "vad"),
        ("buffer", {"vad_threshold": "0.5"}, TypeError, "vad_threshold"),
        ("buffer", {"vad_mode": None}, TypeError, "vad_mode"),
        ("buffer", {"vad_holdoff": -1}, OverflowError, "vad_holdoff"),
        ("buffer", {"numpy": 0}, TypeError, "numpy"),
        ("buffer", {"ort_library_path": 5}, TypeError, "ort_library_path"),
        ("buffer", {"denoise": 1}, TypeError, "denoise"),
        ("buffer", {"highpass": 80.0}, TypeError, "highpass"),
        ("buffer", {"highpass": 2**63}, OverflowError, "highpass"),
        ("buffer", {"agc": 200}, OverflowError, "agc"),
        ("buffer", {"limiter": "x"}, TypeError, "limiter"),
        ("buffer", {"dc_removal": None}, TypeError, "dc_removal"),
        # The first failing conversion wins, whatever fails later.
        ("buffer", {"sample_rate": -1, "agc": 200, "format": "bad"}, OverflowError, "sample_rate"),
        ("buffer", {"vad": 1, "samples": "not samples"}, TypeError, "vad"),
    ],
)
def test_conversion_failures_name_the_parameter(maker, kwargs, error, name):
    call = {"path": SPEECH_16K} if maker == "open" else {"samples": [0.0], "input_rate": 16000}
    call.update(kwargs)
    with pytest.raises(error) as info:
        getattr(F, maker)(**call)
    notes = getattr(info.value, "__notes__", [])
    assert f"while processing '{name}'" in notes
    assert len(notes) == 1
    if name == "agc":
        assert str(info.value) == "out of range integral type conversion attempted"


class BytesPath:
    """An os.PathLike whose path form is bytes."""

    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("as_path", [os.fsencode, BytesPath])
def test_option_paths_may_be_bytes(silero_model, ort_library, as_path):
    b = F.open(SPEECH_16K, vad=True, model_path=as_path(silero_model), ort_library_path=as_path(ort_library),
               denoise="fastenhancer-t", denoise_model_path=as_path(FASTENHANCER))
    assert b.read() is not None
    frames, _ = b.analyze()
    assert frames


@pytest.mark.parametrize("as_path", [str, os.fsencode, pathlib.Path])
def test_nul_in_the_wav_path_fails_the_read(as_path):
    with pytest.raises(exc.FileReadFailed) as info:
        F.open(as_path("a\0b.wav"))
    assert info.value.args == ("Failed to read audio file a\0b.wav: file name contained an unexpected NUL byte",)


@pytest.mark.parametrize("as_path", [str, os.fsencode])
def test_nul_in_a_model_path_fails_as_a_missing_model(ort_library, as_path):
    missing = "/m\0.onnx"
    b = F.buffer([0.1] * 4800, 16000, vad=True, model_path=as_path(missing), ort_library_path=ort_library)
    with pytest.raises(exc.VadModelLoadFailed) as info:
        b.analyze()
    assert info.value.args[1] == missing and f"File at `{missing}` does not exist" in str(info.value)
    with pytest.raises(exc.ModelLoadFailed) as info:
        F.buffer([0.1] * 4800, 16000, denoise="fastenhancer-t", denoise_model_path=as_path(missing),
                 ort_library_path=ort_library)
    assert info.value.args[1] == missing and f"File at `{missing}` does not exist" in str(info.value)


def test_nul_in_the_runtime_path_is_no_regular_file(run_python, silero_model):
    # A fresh process: the first runtime loaded stays for the process's life,
    # and a refused path loads none.
    run_python(f"""
        import vorlume._vorlume as m, vorlume.exceptions as exc
        makers = [
            lambda lib: m.FileBridge.buffer([0.1] * 4800, 16000, denoise="fastenhancer-t",
                                            denoise_model_path={str(FASTENHANCER)!r}, ort_library_path=lib),
            lambda lib: m.MicrophoneBridge(16000, 1, 512, "int16", vad=True, model_path={str(silero_model)!r},
                                           ort_library_path=lib),
        ]
        # The microphone takes str paths only.
        for make, libs in zip(makers, [("/lib\\0.so", b"/lib\\0.so"), ("/lib\\0.so",)]):
            for lib in libs:
                try:
                    make(lib)
                except exc.OrtPathInvalid as e:
                    assert e.args[1:] == ("/lib\\0.so", "path does not exist or is not a regular file"), e.args
                else:
                    raise AssertionError("no OrtPathInvalid")
    """)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        ((SPEECH_16K,), {"nope": 1}),
        ((SPEECH_16K, 16000), {"sample_rate": 8000}),
        ((SPEECH_16K,) + (None,) * 16, {}),
    ],
)
def test_open_argument_matching(args, kwargs):
    with pytest.raises(TypeError):
        F.open(*args, **kwargs)


@pytest.mark.parametrize(
    "samples",
    ["0.5", ["0.5"], [0.5, "x"], [0.5, None], {0: 0.5}, None, 3, 0.5, object(), (x for x in [0.5]), [[0.5]]],
)
def test_samples_refusals(samples):
    with pytest.raises(TypeError, match=SAMPLES_REFUSED) as info:
        F.buffer(samples, 16000)
    assert not getattr(info.value, "__notes__", [])


def test_buffer_check_order():
    # format, then samples, then the options, then the input rate.
    with pytest.raises(exc.InvalidFormat):
        F.buffer("x", 999, format="x", highpass=90)
    with pytest.raises(TypeError, match=SAMPLES_REFUSED):
        F.buffer("x", 999, highpass=90)
    with pytest.raises(ValueError, match="^highpass"):
        F.buffer([0.0], 999, highpass=90)
    with pytest.raises(exc.SampleRateOutOfRange):
        F.buffer([0.0], 999, sample_rate=999)
    with pytest.raises(exc.SampleRateOutOfRange):
        F.buffer([0.0], 384001)
    assert F.buffer([0.0], 1000).read() is not None
    assert F.buffer([0.0], 384000).read() is not None


def test_open_check_order(tmp_path):
    missing = tmp_path / "missing.wav"
    with pytest.raises(exc.FileReadFailed) as info:
        F.open(missing)
    assert len(info.value.args) == 1
    with pytest.raises(ValueError, match="^denoise must be 'fastenhancer-t', got 'rnnoise'$"):
        F.open(missing, denoise="rnnoise")
    with pytest.raises(exc.InvalidFormat):
        F.open(missing, denoise="rnnoise", format="pcm")


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda p: p.write_bytes(b"not a wav file at all, really"), exc.WavInvalid),
        (lambda p: write_wav_raw(p, 16000, 1, 1, 8, bytes(100)), exc.WavInvalid),  # 8-bit PCM
        (lambda p: write_wav_raw(p, 16000, 0, 1, 16, bytes(100)), exc.WavInvalid),
        (lambda p: write_pcm16(p, 500, 1, [0] * 100), exc.SampleRateOutOfRange),
    ],
)
def test_bad_wav_files(tmp_path, make, error):
    path = tmp_path / "bad.wav"
    make(path)
    with pytest.raises(error):
        F.open(path)


# --- reading ----------------------------------------------------------------


def test_zero_list_reads_as_two_chunks_then_none():
    b = F.buffer([0.0] * 3200, 16000)
    assert b.read() == bytes(3200)
    assert b.read() == bytes(3200)
    assert b.read() is None
    assert b.read() is None


def test_float_bytes_round_trip():
    one = struct.pack("<f", 1.0)
    b = F.buffer(one, 16000, format="float32")
    assert b.read() == one
    assert b.read() is None
    # Trailing bytes short of a sample are ignored.
    b = F.buffer(struct.pack("<ff", 0.25, -2.5) + b"\x01\x02\x03", 16000, format="float32")
    assert f32([b.read()]).tolist() == [0.25, -2.5]
    assert b.read() is None
    assert F.buffer(b"\x00\x00\x80", 16000).read() is None


def test_empty_input_reads_none():
    assert F.buffer([], 16000).read() is None
    assert F.buffer(b"", 16000).read() is None


@pytest.mark.parametrize(
    "samples",
    [
        [0.5, -0.5, 1.0, -1.0, 2.0, 0.3, True],
        (0.5, -0.5, 1.0, -1.0, 2.0, 0.3, 1),
        array.array("f", [0.5, -0.5, 1.0, -1.0, 2.0, 0.3, 1.0]),
        np.array([0.5, -0.5, 1.0, -1.0, 2.0, 0.3, 1.0]),
    ],
)
def test_sequence_kinds_and_int16_conversion(samples):
    assert pcm16([F.buffer(samples, 16000).read()]).tolist() == [16384, -16384, 32767, -32768, 32767, 9830, 32767]


def test_bytearray_is_a_sequence_of_numbers():
    # Only bytes are taken as raw float32; a bytearray's items are integers.
    out = f32([F.buffer(bytearray([0, 1, 2]), 16000, format="float32").read()])
    assert out.tolist() == [0.0, 1.0, 2.0]


def test_float32_samples_are_rounded_not_clamped():
    out = f32([F.buffer([0.1, 1.5, -3.0], 16000, format="float32").read()])
    assert out.tolist() == [np.float32(0.1), 1.5, -3.0]


@pytest.mark.parametrize("fmt, dtype", [("int16", np.int16), ("float32", np.float32)])
def test_numpy_chunks(fmt, dtype):
    values = (np.arange(4000, dtype=np.float32) - 2000) / 4000
    b = F.buffer(values.tobytes(), 16000, format=fmt, numpy=True)
    chunks = []
    while (chunk := b.read()) is not None:
        assert isinstance(chunk, np.ndarray) and chunk.dtype == dtype and chunk.ndim == 1
        chunks.append(chunk)
    assert [len(c) for c in chunks] == [1600, 1600, 800]
    joined = np.concatenate(chunks)
    expected = values if fmt == "float32" else (values * 32768).astype(np.int16)
    assert np.array_equal(joined, expected)


def test_speech_file_reads_back_unchanged():
    rate, expected = wav_frames(SPEECH_16K)
    b = F.open(str(SPEECH_16K))
    assert b.sample_rate == rate
    chunks = read_all(b)
    assert all(len(c) == 3200 for c in chunks[:-1]) and 0 < len(chunks[-1]) <= 3200
    assert np.array_equal(pcm16(chunks), expected)
    assert b.read() is None


@pytest.mark.parametrize("path_kind", [str, bytes, pathlib.Path])
def test_open_path_kinds(path_kind):
    path = path_kind(str(SPEECH_8K)) if path_kind is not bytes else str(SPEECH_8K).encode()
    b = F.open(path, sample_rate=8000)
    assert np.array_equal(pcm16(read_all(b)), wav_frames(SPEECH_8K)[1])


def test_stereo_wav_is_downmixed(tmp_path):
    frames = np.array([[16384, 8192]] * 2000, np.int16)  # 0.5 and 0.25
    path = write_pcm16(tmp_path / "stereo.wav", 16000, 2, frames.ravel())
    out = f32(read_all(F.open(path, format="float32")))
    assert len(out) == 2000
    assert np.all(out == np.float32(0.375))


def test_float_wav(tmp_path):
    values = np.array([0.25, -0.75, 1.25, 0.0] * 100, "<f4")
    path = write_wav_raw(tmp_path / "f.wav", 22050, 1, 3, 32, values.tobytes())
    out = f32(read_all(F.open(path, sample_rate=22050, format="float32")))
    assert np.array_equal(out, values)


@pytest.mark.parametrize("input_rate, output_rate", [(48000, 8000), (16000, 48000), (44100, 16000)])
def test_resampled_output(input_rate, output_rate):
    t = np.arange(input_rate) / input_rate
    tone = (0.5 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)
    b = F.buffer(tone.tobytes(), input_rate, sample_rate=output_rate, format="float32")
    assert b.sample_rate == output_rate
    chunks = read_all(b)
    assert all(len(c) == 6400 for c in chunks[:-1])
    out = f32(chunks)
    # One second in, one second out, plus at most the filter's flushed tail.
    assert output_rate <= len(out) <= output_rate * 1.05
    middle = out[output_rate // 4 : 3 * output_rate // 4]
    assert abs(np.sqrt(np.mean(middle.astype(np.float64) ** 2)) - 0.5 / np.sqrt(2)) < 0.01


@pytest.mark.parametrize("options", [{"dc_removal": True}, {"highpass": 80}, {"highpass": 100}])
def test_conditioning_removes_a_constant_offset(options):
    out = f32(read_all(F.buffer([0.5] * 32000, 16000, format="float32", **options)))
    assert len(out) == 32000
    assert abs(out[0]) > 0.1  # the filters start from rest
    assert np.max(np.abs(out[-1600:])) < 0.01


def test_denoise_runs_the_model(ort_library):
    b = F.buffer([0.1] * 16000, 16000, format="float32", denoise="fastenhancer-t",
                 denoise_model_path=FASTENHANCER, ort_library_path=ort_library)
    out = f32(read_all(b))
    assert len(out) >= 16000
    # The stand-in model adds 111 per frame to what it passes on.
    assert out.max() > 100


def test_fill_failure_is_raised_once_then_the_source_ends(ort_library):
    b = F.buffer([0.1] * 16000, 16000, denoise="fastenhancer-t",
                 denoise_model_path=FIXTURES / "fastenhancer" / "fe_wav512.onnx", ort_library_path=ort_library)
    with pytest.raises(exc.OnnxBackendFailed, match="`wav_out` has 512 elements, expected 256"):
        b.read()
    assert b.read() is None
    assert b.read() is None
    with pytest.raises(exc.FileConsumed):
        b.analyze()  # the failed read's successor released the source


def test_concurrent_reads_deliver_each_chunk_once():
    values = np.arange(64000, dtype=np.float32)
    b = F.buffer(values.tobytes(), 16000, format="float32", numpy=True)
    got = []

    def reader():
        while (chunk := b.read()) is not None:
            got.append(chunk)

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(got) == 40
    assert np.array_equal(np.sort(np.concatenate(got)), values)


@pytest.mark.parametrize("call", ["close", "analyze"])
def test_close_waits_for_the_current_read_only(run_python, call):
    # A reader looping as fast as it can must not keep taking the source
    # lock ahead of a close (or analyze) that is already waiting for it.
    run_python(f"""
        import os, threading
        import vorlume._vorlume as m, vorlume.exceptions as exc

        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
        for run in range(50):
            # About 1000 chunks, each resampled: the reader outlasts the
            # interpreter's switch interval, so the caller gets in while it reads.
            b = m.FileBridge.buffer(bytes(4 * 4410000), 44100, format="float32")
            count = 0
            reading = threading.Event()

            def reader():
                global count
                try:
                    while b.read() is not None:
                        count += 1
                        if count == 20:
                            reading.set()
                except exc.FileConsumed:
                    pass

            t = threading.Thread(target=reader)
            t.start()
            reading.wait()
            before = count
            try:
                b.{call}()
            except exc.VadNotConfigured:
                pass
            after = count
            t.join()
            assert after - before <= 1, (run, after - before)
    """)


# --- per-chunk scores -------------------------------------------------------


def test_energy_scores_each_chunk():
    samples = [0.5] * 1600 + [0.0] * 1600 + [-0.25] * 800 + [0.25] * 800
    b = F.buffer(samples, 16000, vad=True, vad_mode="energy")
    scores = []
    while b.read() is not None:
        scores.append(b.vad_probability)
    assert scores == [0.5, 0.0, 0.25]
    assert b.vad_probability == 0.25  # the end of input leaves it as it was


def test_energy_score_is_not_capped():
    b = F.buffer([2.0] * 100, 16000, vad=True, vad_mode="energy", format="float32")
    b.read()
    assert b.vad_probability == 2.0


def test_energy_scores_the_signal_before_conditioning():
    b = F.buffer([0.5] * 16000, 16000, vad=True, vad_mode="energy", dc_removal=True, numpy=True,
                 format="float32")
    chunks = read_all(b)
    assert np.max(np.abs(chunks[-1])) < 0.01  # the delivered signal has lost its offset
    assert b.vad_probability == 0.5


def test_no_score_without_vad():
    b = F.buffer([0.5] * 4000, 16000, vad_mode="energy")
    read_all(b)
    assert b.vad_probability == 0.0


@pytest.mark.parametrize(
    "path, options",
    [
        (SPEECH_16K, {}),
        (SPEECH_8K, {"sample_rate": 8000}),
        (SPEECH_16K, {"sample_rate": 48000}),  # fed to the model at 16000
        (SPEECH_16K, {"dc_removal": True, "highpass": 80}),
    ],
)
def test_silero_scores_each_chunk(silero_model, ort_library, path, options):
    b = F.open(path, vad=True, model_path=silero_model, ort_library_path=ort_library, **options)
    rate = b.sample_rate
    scores = []
    while (chunk := b.read()) is not None:
        scores.append(b.vad_probability)
        assert len(chunk) == 3200 or b.read() is None
    chunk_seconds = 1600 / rate
    leading_silence = int(1.0 / chunk_seconds) - 1  # chunks wholly inside the first second
    assert max(scores[:leading_silence]) < 0.2
    speech = scores[int(1.6 / chunk_seconds) : int(5.0 / chunk_seconds)]
    assert sum(p > 0.5 for p in speech) > 0.8 * len(speech)
    assert all(0.0 <= p <= 1.0 for p in scores)


def test_silero_model_failure_is_raised_at_read(ort_library, tmp_path):
    missing = tmp_path / "missing.onnx"
    b = F.buffer([0.1] * 4800, 16000, vad=True, model_path=missing, ort_library_path=ort_library)
    with pytest.raises(exc.VadModelLoadFailed) as info:
        b.read()
    assert len(info.value.args) == 2 and info.value.args[1] == str(missing)
    # The failing chunk is gone, the source goes on.
    with pytest.raises(exc.VadModelLoadFailed):
        b.read()
    with pytest.raises(exc.VadModelLoadFailed):
        b.read()
    assert b.read() is None
    assert b.vad_probability == 0.0


# --- whole-recording analysis -----------------------------------------------


@pytest.mark.parametrize("path, rate", [(SPEECH_16K, 16000), (SPEECH_8K, 8000)])
def test_analyze_speech(silero_model, ort_library, path, rate):
    b = F.open(path, sample_rate=rate, vad=True, model_path=silero_model, ort_library_path=ort_library)
    frames, segments = b.analyze()
    window = 512 if rate == 16000 else 256
    assert len(frames) == len(wav_frames(path)[1]) // window
    step = window / rate
    for j, (start, end, probability, is_speech) in enumerate(frames):
        assert type(start) is float and type(probability) is float and type(is_speech) is bool
        assert start == pytest.approx(j * step) and end == pytest.approx((j + 1) * step)
        assert is_speech == (probability >= 0.5)
    start, end = speech_spans()[rate]
    assert len(segments) == 1
    (seg_start, seg_end), = segments
    assert abs(seg_start - start / rate) < 0.15 and abs(seg_end - end / rate) < 0.15
    assert all(type(v) is float for v in segments[0])
    with pytest.raises(exc.FileConsumed, match=CONSUMED):
        b.read()
    with pytest.raises(exc.FileConsumed, match=CONSUMED):
        b.analyze()
    assert b.close() is None


def test_analyze_holdoff_merges_segments(silero_model, ort_library):
    def segments(holdoff, threshold=0.5):
        b = F.open(SPEECH_16K, vad=True, model_path=silero_model, ort_library_path=ort_library,
                   vad_holdoff=holdoff, vad_threshold=threshold)
        return b.analyze()

    frames, tight = segments(0)
    _, loose = segments(300)
    assert len(tight) > len(loose) == 1
    assert tight[0][0] == loose[0][0] and tight[-1][1] == loose[0][1]
    # With no hold-off every segment is a run of speech frames.
    speech = {(s, e) for s, e, _, is_speech in frames if is_speech}
    for s, e in tight:
        inside = [f for f in frames if s <= f[0] and f[1] <= e]
        assert all((f[0], f[1]) in speech for f in inside)
    strict, _ = segments(300, threshold=0.99)
    assert [f[3] for f in strict] == [f[2] >= np.float32(0.99) for f in strict]


def test_analyze_after_reads_covers_the_rest(silero_model, ort_library):
    b = F.open(SPEECH_16K, vad=True, model_path=silero_model, ort_library_path=ort_library)
    for _ in range(5):
        b.read()
    frames, segments = b.analyze()
    assert len(frames) == (len(wav_frames(SPEECH_16K)[1]) - 5 * 1600) // 512
    assert frames[0][0] == 0.0  # times count from the start of the analysis
    assert segments[0][0] == pytest.approx(1.0 - 0.5, abs=0.15)


def test_analyze_silence_has_no_segments(silero_model, ort_library):
    b = F.buffer([0.0] * 16000, 16000, vad=True, model_path=silero_model, ort_library_path=ort_library)
    frames, segments = b.analyze()
    assert len(frames) == 31 and not any(f[3] for f in frames) and segments == []


def test_analyze_without_silero_consumes_the_object():
    b = F.buffer([0.0] * 16000, 16000, vad=True, vad_mode="energy")
    with pytest.raises(exc.VadNotConfigured):
        b.analyze()
    with pytest.raises(exc.FileConsumed, match=CONSUMED):
        b.read()
    with pytest.raises(exc.FileConsumed, match=CONSUMED):
        b.analyze()


@pytest.mark.parametrize("end_first", ["close", "read_to_end"])
def test_analyze_without_a_source(end_first):
    b = F.buffer([0.0] * 100, 16000)
    if end_first == "close":
        b.close()
    else:
        read_all(b)
    with pytest.raises(exc.FileConsumed, match=CONSUMED):
        b.analyze()
    # Nothing was consumed: reading still just reports the end.
    assert b.read() is None


def test_analyze_releases_the_interpreter_lock(silero_model, ort_library):
    """With a huge switch interval the main thread only runs again when the
    worker gives the lock up; it must find the analysis still running."""
    b = F.open(SPEECH_16K, vad=True, model_path=silero_model, ort_library_path=ort_library)
    started = threading.Event()
    state = {"done": False, "result": None}

    def work():
        started.set()
        state["result"] = b.analyze()
        state["done"] = True

    saved = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        started.wait()
        ran_during_analysis = not state["done"]
        worker.join()
    finally:
        sys.setswitchinterval(saved)
    assert ran_during_analysis
    assert len(state["result"][1]) == 1


# --- close ------------------------------------------------------------------


def test_close_is_idempotent():
    b = F.buffer([0.5] * 4000, 16000, vad=True, vad_mode="energy")
    assert b.read() is not None
    assert b.close() is None
    assert b.close() is None
    assert b.read() is None
    assert b.vad_probability == 0.5  # kept
    assert b.sample_rate == 16000


class _Claims:
    """A sequence whose length is a lie: the items decide."""

    def __init__(self, length, items):
        self.length, self.items = length, items

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("length", [0, 2, 2**62])
def test_sequence_length_is_only_a_hint(length):
    b = F.buffer(_Claims(length, [0.25, 0.5, 0.75]), 16000, format="float32")
    assert f32([b.read()]).tolist() == [0.25, 0.5, 0.75]


# --- inputs that are not WAV files --------------------------------------------

_NOT_WAV = "^invalid WAV file: not a RIFF/WAVE file$"


def _sparse(tmp, size):
    path = pathlib.Path(tmp) / "sparse.bin"
    with open(path, "wb") as f:
        f.truncate(size)
    return str(path)


@pytest.mark.parametrize(
    "make, error, text",
    [
        (lambda tmp: "/dev/zero", "WavInvalid", _NOT_WAV),
        (lambda tmp: "/dev/urandom", "WavInvalid", _NOT_WAV),
        (lambda tmp: str(tmp), "FileReadFailed", r": Is a directory \(os error 21\)$"),
        (lambda tmp: _sparse(tmp, 4 << 30), "WavInvalid", _NOT_WAV),
        # A header that claims more data than a RIFF file can hold, in a file
        # that goes on past that size.
        (lambda tmp: _riff_then_sparse(tmp, (4 << 30) + 4096), "WavInvalid", "past the largest size a RIFF file"),
        # A valid file whose samples do not fit in memory.
        (lambda tmp: _float_wav_sparse(tmp, 3 << 30), "FileReadFailed", r": Cannot allocate memory \(os error 12\)$"),
    ],
    ids=["dev-zero", "dev-urandom", "directory", "sparse-4GiB", "riff-past-4GiB", "out-of-memory"],
)
def test_non_wav_inputs_fail_at_once_without_growing(tmp_path, make, error, text):
    # Under an address-space limit far below the inputs' sizes: reading them
    # whole would fail to allocate (or grow for ever) instead. The bytes the
    # process reads meanwhile show that the refusal comes before the data.
    path = make(tmp_path)
    script = f"""
import re
import vorlume._vorlume as m
import vorlume.exceptions as exc
def bytes_read():
    with open("/proc/self/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))
start = bytes_read()
try:
    m.FileBridge.open({path!r})
except exc.{error} as e:
    assert re.search({text!r}, str(e)), str(e)
else:
    raise AssertionError("opened")
print(bytes_read() - start)
"""
    limit = 768 << 20
    proc = subprocess.run(["prlimit", f"--as={limit}", sys.executable, "-c", script],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert int(proc.stdout) < 16 << 20  # far below the inputs, which are gigabytes or endless


def _riff_then_sparse(tmp, size):
    path = pathlib.Path(tmp) / "huge.wav"
    with open(path, "wb") as f:
        fmt = struct.pack("<HHIIHH", 1, 1, 16000, 32000, 2, 16)
        f.write(b"RIFF" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt)
        # A skipped chunk as large as the size field allows, then the data.
        f.write(b"junk" + struct.pack("<I", 0xFFFFFFFF))
        f.truncate(size)
    return str(path)


def _float_wav_sparse(tmp, data_size):
    path = pathlib.Path(tmp) / "large.wav"
    with open(path, "wb") as f:
        fmt = struct.pack("<HHIIHH", 3, 1, 48000, 192000, 4, 32)
        f.write(b"RIFF" + struct.pack("<I", 36 + data_size) + b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt)
        f.write(b"data" + struct.pack("<I", data_size))
        f.truncate(44 + data_size)
    return str(path)


def test_fifo_with_a_writer_reads_the_data(tmp_path):
    path = tmp_path / "pipe.wav"
    os.mkfifo(path)
    values = np.arange(-3000, 3000, dtype="<i2")
    image = tmp_path / "image.wav"
    write_pcm16(image, 16000, 1, values)
    writer = threading.Thread(target=lambda: path.write_bytes(image.read_bytes()))
    writer.start()
    try:
        f = F.open(path, numpy=True)
    finally:
        writer.join()
    assert np.array_equal(np.concatenate(read_all(f)), values)
