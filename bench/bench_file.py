"""Reading a WAV file through FileBridge against soundfile plus a NumPy downmix.

Prints one line per case:
  bench file/<i16|f32>-<mono|stereo> vs_soundfile=<x> rss_vs_soundfile=<y>
vs_soundfile is soundfile's time over ours (above 1: we are faster);
rss_vs_soundfile is our peak resident memory over soundfile's, each measured
in a fresh child process that does nothing else.
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile

RATE = 48000
SECONDS = 600
RUNS = 3

CASES = [("i16", "PCM_16", 1), ("i16", "PCM_16", 2), ("f32", "FLOAT", 1), ("f32", "FLOAT", 2)]


def read_vorlume(path: str) -> list[np.ndarray]:
    from vorlume._vorlume import FileBridge

    f = FileBridge.open(path, sample_rate=RATE, format="float32", numpy=True)
    chunks = []
    read = f.read
    while (chunk := read()) is not None:
        chunks.append(chunk)
    return chunks


def read_soundfile(path: str) -> np.ndarray:
    data, _ = soundfile.read(path, dtype="float32")
    if data.ndim == 2:
        data = data.mean(axis=1)
    return data


def child(kind: str, path: str) -> None:
    """Reads once and prints the seconds it took and the samples read; and its peak RSS."""
    start = time.perf_counter()
    if kind == "vorlume":
        from vorlume._vorlume import FileBridge

        f = FileBridge.open(path, sample_rate=RATE, format="float32", numpy=True)
        read = f.read
        n = 0
        while (chunk := read()) is not None:
            n += len(chunk)
    else:
        data, _ = soundfile.read(path, dtype="float32")
        if data.ndim == 2:
            data = data.mean(axis=1)
        n = len(data)
    seconds = time.perf_counter() - start
    # This process's own high-water mark: a child's ru_maxrss can carry the
    # parent's resident set over from the fork.
    with open("/proc/self/status") as status:
        peak_kib = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    print(seconds, n, peak_kib)


def measure(kind: str, path: str) -> tuple[float, int, int]:
    times = []
    peaks = []
    count = 0
    for _ in range(RUNS):
        proc = subprocess.run([sys.executable, __file__, "--child", kind, path], stdout=subprocess.PIPE, check=False)
        if proc.returncode != 0:
            raise SystemExit(f"bench file: {kind} child failed ({proc.returncode})")
        seconds, n, peak = proc.stdout.split()
        times.append(float(seconds))
        peaks.append(int(peak))
        count = int(n)
    return statistics.median(times), statistics.median(peaks), count


def main() -> None:
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory() as tmp:
        for tag, subtype, channels in CASES:
            name = f"{tag}-{'mono' if channels == 1 else 'stereo'}"
            path = os.path.join(tmp, f"{name}.wav")
            frames = RATE * SECONDS
            signal = rng.standard_normal((frames, channels), dtype=np.float32) * np.float32(0.2)
            np.clip(signal, -1.0, 1.0, out=signal)
            soundfile.write(path, signal if channels > 1 else signal[:, 0], RATE, subtype=subtype)
            del signal

            ours = np.concatenate(read_vorlume(path))
            theirs = read_soundfile(path)
            if ours.shape != theirs.shape or not np.array_equal(ours, theirs):
                diff = "shape" if ours.shape != theirs.shape else int(np.count_nonzero(ours != theirs))
                raise SystemExit(f"bench file/{name}: samples differ from soundfile's ({diff})")
            del ours, theirs

            t_ours, rss_ours, n_ours = measure("vorlume", path)
            t_theirs, rss_theirs, n_theirs = measure("soundfile", path)
            if n_ours != n_theirs:
                raise SystemExit(f"bench file/{name}: {n_ours} samples read, soundfile {n_theirs}")
            ratios = f"vs_soundfile={t_theirs / t_ours:.3f} rss_vs_soundfile={rss_ours / rss_theirs:.3f}"
            print(f"bench file/{name} {ratios}", flush=True)
            os.unlink(path)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        main()
