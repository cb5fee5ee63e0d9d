import pathlib
import shutil
import subprocess

import numpy as np

import vorlume._vorlume as m


def test_all_lists_the_registered_names_in_order():
    assert m.__all__ == ["VersionInfo", "MicrophoneInfo", "SpeakerInfo", "MicrophoneBridge", "SpeakerBridge",
                         "FileBridge", "AsyncMicrophoneBridge", "AsyncSpeakerBridge", "_async_smoke", "_numpy_smoke"]
    for name in m.__all__:
        assert getattr(m, name).__module__ == "vorlume._vorlume"


def test_numpy_smoke_gives_int16_range():
    a = m._numpy_smoke()
    assert a.dtype == np.int16
    assert a.tolist() == [0, 1, 2, 3, 4]
    assert m._numpy_smoke.__text_signature__ == "()"


def test_import_loads_neither_the_exceptions_nor_numpy(run_python):
    proc = run_python(
        """
        import vorlume
        before = set(sys.modules)
        import vorlume._vorlume
        added = set(sys.modules) - before
        print(sorted(added))
        assert "vorlume.exceptions" not in sys.modules
        assert "numpy" not in sys.modules
        """
    )
    assert "vorlume._vorlume" in proc.stdout


def test_stable_abi_file_exports_only_its_init_function():
    path = pathlib.Path(m.__file__)
    assert path.name == "_vorlume.abi3.so"
    nm = shutil.which("nm")
    assert nm, "nm (binutils) is installed by the bootstrap"
    out = subprocess.run([nm, "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__vorlume"]
