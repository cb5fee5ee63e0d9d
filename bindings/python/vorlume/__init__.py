"""vorlume: audio capture, playback and WAV reading with conditioning and voice-activity scoring.

The native bridges live in ``vorlume._vorlume``; the exception classes in
``vorlume.exceptions``. Importing this package loads neither, so importing it
stays cheap.
"""

__version__ = "0.7.1"
