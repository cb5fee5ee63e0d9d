"""The version is written once, in CMakeLists.txt; everything else carries it from the build."""

import importlib.metadata
import re

import vorlume
import vorlume._vorlume as m
from conftest import ROOT


def test_every_version_is_the_project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    declared = re.search(r"project\(vorlume VERSION ([0-9]+\.[0-9]+\.[0-9]+)", text)
    assert declared, "CMakeLists.txt declares no project version"
    found = {
        "package metadata": importlib.metadata.version("vorlume"),
        "vorlume.__version__": vorlume.__version__,
        "VersionInfo.binding": m.MicrophoneBridge.version().binding,
    }
    assert found == dict.fromkeys(found, declared.group(1))
