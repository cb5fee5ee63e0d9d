"""An independent reference for the simple conditioning stages (downmix, DC
removal, high-pass, gain control, limiter), in plain Python over NumPy float32
scalars: every operation is one float32 operation, rounded on its own, in the
order written (each is a separate NumPy call, so nothing is fused). The single-precision
e^x, 10^x and sine/cosine come from the platform's libm through ctypes, so the
coefficients are the ones the library computes on this machine.

Each stage takes and returns float32 arrays; tests/python/test_stage_reference.py
compares the C++ stages with it bit for bit.

Where two different NaNs meet in one operation, IEEE 754 leaves open which
payload comes out, and the compiler may swap the operands of an addition. A
stage records such outputs in `open_nans` (output index -> the quieted input
NaNs any of which is a right answer); every other output is fully determined.
Each stage also names the branches it took in `hits`, so a table of inputs can
be shown to reach all of them.
"""

from __future__ import annotations

import ctypes
import ctypes.util
from fractions import Fraction

import numpy as np

F32 = np.float32
U64_MAX = 2**64 - 1
FLT_MAX = F32(np.finfo(np.float32).max)

_libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
_libm.expf.restype = ctypes.c_float
_libm.expf.argtypes = [ctypes.c_float]
_libm.exp10f.restype = ctypes.c_float
_libm.exp10f.argtypes = [ctypes.c_float]
_libm.sincosf.restype = None
_libm.sincosf.argtypes = [ctypes.c_float, ctypes.POINTER(ctypes.c_float), ctypes.POINTER(ctypes.c_float)]


# ctypes hands each float32 result over as a Python float, which holds it
# exactly, so F32() gets the same bits back.
def expf(x: F32) -> F32:
    return F32(_libm.expf(x))


def exp10f(x: F32) -> F32:
    return F32(_libm.exp10f(x))


def sincosf(x: F32) -> tuple[F32, F32]:
    s, c = ctypes.c_float(), ctypes.c_float()
    _libm.sincosf(x, ctypes.byref(s), ctypes.byref(c))
    return F32(s.value), F32(c.value)


def lit(text: str) -> F32:
    """The float32 nearest to the decimal `text` (ties to even), found exactly
    rather than through a double, which could round twice."""
    exact = Fraction(text)
    guess = F32(float(exact))
    candidates = [np.nextafter(guess, F32(-np.inf)), guess, np.nextafter(guess, F32(np.inf))]
    best = min(candidates, key=lambda c: (abs(Fraction(float(c)) - exact), int(c.view(np.uint32)) & 1))
    return F32(best)


def u64_to_f32(n: int) -> F32:
    """An unsigned 64-bit count as the nearest float32, ties to even."""
    if n < 2**24:
        return F32(n)
    shift = n.bit_length() - 24
    mantissa, rest = n >> shift, n & ((1 << shift) - 1)
    half = 1 << (shift - 1)
    if rest > half or (rest == half and mantissa & 1):
        mantissa += 1
    return F32(float(mantissa << shift))  # at most 25 significant bits: exact in a double


def trunc_u64(v: F32) -> int:
    """A positive float32 truncated toward zero."""
    return int(Fraction(float(v)))


def finite(v: F32) -> bool:
    return (int(v.view(np.uint32)) & 0x7FFFFFFF) < 0x7F800000


def is_nan(v: F32) -> bool:
    return (int(v.view(np.uint32)) & 0x7FFFFFFF) > 0x7F800000


def quiet_bits(v: F32) -> int:
    return int(v.view(np.uint32)) | 0x00400000


def one_pole(fs: F32, seconds: F32) -> F32:
    """1 - e^(-1 / (fs * t)), one rounding per step."""
    p = fs * seconds
    q = F32(-1.0) / p
    e = expf(q)
    return F32(1.0) - e


def as_f32(samples) -> np.ndarray:
    return np.asarray(samples, dtype=np.float32)


