"""The C++ conditioning stages against the plain-Python reference
(stage_reference.py), bit for bit, on a table of inputs that reaches every
branch of every stage, each fed in one block and in uneven blocks."""

import functools
import math

import numpy as np
import pytest

import stage_reference as ref

F32 = np.float32
FLT_MAX = float(np.finfo(np.float32).max)


def from_bits(*bits):
    return np.array(bits, dtype=np.uint32).view(np.float32)


# NaNs of both signs, with payloads, signalling and quiet; infinities; zeros of
# both signs; the largest and smallest magnitudes.
SPECIALS = from_bits(
    0x7FC00000, 0xFFC00000, 0x7FC12345, 0xFF800001, 0x7F800001, 0x7F800000, 0xFF800000, 0x80000000,
    0x00000000, 0x7F7FFFFF, 0xFF7FFFFF, 0x00000001, 0x80000001, 0x00800000,
)


def tone(rate, seconds, freq, amplitude, phase=0.0):
    n = int(rate * seconds)
    return (amplitude * np.sin(2 * math.pi * freq * np.arange(n) / rate + phase)).astype(np.float32)


def zeros(rate, seconds):
    return np.zeros(int(rate * seconds), dtype=np.float32)


def cat(*parts):
    return np.concatenate([np.asarray(p, dtype=np.float32) for p in parts])


# Short inputs every stage sees. Each is a function of the rate.
COMMON = {
    "silence": lambda r: zeros(r, 0.05),
    "negative zeros": lambda r: np.full(int(r * 0.02), -0.0, dtype=np.float32),
    "dc offset": lambda r: cat(np.full(int(r * 0.05), 0.25), tone(r, 0.05, 50, 0.01) + F32(-0.5)),
    "tone": lambda r: tone(r, 0.1, 440, 0.5),
    "clipping peaks": lambda r: cat(
        tone(r, 0.02, 300, 1.6), [2.0, -2.0, FLT_MAX, -FLT_MAX, 1e20, -1e20, 3e38, FLT_MAX, FLT_MAX],
        tone(r, 0.02, 300, 1.2), [-FLT_MAX, -FLT_MAX, 0.5], tone(r, 0.01, 300, 0.9)),
    "specials": lambda r: cat(
        tone(r, 0.005, 200, 0.3), SPECIALS, tone(r, 0.005, 200, 0.3), SPECIALS[::-1], SPECIALS,
        zeros(r, 0.002), np.random.default_rng(7).permutation(np.tile(SPECIALS, 3)), tone(r, 0.01, 200, 0.3)),
    "noise": lambda r: (np.random.default_rng(3).standard_normal(int(r * 0.05))
                        * np.geomspace(1e-4, 3.0, int(r * 0.05))).astype(np.float32),
}


def agc_story(r):
    """Silence, a quiet tone the gain rises to meet, a loud tone it falls
    from, silence long enough for the mean square to decay through hold to
    the gate, a quiet tone that opens the gate again, a burst loud enough for
    the lowest gain, values that overflow x*x, and a tone again."""
    return cat(
        zeros(r, 0.05),
        tone(r, 3.0, 220, 0.045),
        tone(r, 0.5, 330, 0.5),
        zeros(r, 4.5),
        tone(r, 0.3, 220, 0.01),
        tone(r, 0.02, 330, 1000.0),
        [1e20, 0.5, float("nan"), 0.5, -3e38],
        tone(r, 0.3, 220, 0.2),
    )


def agc_loud_start(r):
    """Loud from the first sample: the gain falls during warm-up."""
    return cat(tone(r, 0.3, 440, 0.9), zeros(r, 0.5))


def limiter_story(r):
    """Under the ceiling, a run of 2.0, peaks either way, release, NaN, infinities."""
    return cat(
        tone(r, 0.02, 440, 0.5),
        np.full(int(r * 0.01), 2.0),
        tone(r, 0.02, 440, 3.0),
        tone(r, 0.1, 440, 0.3),
        [float("nan"), 0.5, float("inf"), 0.5, float("-inf"), FLT_MAX, -FLT_MAX, -0.0, 0.0],
        tone(r, 0.06, 440, 0.3),
    )


