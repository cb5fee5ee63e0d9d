"""A write whose buffer cannot be copied or converted is MemoryError, not an
internal fault. Each case runs in a child process whose address space is
limited to a little more than it uses once everything is set up."""

import textwrap

import pytest

PRELUDE = """
import asyncio, resource
import numpy as np
import vorlume._vorlume as m

def limit_address_space(headroom):
    # What the process has mapped now, plus `headroom` bytes.
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + headroom, resource.RLIM_INFINITY))

def lift_limit():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

MB = 1 << 20
small = np.zeros(480, dtype=np.float32)
"""

CASES = {
    # The copy in the call cannot be made (300 MB with 200 MB to spare).
    "sync-copy": """
        s = m.SpeakerBridge(48000, 1, "float32", device=0)
        s.start()
        big = np.zeros(300 * MB // 4, dtype=np.float32)
        limit_address_space(200 * MB)
        try:
            s.write(big)
        except MemoryError:
            print("MemoryError")
        lift_limit()
        s.write(small)
        s.drain()
        s.stop()
    """,
    # The copy fits; its conversion to samples (twice its size) does not.
    "sync-conversion": """
        s = m.SpeakerBridge(48000, 1, "int16", device=0)
        s.start()
        big = bytes(160 * MB)
        limit_address_space(200 * MB)
        try:
            s.write(big)
        except MemoryError:
            print("MemoryError")
        lift_limit()
        s.write(b"\\0\\0" * 480)
        s.drain()
        s.stop()
    """,
    "async-copy": """
        async def run():
            s = m.AsyncSpeakerBridge(48000, 1, "float32", device=0)
            await s.start()
            big = np.zeros(300 * MB // 4, dtype=np.float32)
            limit_address_space(200 * MB)
            try:
                s.write(big)  # refused in the call
            except MemoryError:
                print("MemoryError")
            lift_limit()
            await s.write(small)
            await s.drain()
            await s.stop()
        asyncio.run(run())
    """,
    "async-conversion": """
        async def run():
            s = m.AsyncSpeakerBridge(48000, 1, "int16", device=0)
            await s.start()
            await s.write(b"\\0\\0" * 480)  # the runtime's threads exist before the limit
            big = bytes(160 * MB)
            limit_address_space(200 * MB)
            pending = s.write(big)
            try:
                await pending  # fails in the future
            except MemoryError:
                print("MemoryError")
            lift_limit()
            await s.write(b"\\0\\0" * 480)
            await s.drain()
            await s.stop()
        asyncio.run(run())
    """,
}


CLIENT_LIBRARY_NOISE = ("mmap() failed", "Failed to create permanent mapping", "Failed to regester memfd",
                        "Ignoring received block reference")


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_write_too_large_for_memory_raises_memory_error(case, pulse_server, run_python, tmp_path):
    proc = run_python(PRELUDE + textwrap.dedent(CASES[case]) + "print('done')\n", timeout=60, check=False)
    # The sound client library maps memory pools of its own (a device rescan
    # may run under the limit) and says so when it cannot; nothing else may
    # reach stderr.
    ours = [line for line in proc.stderr.splitlines() if not line.startswith(CLIENT_LIBRARY_NOISE)]
    assert (proc.returncode, proc.stdout, ours) == (0, "MemoryError\ndone\n", [])
