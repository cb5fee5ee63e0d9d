"""FileBridge calls that meet a fault on the way and must leave the file as
it was: a signal handler that runs during a pipe's open, and a chunk whose
object cannot be made."""

import numpy as np
import pytest

import vorlume._vorlume as m
from conftest import WAITING_IN_OPEN

# The main thread waits in a pipe's open; a signal whose handler does not
# raise (but leaves errno changed by a failing system call) interrupts it;
# only then does a writer come, and the open must go on to succeed.
HANDLER_DURING_FIFO_OPEN = WAITING_IN_OPEN + """
import os, signal, struct, threading, time
import numpy as np
import vorlume._vorlume as m

fifo = os.path.join(tmp, "pipe.wav")
os.mkfifo(fifo)
values = np.arange(-2000, 2000)
data = values.astype("<i2").tobytes()
fmt = struct.pack("<HHIIHH", 1, 1, 16000, 32000, 2, 16)
body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(data)) + data
image = b"RIFF" + struct.pack("<I", len(body)) + body

handled = threading.Event()

def handler(signum, frame):
    try:
        os.stat(os.path.join(tmp, "missing"))  # a failing system call: errno changes
    except FileNotFoundError:
        pass
    handled.set()

signal.signal(signal.SIGUSR1, handler)
main = threading.get_ident()

def interrupt_then_write():
    while not waiting_in_open(os.getpid()):
        time.sleep(0.001)
    signal.pthread_kill(main, signal.SIGUSR1)
    handled.wait()
    with open(fifo, "wb") as w:
        w.write(image)

writer = threading.Thread(target=interrupt_then_write, daemon=True)  # no wait at exit if the open fails
writer.start()
f = m.FileBridge.open(fifo, numpy=True)
writer.join()
chunks = []
while (c := f.read()) is not None:
    chunks.append(c)
assert np.array_equal(np.concatenate(chunks), values)
print("read", len(values))
"""


def test_a_handler_that_does_not_raise_lets_a_pipe_open_go_on(run_python):
    proc = run_python(HANDLER_DURING_FIFO_OPEN, timeout=60)
    assert proc.stdout == "read 4000\n"


@pytest.mark.parametrize("samples", [1000, 2000])  # the last chunk alone, or after a full one
def test_a_chunk_whose_object_cannot_be_made_is_read_again(testext, samples):
    values = np.linspace(-0.5, 0.5, samples, dtype=np.float32).tobytes()
    whole = m.FileBridge.buffer(values, 16000, numpy=True)
    expected = []
    while (chunk := whole.read()) is not None:
        expected.append(chunk)
    f = m.FileBridge.buffer(values, 16000, numpy=True)
    for chunk in expected[:-1]:
        assert np.array_equal(f.read(), chunk)
    testext.fail_array_data(True)
    try:
        with pytest.raises(MemoryError):
            f.read()
    finally:
        testext.fail_array_data(False)
    assert np.array_equal(f.read(), expected[-1])
    assert f.read() is None
