"""Audio capture, playback and offline WAV reading, with conditioning and voice-activity scoring.

Errors are raised as the classes of ``vorlume.exceptions``, all derived from ``VorlumeError``,
besides Python's own ``TypeError``, ``ValueError``, ``OverflowError`` and ``RuntimeError`` for
bad arguments.
"""

import asyncio
import os
from collections.abc import Sequence
from typing import Any, Literal, Self, SupportsFloat, SupportsIndex, TypeAlias, final

import numpy as np
import numpy.typing as npt

__all__ = [
    "VersionInfo",
    "MicrophoneInfo",
    "SpeakerInfo",
    "MicrophoneBridge",
    "SpeakerBridge",
    "FileBridge",
    "AsyncMicrophoneBridge",
    "AsyncSpeakerBridge",
    "_async_smoke",
    "_numpy_smoke",
]

# An int, or any object whose __index__ gives one.
_Int: TypeAlias = SupportsIndex
# A float, an int, or any object with a float or index conversion (not a str).
_Real: TypeAlias = SupportsFloat | SupportsIndex
# A str path, or an os.PathLike whose path form is a str.
_Path: TypeAlias = str | os.PathLike[str]
# The file bridge's option paths also take bytes.
_AnyPath: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]
# None for the default device, an index into devices(), or a case-insensitive name fragment.
_Device: TypeAlias = int | str | None
# A NumPy bool scalar is accepted wherever a bool is.
_Bool: TypeAlias = bool | np.bool_
# A chunk as delivered: little-endian bytes, or a 1-D array when numpy=True.
_Chunk: TypeAlias = bytes | npt.NDArray[np.int16] | npt.NDArray[np.float32]
# Samples to play: bytes in the configured format, or a C-contiguous 1-D (interleaved) or
# 2-D (frames, channels) int16 or float32 array.
_PlaySamples: TypeAlias = bytes | npt.NDArray[np.int16] | npt.NDArray[np.float32]
# Per-window analysis results: (start, end, probability, is_speech), times in seconds.
_Frame: TypeAlias = tuple[float, float, float, bool]
# A merged speech segment: (start, end) in seconds.
_Segment: TypeAlias = tuple[float, float]

@final
class VersionInfo:
    """The versions of the core library, the audio device layer and this module."""

    @property
    def vorlume(self) -> str:
        """Version of the core library."""
    @property
    def audio_backend(self) -> str:
        """Name and version of the audio device layer, e.g. "libsoundio 2.0.0"."""
    @property
    def binding(self) -> str:
        """Version of this extension module (the package's version)."""

@final
class MicrophoneInfo:
    """One listed input device."""

    @property
    def index(self) -> int:
        """Position in the input device list; what an int `device` selects."""
    @property
    def name(self) -> str:
        """The device's name."""
    @property
    def id(self) -> str:
        """The back end's name in lower case, ":", and the back end's device id."""
    @property
    def max_input_channels(self) -> int:
        """Channel count of the device's default format (0 when it cannot be read)."""
    @property
    def default_sample_rate(self) -> int:
        """Sample rate of the device's default format in Hz (0 when it cannot be read)."""
    @property
    def is_default(self) -> bool:
        """Whether this is the system's default input device."""

@final
class SpeakerInfo:
    """One listed output device."""

    @property
    def index(self) -> int:
        """Position in the output device list; what an int `device` selects."""
    @property
    def name(self) -> str:
        """The device's name."""
    @property
    def id(self) -> str:
        """The back end's name in lower case, ":", and the back end's device id."""
    @property
    def max_output_channels(self) -> int:
        """Channel count of the device's default format (0 when it cannot be read)."""
    @property
    def default_sample_rate(self) -> int:
        """Sample rate of the device's default format in Hz (0 when it cannot be read)."""
    @property
    def is_default(self) -> bool:
        """Whether this is the system's default output device."""

