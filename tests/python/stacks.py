"""Stacks of processes that stick, for test failures.

conftest imports it; JACK child scripts, which see no test folder on their
path, carry its source (test_jack.TOOLS)."""
import os
import shutil
import subprocess
import tempfile


def native_stacks(pid=None, *, core=None, executable=None, limit=60):
    """Every thread's native stack in process `pid`, or in the `core` file of
    a run of `executable`, by gdb in batch mode; or why there is none."""
    gdb = shutil.which("gdb")
    if gdb is None:
        return "(no native stacks: gdb is not installed)"
    where = ["-p", str(pid)] if core is None else [executable, core]
    # No debuginfod: a download would outlast the limit, or need a network.
    # No scripts that libraries bring (the interpreter's): a warning each.
    command = [gdb, "-batch", "-nx", "-iex", "set debuginfod enabled off", "-iex", "set auto-load python-scripts off",
               *where, "-ex", "thread apply all bt"]
    with tempfile.TemporaryFile() as out:
        gdb_run = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                   env={**os.environ, "DEBUGINFOD_URLS": ""})
        try:
            gdb_run.wait(timeout=limit)
            late = ""
        except subprocess.TimeoutExpired:
            gdb_run.kill()
            gdb_run.wait()
            late = f"\n(gdb killed after {limit} s)"
        out.seek(0)
        return out.read().decode(errors="replace") + late


class ToolStuck(Exception):
    """A tool ran past its time limit."""


def run_tool(command, *, timeout=60, check=False, capture_output=False, **kwargs):
    """subprocess.run for a JACK command-line tool, or another process the
    test waits for, with a time limit. One that passes it raises ToolStuck
    with its threads' stacks, taken before it is killed: libjack 1.9.21's
    jack_client_close may wait for ever on a mutex whose owner thread was
    cancelled, which is no fault of ours."""
    if capture_output:
        kwargs["stdout"] = kwargs["stderr"] = subprocess.PIPE
    with subprocess.Popen(command, **kwargs) as proc:
        try:
            stdout, stderr = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            stacks = native_stacks(proc.pid)
            proc.kill()
            proc.communicate()
            what = " ".join(map(str, command))[:200]
            if os.path.basename(str(command[0])).startswith("jack_"):
                where = " inside libjack" if "libjack" in stacks else ""
                what += f" stuck for {timeout} s{where} (a JACK tool: not vorlume)"
            else:
                what += f" stuck for {timeout} s"
            raise ToolStuck(f"{what}; its threads:\n{stacks}") from None
    if check and proc.returncode:
        raise subprocess.CalledProcessError(proc.returncode, command, stdout, stderr)
    return subprocess.CompletedProcess(command, proc.returncode, stdout, stderr)
