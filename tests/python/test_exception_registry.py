import pytest

import vorlume.exceptions as exc

TWO_ARGS = {"OrtLoadFailed", "VadModelLoadFailed", "ModelLoadFailed"}


def test_exceptions_module_defines_43_distinct_classes():
    assert len(exc.__all__) == 43
    classes = [getattr(exc, name) for name in exc.__all__]
    assert all(isinstance(c, type) and issubclass(c, exc.VorlumeError) for c in classes)
    assert len(set(classes)) == 43
    e = exc.OrtPathInvalid("m", "p", "r")
    assert e.args == ("m", "p", "r")


def test_every_engine_error_raises_its_class_with_its_arguments(testext):
    names = testext.variant_names()
    assert len(names) == 37
    for name in names:
        with pytest.raises(exc.VorlumeError) as info:
            testext.raise_engine_error(name, b"/models/bad\xff.onnx")
        e = info.value
        if name == "ResamplerUnsupported":
            assert type(e) is exc.VorlumeError
        else:
            assert type(e) is getattr(exc, name)
        expected_len = 2 if name in TWO_ARGS else 3 if name == "OrtPathInvalid" else 1
        assert len(e.args) == expected_len, name
        assert str(e.args[0]) and isinstance(e.args[0], str)
        if expected_len >= 2:
            assert e.args[1] == "/models/bad\ufffd.onnx"
            assert "/models/bad\ufffd.onnx" in e.args[0]
        if expected_len == 3:
            assert e.args[2] == "reason text"


@pytest.mark.parametrize(
    "name, args",
    [
        ("OrtLoadFailed", ("msg", "/lib.so")),
        ("VadModelLoadFailed", ("msg", "/m.onnx")),
        ("ModelLoadFailed", ("msg", "/m.onnx")),
        ("OrtPathInvalid", ("msg", "/lib.so", "reason")),
    ],
)
def test_path_carrying_errors_show_their_message(testext, name, args):
    e = getattr(exc, name)(*args)
    assert str(e) == "msg"
    assert e.args == args
    with pytest.raises(getattr(exc, name)) as info:
        testext.raise_engine_error(name, "/models/m.onnx")
    assert len(info.value.args) == len(args)
    assert str(info.value) == info.value.args[0]


def test_file_read_failed_passes_the_message_alone(testext):
    with pytest.raises(exc.FileReadFailed) as info:
        testext.raise_engine_error("FileReadFailed", "/no/such.wav")
    assert info.value.args == ("Failed to read audio file /no/such.wav: No such file or directory (os error 2)",)


def test_named_exception_and_unknown_name(testext):
    with pytest.raises(exc.AlreadyRunning, match="^capture is already running$"):
        testext.raise_named("AlreadyRunning", "capture is already running")
    with pytest.raises(RuntimeError, match=r"^internal error: exception class Nope not registered$"):
        testext.raise_named("Nope", "x")


def test_failed_import_is_retried_at_the_next_failure(run_python):
    run_python(
        """
        import _vorlume_testext as t
        import vorlume
        sys.modules["vorlume.exceptions"] = None   # import now fails
        try:
            t.raise_named("AlreadyRunning", "x")
        except ImportError as e:
            assert type(e) in (ImportError, ModuleNotFoundError), type(e)
        else:
            raise AssertionError("no error")
        del sys.modules["vorlume.exceptions"]
        import vorlume.exceptions as exc
        try:
            t.raise_engine_error("SampleRateOutOfRange")
        except exc.SampleRateOutOfRange as e:
            assert e.args == ("sample rate must be between 1000 and 384000",)
        """
    )


def test_missing_name_and_non_class_fail_then_recover(run_python):
    run_python(
        """
        import _vorlume_testext as t
        import vorlume.exceptions as exc
        real = exc.InvalidFormat
        exc.InvalidFormat = 7
        try:
            t.raise_engine_error("SampleRateOutOfRange")
        except RuntimeError as e:
            assert str(e) == "vorlume.exceptions.InvalidFormat is not a class: 'int' object is not an instance of 'type'", str(e)
        exc.InvalidFormat = real
        del exc.WavInvalid
        try:
            t.raise_engine_error("SampleRateOutOfRange")
        except AttributeError as e:
            assert "WavInvalid" in str(e)
        exc.WavInvalid = type("WavInvalid", (exc.VorlumeError,), {})
        try:
            t.raise_engine_error("InvalidFormat")
        except exc.InvalidFormat as e:
            assert str(e) == "format must be 'int16' or 'float32'"
        """
    )


def test_failure_raised_while_the_registry_imports_does_not_deadlock(run_python, tmp_path):
    # A stand-in exceptions module whose import itself hits a failure on the
    # same thread: the lookup must fail at once instead of waiting on itself.
    pkg = tmp_path / "vorlume"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "exceptions.py").write_text(
        "import _vorlume_testext as t\n"
        "try:\n"
        "    t.raise_named('AlreadyRunning', 'inner')\n"
        "except RuntimeError as e:\n"
        "    INNER = str(e)\n"
        "class VorlumeError(Exception): pass\n"
        "for _n in " + repr(__import__("vorlume.exceptions").exceptions.__all__) + "[1:]:\n"
        "    globals()[_n] = type(_n, (VorlumeError,), {})\n"
    )
    proc = run_python(
        """
        import _vorlume_testext as t
        try:
            t.raise_named("AlreadyRunning", "outer")
        except Exception as e:
            import vorlume.exceptions as exc
            assert type(e).__name__ == "AlreadyRunning" and str(e) == "outer", e
            print(exc.INNER)
        """,
        timeout=20,
    )
    assert proc.stdout.strip() == "internal error: exception class AlreadyRunning not registered"


def test_threads_waiting_for_a_slow_build_all_get_the_class(run_python, tmp_path):
    pkg = tmp_path / "vorlume"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    names = __import__("vorlume.exceptions").exceptions.__all__
    (pkg / "exceptions.py").write_text(
        "import time\ntime.sleep(0.3)\n"
        "class VorlumeError(Exception): pass\n"
        f"for _n in {names!r}[1:]:\n"
        "    globals()[_n] = type(_n, (VorlumeError,), {})\n"
    )
    run_python(
        """
        import threading, _vorlume_testext as t
        seen = []
        def worker():
            try:
                t.raise_named("AlreadyRunning", "x")
            except Exception as e:
                seen.append(type(e).__name__)
        threads = [threading.Thread(target=worker) for _ in range(8)]
        for th in threads: th.start()
        for th in threads: th.join()
        assert seen == ["AlreadyRunning"] * 8, seen
        """,
        timeout=20,
    )
