"""An operation through the asyncio speaker bridge's PlaybackLock whose job
cannot be handed to the blocking pool (out of memory once its permit is
taken): the operation fails, its job never runs, and the permit is given
back once, so the next operations run in turn."""

# In a child: before the fix the dropped job was run anyway, without its
# callable, and the process crashed.
SCRIPT = """
import asyncio
import _vorlume_testext as t

async def run():
    try:
        await t.locked_job(True)
    except Exception as e:
        print(type(e).__name__, e)
    print(await t.locked_job(False), await t.locked_job(False))

asyncio.run(run())
"""


def test_a_failed_hand_over_gives_the_permit_back_once(run_python):
    proc = run_python(SCRIPT, timeout=60, check=False)
    assert (proc.returncode, proc.stdout, proc.stderr) == (
        0, "AsyncTaskFault async task faulted: std::bad_alloc\n1 2\n", "")