STAGES = [
    ("downmix", {"channels": 1}, 16000),
    ("downmix", {"channels": 2}, 16000),
    ("downmix", {"channels": 6}, 16000),
    ("dc", {}, 16000),
    ("highpass", {"corner": 0, "rate": 16000}, 16000),
    ("highpass", {"corner": 1, "rate": 16000}, 16000),
    ("highpass", {"corner": 0, "rate": 48000}, 48000),
    ("highpass", {"corner": 1, "rate": 44100}, 44100),
    ("highpass", {"corner": 0, "rate": 1000}, 1000),
    ("agc", {"target_db": -20, "rate": 16000}, 16000),
    ("agc", {"target_db": -3, "rate": 1000}, 1000),
    ("agc", {"target_db": -40, "rate": 8000}, 8000),
    ("limiter", {"ceiling_db": 0.0, "rate": 16000}, 16000),
    ("limiter", {"ceiling_db": -1.0, "rate": 48000}, 48000),
    ("limiter", {"ceiling_db": -3.0, "rate": 1000}, 1000),
    # Rates where glibc's expf or sincosf differs from the double result
    # rounded to float32 (the 0.02 s, 0.5 ms, 80 Hz and 100 Hz coefficients),
    # so a reference that skipped libm would fail here.
    ("agc", {"target_db": -20, "rate": 1480}, 1480),
    ("limiter", {"ceiling_db": -1.0, "rate": 2947}, 2947),
    ("highpass", {"corner": 0, "rate": 1276}, 1276),
    ("highpass", {"corner": 1, "rate": 1042}, 1042),
]

STORIES = [
    ("agc", {"target_db": -20, "rate": 1000}, 1000, "agc story", agc_story),
    ("agc", {"target_db": -3, "rate": 16000}, 16000, "agc story", agc_story),
    ("agc", {"target_db": -40, "rate": 1000}, 1000, "agc story", agc_story),
    ("agc", {"target_db": -20, "rate": 44100}, 44100, "agc loud start", agc_loud_start),
    ("agc", {"target_db": -30, "rate": 1001}, 1001, "agc loud start", agc_loud_start),
    ("limiter", {"ceiling_db": 0.0, "rate": 16000}, 16000, "limiter story", limiter_story),
    ("limiter", {"ceiling_db": -3.0, "rate": 8000}, 8000, "limiter story", limiter_story),
    ("dc", {}, 1000, "agc story", agc_story),
    ("highpass", {"corner": 1, "rate": 1000}, 1000, "agc story", agc_story),
]


def case_id(name, params, signal):
    return f"{name}{''.join(f'-{v}' for v in params.values())}-{signal}"


CASES = {
    case_id(name, params, signal): (name, params, rate, make)
    for name, params, rate in STAGES
    for signal, make in COMMON.items()
} | {case_id(name, params, signal): (name, params, rate, make) for name, params, rate, signal, make in STORIES}


@functools.cache
def samples_of(cid):
    name, params, rate, make = CASES[cid]
    x = make(rate)
    if name == "downmix" and params["channels"] > 1:
        # Frames whose channels differ, with a partial frame at the end.
        ch = params["channels"]
        x = cat(*(np.roll(x, 7 * c) for c in range(ch)))
        x = cat(x.reshape(ch, -1).T.reshape(-1), x[:ch - 1])
    return x


def uneven_blocks(n, seed):
    """Sizes 0, 1, a few, odd and large, in a fixed random order."""
    rng = np.random.default_rng(seed)
    sizes, left = [], n
    while left > 0:
        size = min(left, int(rng.choice([0, 1, 2, 3, 5, 64, 127, 480, 1023, 4099])))
        sizes.append(size)
        left -= size
    return sizes + [0]


@functools.cache
def reference(cid, uneven):
    name, params, _, _ = CASES[cid]
    x = samples_of(cid)
    blocks = uneven_blocks(len(x), len(cid)) if uneven else [len(x)]
    return ref.run(name, params, x, blocks), blocks


def differences(got, want, open_nans):
    """Indices where the bits differ, except NaNs whose payload IEEE leaves open."""
    diff = np.nonzero(got != want)[0]
    return [int(i) for i in diff if not (int(i) in open_nans and int(got[i]) in open_nans[int(i)])]


@pytest.mark.parametrize("uneven", [False, True], ids=["one block", "uneven blocks"])
@pytest.mark.parametrize("cid", list(CASES))
def test_stage_matches_reference_bit_for_bit(testext, cid, uneven):
    name, params, _, _ = CASES[cid]
    x = samples_of(cid)
    stage, blocks = reference(cid, uneven)
    want = stage.output.view(np.uint32)
    got = np.frombuffer(testext.run_stage(name, params, x.astype("<f4").tobytes(), blocks), dtype="<u4")
    assert len(got) == len(want)
    bad = differences(got, want, stage.open_nans)
    assert not bad, "first differences (index, want, got): " + ", ".join(
        f"({i}, {want[i]:#010x}, {got[i]:#010x})" for i in bad[:8])
    assert all(int(got[i]) in allowed for i, allowed in stage.open_nans.items())