def downmix(samples, channels: int, open_nans: dict | None = None, first: int = 0, hits: set | None = None):
    """Mono from interleaved frames: each frame summed in channel order from
    -0.0, then divided by the channel count; 0 or 1 channels copy, and a
    trailing partial frame is dropped. Frames in which different NaNs meet go
    into `open_nans`, numbered from `first`."""
    x = as_f32(samples)
    open_nans = {} if open_nans is None else open_nans
    hits = set() if hits is None else hits
    if channels <= 1:
        hits.add("copy")
        return x.copy()
    hits.add("mix")
    if len(x) % channels:
        hits.add("partial frame dropped")
    out = []
    divisor = F32(channels)
    with np.errstate(all="ignore"):
        for f in range(len(x) // channels):
            frame = x[f * channels : (f + 1) * channels]
            total = F32(-0.0)  # a frame of -0.0 stays -0.0
            for v in frame:
                total = total + v
            out.append(total / divisor)
            nans = {quiet_bits(v) for v in frame if is_nan(v)}
            if len(nans) > 1:
                hits.add("NaNs meet")
                open_nans[first + f] = nans
    return np.array(out, dtype=np.float32)


class Stage:
    def __init__(self):
        self.emitted = 0
        self.open_nans: dict[int, set[int]] = {}
        self.hits: set[str] = set()
        self.output = np.zeros(0, dtype=np.float32)  # everything run() fed through

    def process(self, samples) -> np.ndarray:
        out = self._process(as_f32(samples))
        self.emitted += len(out)
        return out


class Downmix(Stage):
    def __init__(self, channels: int):
        super().__init__()
        self.channels = channels

    def _process(self, x) -> np.ndarray:
        return downmix(x, self.channels, self.open_nans, self.emitted, self.hits)


class DcRemoval(Stage):
    COEF = lit("0.995")

    def __init__(self):
        super().__init__()
        self.x_prev = F32(0.0)
        self.y_prev = F32(0.0)

    def _process(self, samples) -> np.ndarray:
        out = []
        with np.errstate(all="ignore"):
            for x in samples:
                y = (self.y_prev * self.COEF) + (x - self.x_prev)
                if is_nan(x) and is_nan(self.x_prev) and quiet_bits(x) != quiet_bits(self.x_prev):
                    self.hits.add("NaNs meet")
                    self.open_nans[self.emitted + len(out)] = {quiet_bits(x), quiet_bits(self.x_prev)}
                out.append(y)
                self.x_prev = x
                # Deliberate: an Inf or NaN output is not kept as y_prev (it
                # would stick in the recursion); the state restarts from 0.
                if finite(y):
                    self.y_prev = y
                else:
                    self.hits.add("state reset")
                    self.y_prev = F32(0.0)
        return np.array(out, dtype=np.float32)


class HighPass(Stage):
    CORNERS = {0: lit("502.65485"), 1: lit("628.31854")}  # 2 pi x 80 Hz, 2 pi x 100 Hz

    def __init__(self, corner: int, rate: int):
        super().__init__()
        fs = F32(rate)
        w0 = self.CORNERS[corner] / fs
        s, c = sincosf(w0)
        alpha = s / lit("1.4142135")
        a0 = alpha + F32(1.0)
        self.b0 = ((c + F32(1.0)) * lit("0.5")) / a0
        self.b1 = -(c + F32(1.0)) / a0
        self.b2 = self.b0
        self.a1 = (c * F32(-2.0)) / a0
        self.a2 = (F32(1.0) - alpha) / a0
        self.z1 = F32(0.0)
        self.z2 = F32(0.0)

    def _process(self, samples) -> np.ndarray:
        out = []
        with np.errstate(all="ignore"):
            for x in samples:
                y = self.z1 + (self.b0 * x)
                out.append(y)
                z1 = self.z2 + ((self.b1 * x) - (self.a1 * y))
                z2 = (self.b2 * x) - (self.a2 * y)
                # Deliberate: a non-finite state restarts both from 0 rather
                # than turning every later output into Inf or NaN.
                if not (finite(z1) and finite(z2)):
                    self.hits.add("state reset")
                    z1 = z2 = F32(0.0)
                self.z1, self.z2 = z1, z2
        return np.array(out, dtype=np.float32)


class GainControl(Stage):
    GATE = lit("0.0031622776")  # -50 dBFS
    MAX_GAIN = lit("31.622776")  # +30 dB
    MIN_GAIN = lit("0.031622775")  # -30 dB

    def __init__(self, target_db: int, rate: int):
        super().__init__()
        fs = F32(rate)
        self.warmup_left = trunc_u64(fs * lit("0.1"))
        self.hold_len = trunc_u64(fs * lit("0.2"))
        self.hold_left = 0
        self.count = 0
        self.target = exp10f(F32(target_db) / F32(20.0))
        self.ms_coef = one_pole(fs, lit("0.4"))
        self.rise_step = exp10f((F32(6.0) / fs) / F32(20.0))
        self.attack_coef = one_pole(fs, lit("0.01"))
        self.warmup_coef = one_pole(fs, lit("0.02"))
        self.ms = F32(0.0)
        self.gain = F32(1.0)

    def _process(self, samples) -> np.ndarray:
        out = []
        with np.errstate(all="ignore"):
            for x in samples:
                out.append(x * self.gain)
                self._update(x)
        return np.array(out, dtype=np.float32)

    def _update(self, x: F32) -> None:
        self.count = min(self.count + 1, U64_MAX)
        inv = F32(1.0) / u64_to_f32(self.count)
        w = inv if inv > self.ms_coef else self.ms_coef
        self.hits.add("running mean" if inv > self.ms_coef else "exponential mean")
        ms = self.ms + ((x * x) - self.ms) * w
        # Deliberate: a mean square that overflowed (or met a NaN) is held at
        # the largest float, so it decays again instead of poisoning the gain.
        if finite(ms):
            self.ms = ms
        else:
            self.hits.add("mean square held")
            self.ms = FLT_MAX
        rms = np.sqrt(self.ms)
        if rms > self.GATE:
            self.hits.add("gate open")
            self.hold_left = self.hold_len
        elif self.hold_left == 0:
            self.hits.add("gated")
            return  # gain and warm-up stay
        else:
            self.hits.add("hold")
            self.hold_left -= 1
        desired = self.target / rms
        if desired < self.MIN_GAIN:
            self.hits.add("desired raised to min")
            desired = self.MIN_GAIN
        if desired > self.MAX_GAIN:
            self.hits.add("desired cut to max")
            desired = self.MAX_GAIN
        if desired > self.gain:
            if self.warmup_left > 0:
                self.hits.add("rise in warm-up")
                self.gain = self.gain + (desired - self.gain) * self.warmup_coef
                self.warmup_left -= 1
            else:
                stepped = self.gain * self.rise_step
                self.hits.add("rise limited" if stepped < desired else "rise to desired")
                self.gain = stepped if stepped < desired else desired
        else:
            self.hits.add("fall in warm-up" if self.warmup_left > 0 else "fall")
            self.gain = self.gain + (desired - self.gain) * self.attack_coef
            if self.warmup_left > 0:
                self.warmup_left -= 1


class Limiter(Stage):
    def __init__(self, ceiling_db: float, rate: int):
        super().__init__()
        fs = F32(rate)
        self.ceiling = exp10f(F32(ceiling_db) / F32(20.0))
        self.gain = F32(1.0)
        self.attack_coef = one_pole(fs, lit("0.0005"))
        self.release_coef = one_pole(fs, lit("0.05"))

    def _process(self, samples) -> np.ndarray:
        out = []
        with np.errstate(all="ignore"):
            for x in samples:
                a = abs(x)
                d = self.ceiling / a if a > self.ceiling else F32(1.0)
                self.hits.add("over ceiling" if a > self.ceiling else "under ceiling")
                coef = self.attack_coef if d < self.gain else self.release_coef
                self.hits.add("attack" if d < self.gain else "release")
                self.gain = self.gain + coef * (d - self.gain)
                y = x * self.gain
                if is_nan(y):
                    self.hits.add("NaN to +0.0")
                    y = F32(0.0)
                else:
                    if y < -self.ceiling:
                        self.hits.add("clamped low")
                        y = -self.ceiling
                    if y > self.ceiling:
                        self.hits.add("clamped high")
                        y = self.ceiling
                out.append(y)
        return np.array(out, dtype=np.float32)


def build(name: str, params: dict):
    """A reference stage by the names run_stage of the test extension takes."""
    if name == "downmix":
        return Downmix(params["channels"])
    if name == "dc":
        return DcRemoval()
    if name == "highpass":
        return HighPass(params["corner"], params["rate"])
    if name == "agc":
        return GainControl(params["target_db"], params["rate"])
    if name == "limiter":
        return Limiter(params["ceiling_db"], params["rate"])
    raise ValueError(f"unknown stage {name!r}")


def run(name: str, params: dict, samples, blocks) -> Stage:
    """Feeds `samples` to a fresh reference stage in blocks of the given sizes;
    the stage returned holds the whole output in `output`. None of these stages
    holds anything at the end, so flushing adds nothing."""
    stage = build(name, params)
    x = as_f32(samples)
    parts, start = [], 0
    for n in blocks:
        parts.append(stage.process(x[start : start + n]))
        start += n
    assert start == len(x), "blocks must cover the samples"
    stage.output = np.concatenate(parts) if parts else np.zeros(0, dtype=np.float32)
    return stage