@final
class MicrophoneBridge:
    """Blocking microphone capture: mono chunks of `frames_per_buffer` samples at `sample_rate`.

    The device is opened at its own rate; the chunks are converted, conditioned and scored
    for voice activity on the reading thread. Ranges and the device are checked by `start`.
    """

    def __new__(
        cls,
        sample_rate: _Int,
        channels: _Int,
        frames_per_buffer: _Int,
        format: str,
        device: _Device = None,
        vad: _Bool = False,
        vad_threshold: _Real = 0.5,
        vad_mode: str = ...,
        vad_holdoff: _Int = 0,
        model_path: _Path | None = None,
        numpy: _Bool = False,
        ort_library_path: _Path | None = None,
        denoise: str | None = None,
        denoise_model_path: _Path | None = None,
        highpass: _Int | None = None,
        agc: _Int | None = None,
        limiter: _Real | None = None,
        dc_removal: _Bool = False,
    ) -> Self:
        """Check the options; with `vad=True` and `vad_mode="silero"` (the default mode), load the model.

        `channels` must be 1; `vad_mode` is "silero" or "energy"; `denoise` is
        "fastenhancer-t" and needs `denoise_model_path`; `highpass` is 80 or 100 (Hz);
        `agc` is a target in dBFS (-40 to -3); `limiter` a ceiling in dBFS (-3.0 to 0.0).
        """
    def start(self) -> None:
        """Open the device and start capturing; raises AlreadyRunning while a capture is held."""
    def stop(self) -> None:
        """Stop capturing; a read waiting meanwhile returns what is left. Never fails."""
    def close(self) -> None:
        """The same as `stop`."""
    def read(self, timeout_ms: _Int | None = None) -> _Chunk | None:
        """Wait for the next chunk; None when `timeout_ms` passes first (None waits without limit).

        A read waiting when `stop` is called returns what is left; after a device error, reads
        return what is left, the last chunk shorter, then raise MicrophoneStreamClosed.
        """
    def __enter__(self) -> Self:
        """Start capturing and return the bridge."""
    def __exit__(self, _exc_type: object, _exc_value: object, _traceback: object) -> Literal[False]:
        """Stop capturing; exceptions of the block propagate."""
    def __iter__(self) -> Self:
        """Iterate over chunks, each read without a timeout."""
    def __next__(self) -> _Chunk:
        """Read the next chunk; ends by the read's exception, normally MicrophoneStreamClosed."""
    @staticmethod
    def devices() -> list[MicrophoneInfo]:
        """List the input devices."""
    @staticmethod
    def version() -> VersionInfo:
        """The versions of the core library, the audio device layer and this module."""
    @property
    def is_open(self) -> bool:
        """Whether a capture is held (from a successful start until stop)."""
    @property
    def vad_probability(self) -> float:
        """Voice-activity score of the last chunk read: the Silero probability, or the RMS level."""
    @property
    def vad_holdoff_ms(self) -> int:
        """The `vad_holdoff` given at construction, kept for the caller; the bridge does not use it."""
    @property
    def overrun_count(self) -> int:
        """Capture buffers dropped because reads did not keep pace; 0 with no capture held."""

@final
class SpeakerBridge:
    """Blocking playback of int16 or float32 samples, interleaved over 1 to 32 channels."""

    def __new__(cls, sample_rate: _Int, channels: _Int, format: str, device: _Device = None) -> Self:
        """Keep the settings; ranges and the device are checked by `start`."""
    def start(self) -> None:
        """Open the device and start playing; raises AlreadyRunning while a stream is held."""
    def write(self, samples: _PlaySamples) -> None:
        """Queue samples for playback, waiting while the queue is full."""
    def drain(self) -> None:
        """Wait until everything queued has gone to the device (or playback has stopped)."""
    def stop(self) -> None:
        """Stop playing; samples still queued are not played."""
    def close(self) -> None:
        """The same as `stop`."""
    def __enter__(self) -> Self:
        """Start playing and return the bridge."""
    def __exit__(self, _exc_type: object, _exc_value: object, _traceback: object) -> Literal[False]:
        """Stop playing; exceptions of the block propagate."""
    @staticmethod
    def devices() -> list[SpeakerInfo]:
        """List the output devices."""
    @property
    def is_playing(self) -> bool:
        """Whether a stream is held (from a successful start until stop)."""

@final
class FileBridge:
    """An offline source: a WAV file or samples in memory, conditioned and scored like capture.

    Made only by `open` and `buffer`. `read` delivers mono chunks of at most 1600 samples at
    `sample_rate`; `analyze` takes the whole recording instead. Either way the source is used once.
    """

    @staticmethod
    def open(
        path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
        sample_rate: _Int = 16000,
        format: str = ...,
        vad: _Bool = False,
        vad_threshold: _Real = 0.5,
        vad_mode: str = ...,
        vad_holdoff: _Int = 300,
        model_path: _AnyPath | None = None,
        numpy: _Bool = False,
        ort_library_path: _AnyPath | None = None,
        denoise: str | None = None,
        denoise_model_path: _AnyPath | None = None,
        highpass: _Int | None = None,
        agc: _Int | None = None,
        limiter: _Real | None = None,
        dc_removal: _Bool = False,
    ) -> FileBridge:
        """Read a WAV file (16-bit PCM or 32-bit float) into a new source.

        `format` defaults to "int16" and `vad_mode` to "silero"; the other options are the
        microphone's, and `vad_holdoff` (ms) joins speech segments for `analyze`.
        """
    @staticmethod
    def buffer(
        samples: bytes | Sequence[_Real] | npt.NDArray[Any],
        input_rate: _Int,
        sample_rate: _Int = 16000,
        format: str = ...,
        vad: _Bool = False,
        vad_threshold: _Real = 0.5,
        vad_mode: str = ...,
        vad_holdoff: _Int = 300,
        model_path: _AnyPath | None = None,
        numpy: _Bool = False,
        ort_library_path: _AnyPath | None = None,
        denoise: str | None = None,
        denoise_model_path: _AnyPath | None = None,
        highpass: _Int | None = None,
        agc: _Int | None = None,
        limiter: _Real | None = None,
        dc_removal: _Bool = False,
    ) -> FileBridge:
        """Wrap mono samples at `input_rate` Hz: floats, or float32 little-endian bytes.

        The options are those of `open`.
        """
    def read(self) -> _Chunk | None:
        """The next conditioned chunk, or None once the source is fully delivered.

        Raises FileConsumed after `analyze`.
        """
    def analyze(self) -> tuple[list[_Frame], list[_Segment]]:
        """Score the whole recording: per-window (start, end, probability, is_speech) results and
        merged speech segments (start, end), in seconds. Needs `vad=True`; consumes the source."""
    def close(self) -> None:
        """Release the source; later reads return None. Idempotent."""
    @property
    def vad_probability(self) -> float:
        """Voice-activity score of the last chunk read; 0.0 before the first or with vad off."""
    @property
    def sample_rate(self) -> int:
        """The output rate of every chunk, in Hz."""

