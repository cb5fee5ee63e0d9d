"""The asyncio awaitable chain: futures, the runtime's threads and settings,
cancellation, and every way a task or job can fail."""

import asyncio
import os
import pathlib
import re
import textwrap
import time

import pytest

import vorlume
import vorlume._vorlume as m

# Fresh interpreters must load the same package as this one.
PACKAGE_ROOT = str(pathlib.Path(vorlume.__file__).resolve().parents[1])
PRELUDE = f"sys.path.insert(0, {PACKAGE_ROOT!r})\n"

# Counts the runtime's threads (they all carry one name) in this process.
THREADS = """
import glob
def runtime_threads():
    n = 0
    for path in glob.glob("/proc/self/task/*/comm"):
        try:
            with open(path) as f:
                n += f.read().strip() == "vorlume-async"
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended meanwhile
    return n
"""


def fresh(body, threads=False, helpers=""):
    """A script for a fresh interpreter that loads this package."""
    return PRELUDE + (THREADS if threads else "") + helpers + textwrap.dedent(body)


@pytest.mark.asyncio
async def test_smoke_resolves_to_42_no_earlier_than_50_ms():
    started = time.monotonic()
    future = m._async_smoke()
    assert not future.done()
    assert await future == 42
    assert time.monotonic() - started >= 0.050


def test_smoke_signature():
    assert m._async_smoke.__text_signature__ == "()"
    assert m._async_smoke.__doc__ is None


@pytest.mark.asyncio
async def test_many_pending_awaitables_all_resolve():
    results = await asyncio.gather(*[m._async_smoke() for _ in range(300)])
    assert results == [42] * 300


def test_no_running_loop_raises_at_once_and_creates_no_runtime(run_python):
    proc = run_python(
        fresh(
            """
        import asyncio
        import vorlume._vorlume as m
        try:
            m._async_smoke()
        except RuntimeError as e:
            print("raised", e)
        print("threads", runtime_threads())
        async def main():
            f = m._async_smoke()
            print("after", runtime_threads() > 0)
            print("value", await f)
        asyncio.run(main())
        """,
            threads=True,
        )
    )
    assert "raised no running event loop" in proc.stdout
    assert "threads 0" in proc.stdout
    assert "after True" in proc.stdout
    assert "value 42" in proc.stdout


@pytest.mark.asyncio
async def test_result_is_delivered_only_when_the_loop_runs():
    future = m._async_smoke()
    time.sleep(0.2)  # the task ends meanwhile; the loop is blocked here
    assert not future.done()
    assert await future == 42


@pytest.mark.asyncio
async def test_cancelled_smoke_reports_only_cancellation():
    future = m._async_smoke()
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    assert await m._async_smoke() == 42


