"""What a process and the demo leave in the temporary folder: nothing of their own."""

import re
import shutil

from conftest import ROOT, _required

SPEECH_16K = ROOT / "tests" / "fixtures" / "speech_16000.wav"


def named_for(pid, folder):
    """Names under `folder` that carry `pid` as a whole number."""
    return [p.name for p in folder.rglob("*") if re.search(rf"(?<!\d){pid}(?!\d)", p.name)]


def test_silero_scoring_leaves_no_file_named_for_the_process(run_python, silero_model, ort_library, tmp_path):
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    proc = run_python(f"""
        import os
        import vorlume._vorlume as m
        b = m.FileBridge.open({str(SPEECH_16K)!r}, vad=True, model_path={str(silero_model)!r},
                              ort_library_path={str(ort_library)!r})
        frames, segments = b.analyze()
        print(os.getpid(), len(frames), len(segments))
    """, extra_env={"TMPDIR": str(tmpdir)})
    pid, frames, segments = map(int, proc.stdout.split())
    assert frames > 0 and segments == 1  # the runtime did score the clip
    assert named_for(pid, tmpdir) == []


def test_the_demo_removes_its_folder(run_python, tmp_path_factory):
    if shutil.which("pulseaudio") is None:
        _required("PulseAudio")
    # Short: the private server's socket path sits inside it.
    tmpdir = tmp_path_factory.mktemp("t")
    # The demo as `make demo` runs it with no sound server reachable, its audio part
    # replaced by a check that its private server answers.
    proc = run_python(f"""
        import importlib.util, os, subprocess
        spec = importlib.util.spec_from_file_location("demo", {str(ROOT / "examples" / "demo.py")!r})
        demo = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(demo)
        def run():
            subprocess.run(["pactl", "info"], check=True, capture_output=True, timeout=30)
            print("server=" + os.environ["PULSE_SERVER"])
        demo.run = run
        demo.main()
    """, extra_env={"TMPDIR": str(tmpdir), "PULSE_SERVER": f"unix:{tmpdir}/no-server"}, timeout=60)
    server = [line for line in proc.stdout.splitlines() if line.startswith("server=")]
    assert len(server) == 1 and server[0].startswith(f"server=unix:{tmpdir}/vorlume-demo-"), proc.stdout
    assert [p.name for p in tmpdir.iterdir() if p.name.startswith("vorlume-demo-")] == []
