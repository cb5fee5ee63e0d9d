import pytest

import vorlume._vorlume as m


@pytest.mark.parametrize("cls", [m.VersionInfo, m.MicrophoneInfo, m.SpeakerInfo])
def test_info_classes_are_not_instantiable(cls):
    assert cls.__module__ == "vorlume._vorlume"
    with pytest.raises(TypeError):
        cls()


def test_speaker_info_fields_and_repr(testext):
    s = testext.device_info(False, 2, "Jo's \"DAC\"", "pulseaudio:dac", 2, 48000, True)
    assert type(s).__name__ == "SpeakerInfo" and type(s).__module__ == "vorlume._vorlume"
    assert (s.index, s.name, s.id, s.max_output_channels, s.default_sample_rate, s.is_default) == (
        2, "Jo's \"DAC\"", "pulseaudio:dac", 2, 48000, True)
    assert repr(s) == str(s) == (
        "SpeakerInfo(index=2, name='Jo's \"DAC\"', id='pulseaudio:dac', max_output_channels=2, "
        "default_sample_rate=48000, is_default=true)"
    )
    assert s != testext.device_info(False, 2, "Jo's \"DAC\"", "pulseaudio:dac", 2, 48000, True)


def test_microphone_info_fields_and_repr(testext):
    mic = testext.device_info(True, 0, "Unknown Device 0", "", 0, 0, False)
    assert type(mic).__name__ == "MicrophoneInfo"
    assert mic.max_input_channels == 0 and not hasattr(mic, "max_output_channels")
    assert repr(mic) == (
        "MicrophoneInfo(index=0, name='Unknown Device 0', id='', max_input_channels=0, "
        "default_sample_rate=0, is_default=false)"
    )


def test_version_info(testext):
    v = testext.version_info()
    assert v.vorlume == "5.2.0" and v.binding == "0.7.1"
    name, _, version = v.audio_backend.partition(" ")
    assert name == "libsoundio" and version[0].isdigit()
    assert repr(v) == f"VersionInfo(vorlume='5.2.0', audio_backend='{v.audio_backend}', binding='0.7.1')"
