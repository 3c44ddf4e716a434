"""The package's build backend: setuptools', run in a temporary copy of this
folder. setuptools writes build/ and an egg-info into the tree it builds, and
pip builds in the tree it is given: a checkout that is built or installed
from must stay as it was."""
import contextlib
import os
import shutil
import tempfile
from typing import Any, Dict, Iterator, List, Optional

from setuptools import build_meta as _setuptools

_LEFT_OUT = shutil.ignore_patterns("build", "dist", "*.egg-info", "__pycache__", ".mypy_cache", "tests", "_native")
# The licence is the project's, kept once at its top: in a checkout, and
# where the installed development files put it.
_LICENCES = [os.path.join("..", "..", "LICENSE"), os.path.join("..", "..", "..", "doc", "vemtcpip", "LICENSE")]


@contextlib.contextmanager
def _in_a_copy() -> Iterator[None]:
    here = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="vemtcpip-build-") as scratch:
        copy = os.path.join(scratch, "src")
        shutil.copytree(here, copy, ignore=_LEFT_OUT)
        for licence in _LICENCES:
            if not os.path.exists(os.path.join(copy, "LICENSE")) and os.path.isfile(licence):
                shutil.copyfile(licence, os.path.join(copy, "LICENSE"))
        os.chdir(copy)
        try:
            yield
        finally:
            os.chdir(here)


def _absolute(path: Optional[str]) -> Optional[str]:
    return os.path.abspath(path) if path else path


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    with _in_a_copy():
        return list(_setuptools.get_requires_for_build_wheel(config_settings))


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    with _in_a_copy():
        return list(_setuptools.get_requires_for_build_sdist(config_settings))


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    target = os.path.abspath(metadata_directory)
    with _in_a_copy():
        return str(_setuptools.prepare_metadata_for_build_wheel(target, config_settings))


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                metadata_directory: Optional[str] = None) -> str:
    target = os.path.abspath(wheel_directory)
    with _in_a_copy():
        return str(_setuptools.build_wheel(target, config_settings, _absolute(metadata_directory)))


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    target = os.path.abspath(sdist_directory)
    with _in_a_copy():
        return str(_setuptools.build_sdist(target, config_settings))