@final
class AsyncMicrophoneBridge:
    """The asyncio form of MicrophoneBridge: methods and properties return futures at once.

    The work runs on vorlume's own threads; only `is_open_sync` answers directly. Calling a
    member with no running event loop raises RuntimeError. Cancelling a future does not undo
    its work.
    """

    def __new__(
        cls,
        sample_rate: _Int,
        channels: _Int,
        frames_per_buffer: _Int,
        format: str,
        device: _Device = None,
        vad: _Bool = False,
        vad_threshold: _Real = 0.5,
        vad_mode: str = ...,
        vad_holdoff: _Int = 0,
        model_path: _Path | None = None,
        numpy: _Bool = False,
        ort_library_path: _Path | None = None,
        denoise: str | None = None,
        denoise_model_path: _Path | None = None,
        highpass: _Int | None = None,
        agc: _Int | None = None,
        limiter: _Real | None = None,
        dc_removal: _Bool = False,
    ) -> Self:
        """The same arguments and checks as MicrophoneBridge."""
    def start(self) -> asyncio.Future[tuple[()]]:
        """Open the device and start capturing; resolves to ()."""
    def stop(self) -> asyncio.Future[tuple[()]]:
        """Stop capturing; resolves to (). Never fails."""
    def close(self) -> asyncio.Future[tuple[()]]:
        """The same as `stop`."""
    def read(self, timeout_ms: _Int | None = None) -> asyncio.Future[_Chunk | None]:
        """Resolves to the next chunk, or None when `timeout_ms` passes first."""
    @staticmethod
    def devices() -> asyncio.Future[list[MicrophoneInfo]]:
        """Resolves to the list of input devices."""
    @staticmethod
    def version() -> asyncio.Future[VersionInfo]:
        """Resolves to the versions of the core library, the audio device layer and this module."""
    @property
    def is_open(self) -> asyncio.Future[bool]:
        """Resolves to whether a capture is held."""
    @property
    def is_open_sync(self) -> bool:
        """Whether the last start succeeded and no stop ran since; answers at once."""
    @property
    def vad_probability(self) -> asyncio.Future[float]:
        """Resolves to the voice-activity score of the last chunk read."""
    @property
    def vad_holdoff_ms(self) -> asyncio.Future[int]:
        """Resolves to the `vad_holdoff` given at construction."""

@final
class AsyncSpeakerBridge:
    """The asyncio form of SpeakerBridge: methods and properties return futures at once.

    Operations run one at a time, in the order they reach the bridge; only `is_playing_sync`
    answers directly. `stop` does not drain: await `drain()` first to play everything.
    """

    def __new__(cls, sample_rate: _Int, channels: _Int, format: str, device: _Device = None) -> Self:
        """The same arguments as SpeakerBridge."""
    def start(self) -> asyncio.Future[tuple[()]]:
        """Open the device and start playing; resolves to ()."""
    def write(self, samples: _PlaySamples) -> asyncio.Future[tuple[()]]:
        """Copy `samples` in the call and queue them; resolves to () once queued."""
    def drain(self) -> asyncio.Future[tuple[()]]:
        """Resolves to () once everything queued has gone to the device."""
    def stop(self) -> asyncio.Future[tuple[()]]:
        """Stop playing, without draining; resolves to ()."""
    def close(self) -> asyncio.Future[tuple[()]]:
        """The same as `stop`."""
    @staticmethod
    def devices() -> asyncio.Future[list[SpeakerInfo]]:
        """Resolves to the list of output devices."""
    @property
    def is_playing(self) -> asyncio.Future[bool]:
        """Resolves to whether a stream is held, after the operations ahead of it."""
    @property
    def is_playing_sync(self) -> bool:
        """Whether the last start succeeded and no stop ran since; answers at once."""

def _async_smoke() -> asyncio.Future[int]:
    """Resolves to 42 after 50 ms (a check of the asyncio machinery)."""

def _numpy_smoke() -> npt.NDArray[np.int16]:
    """The int16 array [0, 1, 2, 3, 4] (a check of the NumPy machinery)."""