# (kind, text, expected class, expected message pattern)
FAILURES = [
    ("error", "job's own error", ValueError, r"job's own error"),
    (
        "fault",
        'bad "thing" \\ here\nnext\x01',
        RuntimeError,
        r'handing the job to the blocking pool failed: task \d+ panicked with message '
        + re.escape('"bad \\"thing\\" \\\\ here\\nnext\\u{1}"'),
    ),
    ("fault_no_text", None, RuntimeError, r"handing the job to the blocking pool failed: task \d+ panicked"),
    ("task_fault", "broken invariant", None, r"async task faulted: broken invariant"),
    ("task_fault_no_text", None, None, r"async task faulted: unknown error"),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("kind,text,cls,pattern", FAILURES)
async def test_job_and_task_failures_reach_the_awaiter(testext, kind, text, cls, pattern):
    with pytest.raises(Exception) as info:
        await testext.async_job(kind, text)
    if cls is None:
        assert type(info.value).__name__ == "AsyncTaskFault"
        assert type(info.value).__module__ == "vorlume._vorlume"
    else:
        assert type(info.value) is cls
    assert re.fullmatch(pattern, str(info.value)), str(info.value)


@pytest.mark.asyncio
async def test_job_value_passes_through(testext):
    assert await testext.async_job("value") == 7
    assert await testext.async_job("sleep", "10") == ()


@pytest.mark.asyncio
async def test_task_numbers_increase(testext):
    numbers = []
    for _ in range(3):
        with pytest.raises(RuntimeError) as info:
            await testext.async_job("fault_no_text")
        numbers.append(int(re.search(r"task (\d+) panicked", str(info.value)).group(1)))
    assert numbers == sorted(numbers) and len(set(numbers)) == 3


@pytest.mark.asyncio
async def test_cancelling_does_not_stop_the_job(testext):
    before = testext.finished_jobs()
    future = testext.async_job("sleep", "300")
    future.cancel()
    with pytest.raises(asyncio.CancelledError):
        await future
    assert testext.finished_jobs() == before
    deadline = time.monotonic() + 10
    while testext.finished_jobs() == before and time.monotonic() < deadline:
        await asyncio.sleep(0.02)
    assert testext.finished_jobs() == before + 1


def test_closed_loop_prints_the_failed_delivery(run_python):
    proc = run_python(
        """
        import asyncio, sys, threading
        import _vorlume_testext as t
        printed = threading.Event()
        def excepthook(*info):  # the failed delivery is printed through it
            sys.__excepthook__(*info)
            printed.set()
        sys.excepthook = excepthook
        loop = asyncio.new_event_loop()
        async def call():
            return t.async_job("sleep", "200")
        future = loop.run_until_complete(call())
        loop.close()
        printed.wait(30)
        print("pending", not future.done())
        """
    )
    assert "pending True" in proc.stdout
    assert "RuntimeError: Event loop is closed" in proc.stderr


# (value of the worker-count variable, the rule its message names)
BAD_WORKER_COUNTS = [
    ("0", "VORLUME_ASYNC_WORKERS cannot be set to 0"),
    ("abc", "VORLUME_ASYNC_WORKERS must be a positive integer, error: invalid digit found in string, value: abc"),
    ("-3", "VORLUME_ASYNC_WORKERS must be a positive integer, error: invalid digit found in string, value: -3"),
    (" 4", "VORLUME_ASYNC_WORKERS must be a positive integer, error: invalid digit found in string, value:  4"),
    ("4 ", "VORLUME_ASYNC_WORKERS must be a positive integer, error: invalid digit found in string, value: 4 "),
    ("+", "VORLUME_ASYNC_WORKERS must be a positive integer, error: invalid digit found in string, value: +"),
    ("", "VORLUME_ASYNC_WORKERS must be a positive integer, error: cannot parse integer from empty string, value: "),
    (
        "18446744073709551616",
        "VORLUME_ASYNC_WORKERS must be a positive integer, error: number too large to fit in target type, "
        "value: 18446744073709551616",
    ),
    ("\udcff", "VORLUME_ASYNC_WORKERS must be valid unicode"),
]


@pytest.mark.parametrize("value,message", BAD_WORKER_COUNTS)
def test_bad_worker_count_fails_every_asyncio_call(run_python, value, message):
    proc = run_python(
        fresh(
            """
        import asyncio
        import vorlume._vorlume as m
        async def main():
            for attempt in range(3):
                try:
                    m._async_smoke()
                    print("no failure")
                except Exception as e:
                    print("ordinary exception", e)
                except BaseException as e:
                    print("fault", type(e).__module__, type(e).__name__, "|" + str(e) + "|")
        asyncio.run(main())
        """
        ),
        extra_env={"VORLUME_ASYNC_WORKERS": value},
    )
    lines = proc.stdout.splitlines()
    assert len(lines) == 3, proc.stdout
    assert lines[0] == f"fault vorlume._vorlume InternalFault |{message}|"
    for later in lines[1:]:
        assert later.startswith("fault vorlume._vorlume InternalFault |")
        assert "settings lock is faulted" in later
    assert message in proc.stderr  # the fault report


@pytest.mark.parametrize("value,expected", [("+4", 4), ("3", 3), ("0001", 1), (None, os.sysconf("SC_NPROCESSORS_ONLN"))])
def test_worker_count(run_python, value, expected):
    env = {} if value is None else {"VORLUME_ASYNC_WORKERS": value}
    script = fresh(
        """
        import asyncio
        import vorlume._vorlume as m
        async def main():
            f = m._async_smoke()
            print("workers", runtime_threads())  # no blocking job has run yet
            print("value", await f)
        asyncio.run(main())
        """,
        threads=True,
    )
    if value is None:
        script = "import os\nos.environ.pop('VORLUME_ASYNC_WORKERS', None)\n" + script
    proc = run_python(script, extra_env=env)
    assert f"workers {expected}\n" in proc.stdout
    assert "value 42" in proc.stdout


def test_blocking_pool_grows_to_512_beyond_the_workers_and_idles_out(run_python):
    proc = run_python(
        fresh(
            """
        import asyncio, time
        import _vorlume_testext as t
        async def main():
            futures = [t.async_job("gate") for _ in range(600)]
            deadline = time.monotonic() + 60
            while runtime_threads() < 2 + 512 and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            await asyncio.sleep(0.5)
            print("busy", runtime_threads(), t.finished_jobs())
            t.open_gate()
            results = await asyncio.gather(*futures)
            print("results", len(results), set(results), t.finished_jobs())
            done = time.monotonic()
            await asyncio.sleep(5)
            print("after 5 s", runtime_threads() > 2)
            while runtime_threads() > 2 and time.monotonic() < done + 30:
                await asyncio.sleep(0.1)
            print("idle", runtime_threads(), time.monotonic() - done >= 9.0)
        asyncio.run(main())
        """,
            threads=True,
        ),
        timeout=120,
        extra_env={"VORLUME_ASYNC_WORKERS": "2"},
    )
    assert "busy 514 0" in proc.stdout
    assert "results 600 {()} 600" in proc.stdout
    assert "after 5 s True" in proc.stdout
    assert "idle 2 True" in proc.stdout


@pytest.mark.parametrize("linger", [0.0, 0.02, 0.045, 0.07])
def test_exit_with_work_in_flight_is_clean(run_python, linger):
    proc = run_python(
        fresh(
            f"""
        import asyncio
        import vorlume._vorlume as m
        import _vorlume_testext as t
        async def main():
            global pending
            pending = [m._async_smoke() for _ in range(100)]
            pending += [t.async_job("sleep", str(i % 60)) for i in range(200)]
            pending += [t.async_job("error", "late") for i in range(50)]
            await asyncio.sleep({linger})
        asyncio.run(main())
        print("leaving")
        """
        )
    )
    assert "leaving" in proc.stdout
    assert "Fatal Python error" not in proc.stderr
    assert proc.returncode == 0


# The address space in use plus `extra` bytes becomes the process's limit, so
# that no further thread stack (STACK bytes each) can be mapped beyond what fits.
ADDRESS_LIMIT = """
import resource
STACK = resource.getrlimit(resource.RLIMIT_STACK)[0]  # what each new thread maps
assert STACK != resource.RLIM_INFINITY and STACK > 2 << 20, STACK
def limit_address_space(extra):
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + extra, size + extra))
"""


@pytest.mark.parametrize("bridge", ["AsyncMicrophoneBridge", "AsyncSpeakerBridge"])
def test_devices_failing_without_threads_raises_the_job_failure(run_python, bridge):
    proc = run_python(
        fresh(
            f"""
        import asyncio
        import vorlume._vorlume as m
        async def main():
            assert await m._async_smoke() == 42  # the runtime and a pool thread are up
            # Room for anything but a thread: the device listing cannot start its own.
            limit_address_space(STACK - (1 << 20))
            try:
                await m.{bridge}.devices()
                print("listed")
            except RuntimeError as e:
                print("raised", e)
            print("still", await m._async_smoke())
        asyncio.run(main())
        """,
            helpers=ADDRESS_LIMIT,
        ),
        check=False,
    )
    assert proc.returncode == 0, proc.stderr
    assert re.search(r"^raised handing the job to the blocking pool failed: task \d+ panicked with message \".+\"$",
                     proc.stdout, re.M), proc.stdout
    assert "still 42" in proc.stdout


def test_runtime_that_cannot_start_all_its_workers_raises_and_leaves_no_thread(run_python):
    proc = run_python(
        fresh(
            """
        import asyncio
        import vorlume._vorlume as m
        async def main():
            limit_address_space(3 * (8 << 20) + (4 << 20))  # a few of the 64 workers fit
            for attempt in range(2):
                try:
                    m._async_smoke()
                    print("no failure")
                except BaseException as e:
                    print("fault", type(e).__name__, "|" + str(e) + "|")
            print("threads", runtime_threads())
        asyncio.run(main())
        """,
            threads=True,
            helpers=ADDRESS_LIMIT,
        ),
        extra_env={"VORLUME_ASYNC_WORKERS": "64"},
        timeout=30,
    )
    lines = proc.stdout.splitlines()
    assert len(lines) == 3, proc.stdout
    assert re.fullmatch(r"fault InternalFault \|building the async runtime failed: .+\|", lines[0]), lines[0]
    assert lines[1].startswith("fault InternalFault |") and "settings lock is faulted" in lines[1]
    assert lines[2] == "threads 0"


# (what the exit hook awaits, what it resolves to)
AT_EXIT = [
    ("m.AsyncMicrophoneBridge(48000, 1, 480, 'float32').close()", "()"),
    ("m.AsyncSpeakerBridge(48000, 1, 'float32').stop()", "()"),
    ("m._async_smoke()", "42"),
]


@pytest.mark.parametrize("awaitable,value", AT_EXIT)
def test_an_awaitable_made_in_an_exit_hook_registered_before_the_first_call_resolves(run_python, awaitable, value):
    proc = run_python(
        fresh(
            f"""
        import asyncio, atexit
        import vorlume._vorlume as m
        loop = asyncio.new_event_loop()
        async def at_exit():
            return await {awaitable}
        atexit.register(lambda: print("at exit", loop.run_until_complete(at_exit()), flush=True))
        async def main():
            return await m._async_smoke()
        print("value", loop.run_until_complete(main()), flush=True)
        """
        ),
        timeout=30,
    )
    assert proc.stdout == f"value 42\nat exit {value}\n"
