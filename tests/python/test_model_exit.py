import os
import subprocess
import sys

import pytest

from conftest import TESTEXT_DIR, WAITING_IN_OPEN

# A daemon thread analyses a long recording while the main thread exits: the
# runtime's own static destructors must never run under a model run.
EXIT_DURING_ANALYSIS = """
import sys, threading, time
import numpy as np
import vorlume._vorlume as m

noise = (np.random.default_rng(int(sys.argv[3])).standard_normal(16000 * 30) * 0.1).astype(np.float32)
b = m.FileBridge.buffer(noise.tobytes(), 16000, vad=True, model_path=sys.argv[1], ort_library_path=sys.argv[2])
started = threading.Event()

def work():
    started.set()
    b.analyze()

threading.Thread(target=work, daemon=True).start()
started.wait()
time.sleep(0.005 * (int(sys.argv[3]) % 40))  # from session creation to late windows
sys.exit(0)
"""


def test_exit_while_a_model_runs_is_clean(silero_model, ort_library, tmp_path):
    """Each child must exit with status 0 and print nothing; before the exit
    gate, several of 50 crashed or printed runtime errors."""
    env = dict(os.environ, PYTHONPATH=str(TESTEXT_DIR))
    failures = []
    for run in range(50):
        proc = subprocess.run(
            ["taskset", "-c", "0,1", sys.executable, "-c", EXIT_DURING_ANALYSIS,
             str(silero_model), str(ort_library), str(run)],
            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60,
        )
        if proc.returncode != 0 or proc.stderr:
            failures.append((run, proc.returncode, proc.stderr[-500:]))
    assert not failures, f"{len(failures)} of 50: {failures}"


# A thread opens a session on a model path that is a pipe with no writer, so
# its open never ends, while the main thread exits.
EXIT_DURING_BLOCKED_OPEN = WAITING_IN_OPEN + """
import os, sys, threading, time
import numpy as np
import vorlume._vorlume as m

fifo = os.path.join(os.getcwd(), "model.onnx")
os.mkfifo(fifo)
b = m.FileBridge.buffer(np.zeros(16000, np.float32).tobytes(), 16000, vad=True, model_path=fifo,
                        ort_library_path=sys.argv[1])
opener = []

def work():
    opener.append(threading.get_native_id())
    b.analyze()

threading.Thread(target=work, daemon=True).start()
# Exit only once the thread waits for the pipe's writer.
while not opener or not waiting_in_open(opener[0]):
    time.sleep(0.01)
print("exiting", flush=True)
sys.exit(0)
"""


def test_exit_does_not_wait_for_a_model_open_that_never_ends(ort_library, tmp_path):
    """The exit waits a few seconds at most for a model run in flight; before
    that bound it waited for ever."""
    out = tmp_path / "out.txt"
    with open(out, "w") as sink:
        proc = subprocess.Popen([sys.executable, "-c", EXIT_DURING_BLOCKED_OPEN, str(ort_library)],
                                cwd=tmp_path, stdout=sink, stderr=subprocess.STDOUT)
        try:
            code = proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            code = "no exit"
    assert (code, out.read_text()) == (0, "exiting\n")
