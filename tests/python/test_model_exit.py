import os
import subprocess
import sys

import pytest

from conftest import TESTEXT_DIR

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
