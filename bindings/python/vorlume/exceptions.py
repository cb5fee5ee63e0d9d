"""Exception classes raised by vorlume.

Every class keeps all of its constructor arguments in ``args``: the message
first, then (for some) the path and the reason.
"""

__all__ = [
    "VorlumeError", "AlreadyRunning", "MicrophoneStreamClosed", "DeviceFailed", "OnnxBackendFailed",
    "ChannelsOutOfRange", "MultichannelNotSupported", "DeviceEnumerationFailed", "DeviceIndexOutOfRange",
    "MicrophoneNotFound", "ForkAfterOrtInit", "FramesPerBufferOutOfRange", "InvalidFormat",
    "MultipleDevicesMatch", "NoMicrophoneFound", "NoSpeakerFound", "NotAnInputDevice", "SpeakerNotFound",
    "SpeakerStreamClosed", "PermissionDenied", "SampleRateOutOfRange", "AgcTargetOutOfRange",
    "LimiterCeilingOutOfRange", "StreamOpenFailed", "StreamStartFailed", "VadSampleRateUnsupported",
    "VadThresholdOutOfRange", "FileReadFailed", "FileConsumed", "WavInvalid", "VadNotConfigured",
    "VadModelLoadFailed", "ModelLoadFailed", "OrtError", "OrtInitFailed", "OrtSessionBuildFailed",
    "OrtThreadsConfigFailed", "OrtTensorCreateFailed", "OrtTensorExtractFailed", "OrtInferenceFailed",
    "OrtPathError", "OrtLoadFailed", "OrtPathInvalid",
]


def _message(self):
    # These classes carry the path (and reason) beside the message; str()
    # shows the message alone, as it does for the one-argument classes.
    return str(self.args[0]) if self.args else ""


class VorlumeError(Exception):
    """Base class of every vorlume error; also raised itself for unsupported rate conversions."""


class AlreadyRunning(VorlumeError):
    """start() was called on a stream that is already running."""


class MicrophoneStreamClosed(VorlumeError):
    """The capture is not running, or has nothing left to read."""


class DeviceFailed(VorlumeError):
    """A running audio device reported an error."""


class OnnxBackendFailed(VorlumeError):
    """The ONNX inference back end failed."""


class ChannelsOutOfRange(VorlumeError):
    """The channel count is outside the supported range."""


class MultichannelNotSupported(VorlumeError):
    """Capture supports mono only."""


class DeviceEnumerationFailed(VorlumeError):
    """The audio devices could not be listed."""


class DeviceIndexOutOfRange(VorlumeError):
    """No device has the given index."""


class MicrophoneNotFound(VorlumeError):
    """No input device matches the given name."""


class ForkAfterOrtInit(VorlumeError):
    """ONNX Runtime was initialised in the parent of this forked process."""


class FramesPerBufferOutOfRange(VorlumeError):
    """frames_per_buffer is outside the supported range."""


class InvalidFormat(VorlumeError):
    """The sample format is neither 'int16' nor 'float32'."""


class MultipleDevicesMatch(VorlumeError):
    """More than one device matches the given name."""


class NoMicrophoneFound(VorlumeError):
    """The system has no input device."""


class NoSpeakerFound(VorlumeError):
    """The system has no output device."""


class NotAnInputDevice(VorlumeError):
    """The device cannot capture."""


class SpeakerNotFound(VorlumeError):
    """No output device matches the given name."""


class SpeakerStreamClosed(VorlumeError):
    """The playback is not running or has been closed."""


class PermissionDenied(VorlumeError):
    """Access to the audio device was denied."""


class SampleRateOutOfRange(VorlumeError):
    """The sample rate is outside 1000 to 384000 Hz."""


class AgcTargetOutOfRange(VorlumeError):
    """The gain-control target is outside -40 to -3 dBFS."""


class LimiterCeilingOutOfRange(VorlumeError):
    """The limiter ceiling is outside -3.0 to 0.0 dBFS."""


class StreamOpenFailed(VorlumeError):
    """The audio stream could not be opened."""


class StreamStartFailed(VorlumeError):
    """The audio stream could not be started."""


class VadSampleRateUnsupported(VorlumeError):
    """Silero voice activity runs at 8000 or 16000 Hz only."""


class VadThresholdOutOfRange(VorlumeError):
    """The voice-activity threshold is outside 0.0 to 1.0."""


class FileReadFailed(VorlumeError):
    """The audio file could not be read."""


class FileConsumed(VorlumeError):
    """The file has been read to its end; construct a new one for another pass."""


class WavInvalid(VorlumeError):
    """The file is not a WAV file vorlume can read."""


class VadNotConfigured(VorlumeError):
    """Analysis needs a voice-activity configuration."""


class VadModelLoadFailed(VorlumeError):
    """The Silero model could not be loaded. args: (message, path)."""

    __str__ = _message


class ModelLoadFailed(VorlumeError):
    """A model could not be loaded. args: (message, path)."""

    __str__ = _message


class OrtError(VorlumeError):
    """Base class of the ONNX Runtime errors."""


class OrtInitFailed(OrtError):
    """ONNX Runtime could not be initialised."""


class OrtSessionBuildFailed(OrtError):
    """An inference session could not be configured."""


class OrtThreadsConfigFailed(OrtError):
    """The inference thread count could not be set."""


class OrtTensorCreateFailed(OrtError):
    """An input tensor could not be created."""


class OrtTensorExtractFailed(OrtError):
    """An output tensor could not be read."""


class OrtInferenceFailed(OrtError):
    """An inference run failed."""


class OrtPathError(OrtError):
    """Base class of the ONNX Runtime library path errors."""


class OrtLoadFailed(OrtPathError):
    """The ONNX Runtime library could not be loaded. args: (message, path)."""

    __str__ = _message


class OrtPathInvalid(OrtPathError):
    """The ONNX Runtime library path is not usable. args: (message, path, reason)."""

    __str__ = _message
