"""vorlume at work: list the audio devices, play a spoken sentence and a tone on the
default speaker while capturing the default microphone through the conditioning chain,
and print each chunk's level and voice-activity score.

With no sound server reachable, the demo starts a private PulseAudio server whose null
sink's monitor is the default microphone, so what is played is what is captured.
"""

from __future__ import annotations

import asyncio
import contextlib
import math
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import wave
from collections.abc import Iterator

import numpy as np

import vorlume
import vorlume._vorlume as native

ROOT = pathlib.Path(__file__).resolve().parents[1]
RATE = 16000
CHUNK = 512  # 32 ms at 16 kHz: one Silero window per chunk


def sound_server_reachable() -> bool:
    try:
        return subprocess.run(["pactl", "info"], capture_output=True, timeout=5).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


@contextlib.contextmanager
def private_server() -> Iterator[pathlib.Path]:
    """A private PulseAudio server for the block. Its folder in the temporary folder
    goes with it: the fixture's stop removes only the server's own folder inside."""
    home = pathlib.Path(tempfile.mkdtemp(prefix="vorlume-demo-"))
    directory = home / "pulse"
    try:
        out = subprocess.run([str(ROOT / "scripts" / "pulse-fixture"), "start", str(directory)],
                             capture_output=True, text=True, check=True)
        for line in out.stdout.splitlines():
            key, _, value = line.partition("=")
            if key.startswith("PULSE_"):
                os.environ[key] = value
        yield directory
    finally:
        subprocess.run([str(ROOT / "scripts" / "pulse-fixture"), "stop", str(directory)])
        shutil.rmtree(home, ignore_errors=True)


def speech_and_tone() -> np.ndarray:
    """A spoken sentence (with silence around it) followed by a 440 Hz tone, at RATE."""
    with wave.open(str(ROOT / "tests" / "fixtures" / "speech_16000.wav")) as w:
        speech = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768
    t = np.arange(RATE // 2) / RATE
    tone = (0.25 * np.sin(2 * math.pi * 440 * t)).astype(np.float32)
    return np.concatenate([speech, tone, np.zeros(RATE // 4, dtype=np.float32)])


def main() -> None:
    with contextlib.ExitStack() as stack:
        if not sound_server_reachable():
            private = stack.enter_context(private_server())
            print(f"No sound server was running: started a private PulseAudio server with a null sink ({private}).")
            print("Its monitor is the default microphone, so the capture below hears the playback.\n")
        run()


def run() -> None:
    print(f"vorlume {vorlume.__version__}: {native.MicrophoneBridge.version()}")
    print("Microphones:")
    for d in native.MicrophoneBridge.devices():
        print(f"  {d}")
    print("Speakers:")
    for d in native.SpeakerBridge.devices():
        print(f"  {d}")

    model = ROOT / ".deps" / "models" / "silero_vad.onnx"
    ort = ROOT / ".deps" / "onnxruntime" / "libonnxruntime.so"
    silero = model.exists() and ort.exists()
    vad = dict(vad=True, vad_mode="silero", model_path=model, ort_library_path=ort) if silero else dict(
        vad=True, vad_mode="energy")
    mic = native.MicrophoneBridge(RATE, 1, CHUNK, "float32", numpy=True, dc_removal=True, highpass=80,
                                  limiter=-1.0, **vad)
    speaker = native.SpeakerBridge(RATE, 1, "float32")
    signal = speech_and_tone()

    print(f"\nPlaying {len(signal) / RATE:.1f} s (speech, then a tone) while capturing at {RATE} Hz "
          f"with DC removal, 80 Hz high-pass and a -1 dBFS limiter; score: {'Silero' if silero else 'RMS'}.")
    with mic, speaker:
        player = threading.Thread(target=lambda: (speaker.write(signal), speaker.drain()))
        player.start()
        for i in range(int(len(signal) / CHUNK) + 8):
            chunk = mic.read(timeout_ms=2000)
            if chunk is None:
                print("  (no audio within 2 s)")
                break
            rms = float(np.sqrt(np.mean(np.square(chunk, dtype=np.float64))))
            level = f"{20 * math.log10(rms):6.1f} dBFS" if rms > 1e-6 else "  silent   "
            score = mic.vad_probability
            if i % 4 == 0:
                bar = "#" * int(round(score * 30))
                print(f"  {i * CHUNK / RATE:5.2f} s  level {level}  score {score:4.2f}  {bar}")
        player.join()
    print(f"\nDone; overruns: {mic.overrun_count}.")
    asyncio.run(run_async())


async def run_async() -> None:
    """The same capture from asyncio: each call returns a future at once and the
    waiting happens on vorlume's own threads, so the event loop stays free."""
    mic = native.AsyncMicrophoneBridge(RATE, 1, CHUNK, "float32", numpy=True, vad=True, vad_mode="energy")
    microphones = await native.AsyncMicrophoneBridge.devices()
    await mic.start()
    ticks = 0

    async def ticker() -> None:
        nonlocal ticks
        while True:
            await asyncio.sleep(0.01)
            ticks += 1

    beat = asyncio.create_task(ticker())
    chunks = [await mic.read(timeout_ms=2000) for _ in range(10)]
    open_while_capturing = mic.is_open_sync
    await mic.stop()
    beat.cancel()
    got = sum(c is not None for c in chunks)
    print(f"asyncio: {len(microphones)} microphones; read {got} chunks of {CHUNK} samples while another task "
          f"ran {ticks} times; open while capturing: {open_while_capturing}, after stop: {mic.is_open_sync}.")


if __name__ == "__main__":
    sys.exit(main())
