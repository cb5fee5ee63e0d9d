import pytest

from conftest import start_pulse, stop_pulse


def test_killing_the_server_ends_streams_cleanly(run_python, tmp_path):
    """Reads end with MicrophoneStreamClosed, writes with SpeakerStreamClosed (also a write
    blocked on a full queue, which then lets stop() through), one DeviceFailed line per
    stream, no crash and no hang."""
    env, pid = start_pulse(tmp_path / "pulse")
    if env is None:
        pytest.fail(f"could not start a PulseAudio server: {pid}")
    try:
        proc = run_python(
            f"""
            import os, signal, threading, time
            import numpy as np
            import vorlume._vorlume as m
            import vorlume.exceptions as exc

            mic = m.MicrophoneBridge(48000, 1, 480, "float32")
            mic.start()
            speaker = m.SpeakerBridge(48000, 1, "float32", device=0)
            speaker.start()
            assert mic.read(timeout_ms=2000) is not None
            second = np.zeros(48000, dtype=np.float32)
            blocked = {{}}

            def writer():
                try:
                    for _ in range(64):   # more than the queue holds: the writer blocks
                        speaker.write(second)
                except exc.SpeakerStreamClosed as e:
                    blocked["error"] = str(e)

            t = threading.Thread(target=writer)
            t.start()
            time.sleep(0.3)
            os.kill({pid}, signal.SIGKILL)
            t.join(timeout=10)
            assert not t.is_alive(), "the blocked write never returned"
            print("writer:", blocked.get("error"))
            speaker.stop()    # gets the bridge now that the write has let go
            print("speaker stopped")

            chunks = 0
            while True:
                try:
                    c = mic.read(timeout_ms=5000)
                except exc.MicrophoneStreamClosed as e:
                    print("mic:", e)
                    break
                assert c is not None, "a read timed out instead of ending"
                chunks += 1
            try:
                mic.read(timeout_ms=100)
            except exc.MicrophoneStreamClosed as e:
                print("mic again:", e)
            mic.stop()
            print("done")
            """,
            timeout=60,
            extra_env=env,
        )
    finally:
        stop_pulse(tmp_path / "pulse")
    out = proc.stdout.splitlines()
    assert "writer: Speaker stream is closed" in out
    assert "speaker stopped" in out
    assert "mic: Microphone stream is closed" in out
    assert "mic again: Microphone stream is closed" in out
    assert out[-1] == "done"
    failed = [line for line in proc.stderr.splitlines() if line.startswith("vorlume: audio device error: ")]
    assert len(failed) == 2, proc.stderr
