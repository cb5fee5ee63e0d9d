"""An independent reference for the resampler, in plain
Python floats: IEEE doubles, each operation rounded on its own (CPython never
fuses a multiply and an add), rounded to 32-bit floats through `struct`.

It writes tests/fixtures/resampler_reference.txt, which the C++ test
tests/cpp/resampler/python_fixture_test.cpp compares the library against bit
for bit, and which tests/python/test_resampler_reference.py checks this
module still produces.

    python tests/python/resampler_reference.py          # print the fixture
    python tests/python/resampler_reference.py --write  # rewrite the file
"""

from __future__ import annotations

import math
import struct
import sys
from pathlib import Path

FIXTURE = Path(__file__).resolve().parents[1] / "fixtures" / "resampler_reference.txt"

TWO_PI = 6.283185307179586
PI = 3.141592653589793
HALF_PI = 1.5707963267948966
MAX_TAPS = 4194304


def f32(x: float) -> float:
    """x rounded to the nearest 32-bit float (ties to even), as a Python float."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def f32_bits(x: float) -> int:
    return struct.unpack("<I", struct.pack("<f", x))[0]


def _inv_factorial(n: int) -> float:
    f = 1
    for i in range(2, n + 1):
        f *= i
    return 1.0 / float(f)  # n! <= 19! is exact in double: the division rounds once


_C = {n: (-1.0 if ((n - 1) // 2) % 2 else 1.0) * _inv_factorial(n) for n in range(3, 20, 2)}


def round_half_away(q: float) -> float:
    """Nearest integer, halves away from zero (C's round), as a float."""
    t = float(math.trunc(q))
    if abs(q - t) >= 0.5:  # q - trunc(q) is exact
        t += math.copysign(1.0, q)
    return t


def sine(x: float) -> float:
    k = round_half_away(x / TWO_PI)
    r = x - (k * TWO_PI)
    if r > HALF_PI:
        r = PI - r
    elif r < -HALF_PI:
        r = -PI - r
    s = r * r
    p = _C[19]
    for n in (17, 15, 13, 11, 9, 7, 5, 3):
        p = s * p
        p = p + _C[n]
    p = s * p
    p = p + 1.0
    return r * p


def i0q(q: float) -> float:
    total = 1.0
    term = 1.0
    k = 1
    while True:
        kd = float(k)
        term = (q * term) / (kd * kd)
        nxt = total + term
        if nxt == total:
            return total
        total = nxt
        k += 1


def plan(in_rate: int, out_rate: int):
    """(variant, L, M, B, N, T) or ('ZeroRate',) / ('Unsupported', N)."""
    if in_rate == 0 or out_rate == 0:
        return ("ZeroRate",)
    if in_rate == out_rate:
        return ("Passthrough",)
    g = math.gcd(in_rate, out_rate)
    L, M = out_rate // g, in_rate // g
    mn = float(min(in_rate, out_rate))
    if L <= 1024:
        variant, F = "RationalPolyphase", float(out_rate) * float(M)
    else:
        variant, F = "InterpolatedPolyphase", float(in_rate) * 512.0
    t1 = mn * 0.025
    t2 = t1 + t1
    t3 = t2 / F
    t4 = t3 * 7.1785392134526775
    t5 = 76.05 / t4
    t6 = t5 + 1.0
    B = math.ceil(t6)
    if variant == "RationalPolyphase":
        rem = (B - 1) % (2 * M)
        N = B if rem == 0 else B + (2 * M - rem)
    else:
        N = B | 1
    if N > MAX_TAPS:
        return ("Unsupported", N)
    T = -(-N // L) if variant == "RationalPolyphase" else N // 512 + 1
    if variant == "InterpolatedPolyphase":
        L = M = 0
    return (variant, L, M, B, N, T)


class Reference:
    def __init__(self, in_rate: int, out_rate: int):
        p = plan(in_rate, out_rate)
        assert p[0] in ("RationalPolyphase", "InterpolatedPolyphase"), p
        self.in_rate, self.out_rate = in_rate, out_rate
        self.interp = p[0] == "InterpolatedPolyphase"
        g = math.gcd(in_rate, out_rate)
        self.L, self.M = out_rate // g, in_rate // g
        N, T = p[4], p[5]
        self.T = T
        mn = float(min(in_rate, out_rate))
        F = float(in_rate) * 512.0 if self.interp else float(out_rate) * float(self.M)
        c = (N - 1) // 2
        wc = ((mn * 0.4875) * TWO_PI) / F
        i0b = i0q(17.2144499409)
        h = [0.0] * N
        cd = float(c)
        for i in range(N):
            if i == c:
                v = wc / PI
            else:
                n = float(i - c)
                v = sine(wc * n) / (n * PI)
            r = (float(i) - cd) / cd
            t = 1.0 - r * r
            if t < 0.0:
                t = 0.0
            a = (math.sqrt(t) * 8.29806) * 0.5
            w = i0q(a * a) / i0b
            h[i] = v * w
        S = 0.0
        for v in h:
            S = S + v
        gn = 1.0 / S
        h = [v * gn for v in h]
        P = 512 if self.interp else self.L
        self.P = P
        coef = [0.0] * (T * P)
        scale = float(P)
        for ph in range(P):
            for k in range(T):
                i = k * P + ph
                if i < N:
                    coef[ph * T + k] = f32(h[i] * scale)
        self.coef = coef

    def table_bytes(self) -> bytes:
        return struct.pack("<%df" % len(self.coef), *self.coef)

    def output_schedule(self, count: int):
        """(n, phase or h) of outputs 0 .. count-1 (the streaming counters)."""
        out = []
        n, ph = 0, 0
        step_m = self.in_rate if self.interp else self.M
        step_l = self.out_rate if self.interp else self.L
        for _ in range(count):
            out.append((n, ph))
            s = ph + step_m
            n += s // step_l
            ph = s % step_l
        return out

    def output(self, x, n: int, ph: int) -> float:
        """One output, computed as documented, from the input list x (zeros before it)."""
        T, C = self.T, self.coef
        y = 0.0
        if not self.interp:
            base = ph * T
            for k in range(T):
                j = n - k
                xv = x[j] if 0 <= j < len(x) else 0.0
                y = y + C[base + k] * xv
            return f32(y)
        hh = 512 * ph
        m = hh // self.out_rate
        frac = float(hh % self.out_rate) / float(self.out_rate)
        base = m * T
        for k in range(T):
            a = C[base + k]
            if m < 511:
                b = C[base + T + k]
            else:
                b = C[k + 1] if k + 1 < T else 0.0
            d = b - a
            d = frac * d
            cc = d + a
            j = n - k
            xv = x[j] if 0 <= j < len(x) else 0.0
            y = y + cc * xv
        return f32(y)


def fnv1a64(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def make_input(ref: Reference, count: int, seed: int):
    """Noise from a 64-bit LCG (24-bit values, exact in float), then, for
    outputs spaced at least 2T inputs apart, a pair of samples whose products
    are huge and cancel exactly, so that the order of the additions shows in
    the float result (see the C++ test). Returns (x, target outputs)."""
    s = seed & 0xFFFFFFFFFFFFFFFF
    x = []
    for _ in range(count):
        s = (s * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
        x.append(float((s >> 40) - 8388608) / 8388608.0)
    T, C = ref.T, ref.coef
    targets = []
    last = None
    step_m = ref.in_rate if ref.interp else ref.M
    step_l = ref.out_rate if ref.interp else ref.L
    n, ph, j = 0, 0, 0
    while n < count:
        if ref.interp:
            ok = (512 * ph) % ref.out_rate == 0 and (512 * ph) // ref.out_rate < 511
            row = (512 * ph) // ref.out_rate
        else:
            ok, row = True, ph
        if ok and n >= T and (last is None or n - last >= 2 * T):
            r = C[row * T:(row + 1) * T]
            peak = max(abs(v) for v in r)
            a, b = 0, T - 1
            while a < b and abs(r[a]) < peak / 1024.0:
                a += 1
            while b > a and abs(r[b]) < peak / 1024.0:
                b -= 1
            if a + 8 < b:
                x[n - a] = math.ldexp(r[b], 56)
                x[n - b] = -math.ldexp(r[a], 56)
                last = n
                targets.append(j)
        s2 = ph + step_m
        n += s2 // step_l
        ph = s2 % step_l
        j += 1
    return x, targets


PLAN_PAIRS = [
    (48000, 16000), (16000, 48000), (16000, 8000), (8000, 16000), (44100, 16000), (48000, 44100),
    (44100, 48000), (1, 1024), (1, 1025), (48000, 16001), (384000, 1001), (43264, 1119), (39707, 1027),
    (0, 16000), (16000, 0), (0, 0), (16000, 16000),
]

# (in, out, inputs, seed, outputs to list: "all" or explicit windows)
CASES = [
    (8000, 16000, 3000, 1, "all"),  # with a flush
    (16000, 48000, 20000, 4, "windows"),
    (44100, 16000, 60000, 3, "windows"),
    (48000, 16001, 100000, 2, "windows"),  # output 1 already uses row m = 511
]


def fixture_lines():
    lines = ["# Generated by tests/python/resampler_reference.py (plain Python floats). Do not edit."]
    for i, o in PLAN_PAIRS:
        p = plan(i, o)
        lines.append("plan %d %d %s" % (i, o, " ".join(str(v) for v in p)))
    for in_rate, out_rate, count, seed, which in CASES:
        ref = Reference(in_rate, out_rate)
        x, targets = make_input(ref, count, seed)
        lines.append("case %d %d %d %d table_fnv=%016x targets=%s" % (
            in_rate, out_rate, count, seed, fnv1a64(ref.table_bytes()), ",".join(map(str, targets)) or "-"))
        total = -(-count * out_rate // in_rate)
        if which == "all":
            # Every output of the input, then a flush (T - 1 zeros).
            total_flush = -(-(count + ref.T - 1) * out_rate // in_rate)
            xs = x + [0.0] * (ref.T - 1)
            picks = range(total_flush)
        else:
            xs = x
            picks = sorted(set(range(0, 40)) | {j + d for j in targets for d in range(-6, 7)})
            picks = [j for j in picks if 0 <= j < total]
        sched = ref.output_schedule(max(picks) + 1)
        for j in picks:
            n, ph = sched[j]
            lines.append("out %d %08x" % (j, f32_bits(ref.output(xs, n, ph))))
        lines.append("end")
    return lines


def main(argv):
    text = "\n".join(fixture_lines()) + "\n"
    if "--write" in argv:
        FIXTURE.parent.mkdir(parents=True, exist_ok=True)
        FIXTURE.write_text(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main(sys.argv[1:])
