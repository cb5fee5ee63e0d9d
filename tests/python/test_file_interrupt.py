"""Ctrl-C ends FileBridge calls that wait or run long without the interpreter
lock. Each case runs in a child process pinned to two CPUs, so a late
KeyboardInterrupt cannot reach the test runner."""

import pytest

from conftest import INTERRUPTED

PRELUDE = """
import os, signal, struct, threading, time
import numpy as np
import vorlume._vorlume as m
import vorlume.exceptions as exc

os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
F = m.FileBridge

def wav(path, values, rate=16000):
    data = np.asarray(values, "<i2").tobytes()
    fmt = struct.pack("<HHIIHH", 1, 1, rate, 2 * rate, 2, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)
""" + INTERRUPTED

CASES = {
    # Opening a pipe waits for a writer that never comes.
    "open-fifo": """
        fifo = os.path.join(tmp, "pipe.wav")
        os.mkfifo(fifo)
        interrupted(lambda: F.open(fifo), within=5)
        # The same pipe opens once it has a writer.
        values = np.arange(-2000, 2000)
        wav(os.path.join(tmp, "image.wav"), values)
        image = open(os.path.join(tmp, "image.wav"), "rb").read()
        writer = threading.Thread(target=lambda: open(fifo, "wb").write(image))
        writer.start()
        f = F.open(fifo, numpy=True)
        writer.join()
        chunks = []
        while (c := f.read()) is not None:
            chunks.append(c)
        assert np.array_equal(np.concatenate(chunks), values)
    """,
    # Twenty minutes of audio take at least four seconds to analyse, more
    # on a loaded machine.
    "analyze": """
        noise = np.random.default_rng(1).uniform(-0.5, 0.5, 16000 * 1200).astype(np.float32)
        options = dict(vad=True, model_path=MODEL, ort_library_path=ORT)
        f = F.buffer(noise.tobytes(), 16000, **options)
        interrupted(f.analyze, within=2)
        # An interrupted analysis has used the source up, like a failed one.
        try:
            f.read()
        except exc.FileConsumed:
            pass
        else:
            raise AssertionError("read after an interrupted analysis")
        assert f.close() is None
        frames, _ = F.buffer(noise[:16000].tobytes(), 16000, **options).analyze()
        assert len(frames) == 31
    """,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_interrupt_ends_the_call(run_python, silero_model, ort_library, case):
    paths = f"MODEL = {str(silero_model)!r}\nORT = {str(ort_library)!r}\n"
    run_python(PRELUDE + paths + CASES[case].replace("\n        ", "\n"), timeout=60, sigint_ignored=True)
