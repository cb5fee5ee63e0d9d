"""The comparison the loopback tests share: it lets through what a starved
sound server does to a recording and nothing else."""

import numpy as np
import pytest

from conftest import assert_heard, noise

SIG = noise(4800, seed=9)
PCM = (noise(4800, seed=3) * 32767).astype(np.int16)
STEREO = np.stack([SIG + 0.75, SIG - 0.75], axis=1)


def z(n, channels=0):
    return np.zeros((n, channels) if channels else n, np.float32)


def swapped(x, i):
    x = x.copy()
    x[[i, i + 1]] = x[[i + 1, i]]
    return x


def nudged(x, i):
    x = x.copy()
    x[i] = np.nextafter(x[i], np.float32(1))
    return x


def zeroed(x, i):
    x = x.copy()
    x[i] = 0
    return x


# (recording, played, extra demands, whether it passes)
CASES = {
    "whole": (np.r_[z(99), SIG, z(7)], SIG, {"end": True}, True),
    "two periods lost": (np.r_[z(5), SIG[:1000], z(960), SIG[1960:], z(5)], SIG, {"end": True}, True),
    "periods lost, fewer dropped": (np.r_[SIG[:1000], z(1440), SIG[1480:]], SIG, {}, True),
    "late, nothing lost": (np.r_[SIG[:1000], z(37), SIG[1000:]], SIG, {}, True),
    "stereo period lost": (np.r_[STEREO[:700], z(480, 2), STEREO[1180:]], STEREO, {}, True),
    "one LSB off": (nudged(SIG, 2000), SIG, {}, False),
    "scaled": (SIG * 0.5, SIG, {}, False),
    "two samples swapped": (swapped(SIG, 3000), SIG, {}, False),
    "pieces reordered": (np.r_[SIG[2400:], z(480), SIG[:2400]], SIG, {"share": 0.1}, False),
    "piece repeated": (np.r_[SIG[:2000], z(480), SIG[1500:]], SIG, {}, False),
    "one sample zeroed": (zeroed(SIG, 1000), SIG, {}, False),
    "more lost than the silence lasts": (np.r_[SIG[:1000], z(480), SIG[2000:]], SIG, {}, False),
    "less than a period lost": (np.r_[SIG[:1000], z(100), SIG[1100:]], SIG, {}, False),
    "channels swapped": (STEREO[:, ::-1], STEREO, {}, False),
    "tail cut": (np.r_[SIG[:-1], z(480)], SIG, {"end": True}, False),
    "most of it lost": (np.r_[SIG[:1000], z(480), SIG[1480:2000]], SIG, {}, False),
    "int16 scaled by 32767": (PCM / np.float32(32767), PCM / np.float32(32768), {}, False),
    "int16 high byte only": ((PCM & ~0xFF).astype(np.float32) / 32768, PCM / np.float32(32768), {}, False),
}


@pytest.mark.parametrize("case", CASES)
def test_only_what_a_starved_server_does_passes(case):
    heard, played, demands, passes = CASES[case]
    if passes:
        assert_heard(heard, played, **demands)
    else:
        with pytest.raises(AssertionError):
            assert_heard(heard, played, **demands)
