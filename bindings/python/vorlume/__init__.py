"""vorlume: audio capture, playback and WAV reading with conditioning and voice-activity scoring.

The native bridges live in ``vorlume._vorlume``; the exception classes in
``vorlume.exceptions``. Importing this package loads neither, so importing it
stays cheap.
"""

from vorlume._version import __version__ as __version__  # made by the build
