import importlib
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TESTEXT_DIR = pathlib.Path(os.environ.get("VORLUME_TESTEXT_DIR", ROOT / "build" / "dev" / "testext"))


@pytest.fixture(scope="session")
def testext():
    """The test-only extension over the binding's shared machinery."""
    if not (TESTEXT_DIR / "_vorlume_testext.abi3.so").exists():
        pytest.fail(f"test extension not built in {TESTEXT_DIR}; run make test")
    sys.path.insert(0, str(TESTEXT_DIR))
    try:
        return importlib.import_module("_vorlume_testext")
    finally:
        sys.path.remove(str(TESTEXT_DIR))


@pytest.fixture
def run_python(tmp_path):
    """Runs a script in a fresh interpreter (process-wide state starts empty).

    The script sees the test extension on sys.path and `tmp` as a scratch dir.
    Returns the completed process; a non-zero exit fails the test.
    """

    def run(script, timeout=30, check=True):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([str(TESTEXT_DIR), str(tmp_path)])
        prelude = f"import sys\ntmp = {str(tmp_path)!r}\n"
        proc = subprocess.run(
            [sys.executable, "-c", prelude + textwrap.dedent(script)],
            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=timeout,
        )
        if check and proc.returncode != 0:
            pytest.fail(f"script failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc

    return run
