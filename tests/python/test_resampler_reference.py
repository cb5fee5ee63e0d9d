"""The plain-Python reference of the resampler still produces the fixture that
the C++ test compares the library against, and agrees with the documented
design figures."""

import math
import random

import resampler_reference as ref


def test_fixture_is_what_the_reference_produces():
    want = "\n".join(ref.fixture_lines()) + "\n"
    assert ref.FIXTURE.read_text() == want


def test_parts_table_rows():
    assert ref.plan(48000, 16000) == ("RationalPolyphase", 1, 3, 637, 637, 637)
    assert ref.plan(16000, 48000) == ("RationalPolyphase", 3, 1, 637, 637, 213)
    assert ref.plan(16000, 8000) == ("RationalPolyphase", 1, 2, 425, 425, 425)
    assert ref.plan(8000, 16000) == ("RationalPolyphase", 2, 1, 425, 425, 213)
    assert ref.plan(384000, 1001)[0] == "Unsupported"
    assert ref.plan(0, 0) == ("ZeroRate",)


def test_sine_against_math_sin_and_half_away_rounding():
    rng = random.Random(5)
    worst = max(abs(ref.sine(x) - math.sin(x)) for x in (rng.uniform(-10, 10) for _ in range(20000)))
    assert worst < 1e-12
    assert ref.round_half_away(2.5) == 3.0 and ref.round_half_away(-2.5) == -3.0
    assert ref.round_half_away(0.49999999999999994) == 0.0


def test_rows_of_8000_to_16000_sum_as_the_part_says():
    r = ref.Reference(8000, 16000)
    s0 = sum(r.coef[:213])
    s1 = sum(r.coef[213:])
    assert abs(s0 - 0.99999685) < 5e-8 and abs(s1 - 1.00000314) < 5e-8