def test_run_stage_takes_numbers_as_well_as_bytes(testext):
    x = [0.5, -0.0, 1e-40, 2.0]
    assert testext.run_stage("limiter", {"ceiling_db": -1.0, "rate": 8000}, x, [1, 0, 3]) == testext.run_stage(
        "limiter", {"ceiling_db": -1.0, "rate": 8000}, np.array(x, "<f4").tobytes(), [4])


@pytest.mark.parametrize("name, params, samples, blocks, error", [
    ("gate", {}, b"", [], ValueError),
    ("dc", {"rate": 16000}, b"", [], ValueError),
    ("highpass", {"corner": 2, "rate": 16000}, b"", [], ValueError),
    ("highpass", {"corner": 0, "rte": 16000}, b"", [], KeyError),
    ("agc", {"target_db": -200, "rate": 16000}, b"", [], OverflowError),
    ("dc", {}, b"\0" * 8, [1], ValueError),
    ("dc", {}, b"\0" * 7, [1], ValueError),
    ("dc", {}, b"", [-1], OverflowError),
])
def test_run_stage_refuses_what_no_stage_takes(testext, name, params, samples, blocks, error):
    with pytest.raises(error):
        testext.run_stage(name, params, samples, blocks)


def test_uneven_blocks_are_uneven():
    x = samples_of(case_id("agc", {"target_db": -20, "rate": 1000}, "agc story"))
    blocks = uneven_blocks(len(x), 1)
    assert sum(blocks) == len(x) and 0 in blocks and 1 in blocks and len(set(blocks)) > 5


BRANCHES = {
    "downmix": {"copy", "mix", "partial frame dropped", "NaNs meet"},
    "dc": {"state reset", "NaNs meet"},
    "highpass": {"state reset"},
    "agc": {
        "running mean", "exponential mean", "mean square held", "gate open", "hold", "gated",
        "desired raised to min", "desired cut to max", "rise in warm-up", "rise limited", "rise to desired",
        "fall in warm-up", "fall",
    },
    "limiter": {"over ceiling", "under ceiling", "attack", "release", "NaN to +0.0", "clamped low", "clamped high"},
}


@pytest.mark.parametrize("name", list(BRANCHES))
def test_table_reaches_every_branch(name):
    hits = set()
    for cid, (stage_name, _, _, _) in CASES.items():
        if stage_name == name:
            hits |= reference(cid, False)[0].hits
    assert hits == BRANCHES[name]


def test_every_high_pass_corner_and_downmix_width_is_in_the_table():
    assert {p["corner"] for n, p, _, _ in CASES.values() if n == "highpass"} == {0, 1}
    assert {p["channels"] for n, p, _, _ in CASES.values() if n == "downmix"} == {1, 2, 6}


def bits(v):
    return int(np.float32(v).view(np.uint32))


# A few facts the reference must show on its own, so that it and the library
# cannot agree on a shared misreading unnoticed.
def test_reference_edge_cases():
    assert ref.lit("502.65485") == F32(502.654846) and ref.lit("628.31854") == F32(628.31854)
    assert bits(ref.downmix(from_bits(0x80000000, 0x80000000), 2)[0]) == 0x80000000
    assert len(ref.downmix(np.zeros(5, np.float32), 2)) == 2 and len(ref.downmix([1.0], 2)) == 0
    c = F32(0.75)
    y = ref.run("dc", {}, [c] * 3, [3]).output
    assert y[0] == c and y[1] == c * F32(0.995) and abs(y[2] - 0.990025 * 0.75) < 1e-6
    hp = ref.run("highpass", {"corner": 0, "rate": 16000}, np.full(32000, 0.5, np.float32), [32000]).output
    assert hp[0] > 0.4 and abs(hp[-1]) < 1e-5  # float32 rounding leaves a trace
    agc = ref.run("agc", {"target_db": -20, "rate": 16000}, np.zeros(4000, np.float32), [4000])
    assert agc.gain == 1.0 and not agc.output.any()
    agc = ref.run("agc", {"target_db": -20, "rate": 16000}, [0.3], [1])
    assert agc.output[0] == F32(0.3) and agc.ms == F32(0.3) * F32(0.3)
    lim = ref.run("limiter", {"ceiling_db": 0.0, "rate": 16000}, np.full(800, 2.0, np.float32), [800])
    assert np.abs(lim.output).max() <= 1.0 and abs(lim.gain - 0.5) < 1e-6
    lim = ref.run("limiter", {"ceiling_db": 0.0, "rate": 16000}, [float("nan")], [1])
    assert bits(lim.output[0]) == 0
