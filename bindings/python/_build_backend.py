"""The package's build backend. setuptools reads the metadata and gathers the
package's files, in a temporary copy of this folder (setuptools writes build/
and an egg-info into the tree it builds, and a checkout that is built or
installed from must stay as it was); the wheel itself is written here, with
the standard library alone, so that any Python with setuptools builds it:
setuptools before 70.1 makes wheels only through the separate `wheel`
package, which a Python need not have.

VEMTCPIP_WHEEL_NATIVE names (by an absolute path) the library the wheel
carries, stripped of its debug information: libvemtcpip.so.1 (or its
versioned file), or a folder with x86/VEMTCPIP.dll and, where it was built,
x64/VEMTCPIP.dll, as the Windows SDK lays them out. The wheel's platform
follows from it. Without it the wheel is pure Python and loads the system's
library.
"""
import base64
import contextlib
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile
from email.parser import HeaderParser
from typing import Any, Dict, Iterator, List, Optional, Tuple

from setuptools import build_meta as _setuptools

_LEFT_OUT = shutil.ignore_patterns("build", "dist", "*.egg-info", "__pycache__", ".mypy_cache", "tests", "_native")
# The licence is the project's, kept once at its top: in a checkout, and
# where the installed development files put it.
_LICENCES = [os.path.join("..", "..", "LICENSE"), os.path.join("..", "..", "..", "doc", "vemtcpip", "LICENSE")]
_ELF_PLATFORMS = {0x03: "linux_i686", 0x3E: "linux_x86_64", 0xB7: "linux_aarch64"}
_PE_FOLDERS = {"x86": (0x014C, "win32"), "x64": (0x8664, "win_amd64")}
# GNU strip reads x86 ELF and PE; another machine's ELF needs its own.
_STRIP = {"linux_aarch64": "aarch64-linux-gnu-strip"}


@contextlib.contextmanager
def _in_a_copy() -> Iterator[str]:
    here = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="vemtcpip-build-") as scratch:
        copy = os.path.join(scratch, "src")
        shutil.copytree(here, copy, ignore=_LEFT_OUT)
        for licence in _LICENCES:
            if not os.path.exists(os.path.join(copy, "LICENSE")) and os.path.isfile(licence):
                shutil.copyfile(licence, os.path.join(copy, "LICENSE"))
        os.chdir(copy)
        try:
            yield scratch
        finally:
            os.chdir(here)


def _pe_header(path: str) -> Tuple[Optional[int], int]:
    """A DLL's machine, and how many COFF symbols it carries (none once stripped)."""
    with open(path, "rb") as f:
        head = f.read(4096)
    if head[:2] != b"MZ" or len(head) < 0x40:
        return None, 0
    pe = int.from_bytes(head[0x3C:0x40], "little")
    if head[pe:pe + 4] != b"PE\0\0":
        return None, 0
    return int.from_bytes(head[pe + 4:pe + 6], "little"), int.from_bytes(head[pe + 16:pe + 20], "little")


def _strip(path: str, platform: str) -> None:
    if platform.startswith("win") and _pe_header(path)[1] == 0:
        return  # stripped already, as the SDK's DLLs are
    tool = shutil.which(_STRIP.get(platform, "strip")) or shutil.which("strip")
    if tool is None:
        raise SystemExit("the wheel's library is stripped of its debug information: that needs strip (binutils)")
    subprocess.run([tool, "--strip-unneeded", path], check=True)


def _carry_native(source: str, native: str) -> List[str]:
    """Copies the library, stripped, into the package; the wheel's platforms."""
    os.makedirs(native)
    carried: List[Tuple[str, str]] = []
    if os.path.isdir(source):
        for folder, (machine, platform) in _PE_FOLDERS.items():
            dll = os.path.join(source, folder, "VEMTCPIP.dll")
            if os.path.isfile(dll):
                if _pe_header(dll)[0] != machine:
                    raise SystemExit(f"{dll} is not a {platform} DLL")
                os.makedirs(os.path.join(native, folder))
                carried.append((os.path.join(native, folder, "VEMTCPIP.dll"), platform))
                shutil.copyfile(dll, carried[-1][0])
        if not carried:
            raise SystemExit(f"{source} has neither x86/VEMTCPIP.dll nor x64/VEMTCPIP.dll")
    else:
        with open(source, "rb") as f:
            head = f.read(20)
        machine = int.from_bytes(head[18:20], "little")
        if head[:4] != b"\x7fELF" or machine not in _ELF_PLATFORMS:
            raise SystemExit(f"{source} is not a Linux library of a known machine")
        carried.append((os.path.join(native, "libvemtcpip.so.1"), _ELF_PLATFORMS[machine]))
        shutil.copyfile(source, carried[0][0])
    for path, platform in carried:
        _strip(path, platform)
    return [platform for _, platform in carried]


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _write_wheel(directory: str, staged: str, egg_info: str, platforms: Optional[List[str]]) -> str:
    with open(os.path.join(egg_info, "PKG-INFO"), encoding="utf-8") as f:
        metadata = f.read()
    headers = HeaderParser().parsestr(metadata)
    name, version = headers["Name"], headers["Version"]
    tags = [f"py3-none-{platform}" for platform in platforms] if platforms else ["py3-none-any"]
    filename = f"{name}-{version}-py3-none-{'.'.join(platforms) if platforms else 'any'}.whl"
    info = f"{name}-{version}.dist-info"

    files: List[Tuple[str, bytes]] = []
    for folder, _, names in sorted(os.walk(staged)):
        for file in sorted(names):
            path = os.path.join(folder, file)
            with open(path, "rb") as f:
                files.append((os.path.relpath(path, staged).replace(os.sep, "/"), f.read()))
    files.append((f"{info}/METADATA", metadata.encode("utf-8")))
    # A wheel with a native library installs into the platform's library folder.
    wheel = ["Wheel-Version: 1.0", "Generator: vemtcpip _build_backend",
             f"Root-Is-Purelib: {'false' if platforms else 'true'}"] + [f"Tag: {tag}" for tag in tags]
    files.append((f"{info}/WHEEL", ("\n".join(wheel) + "\n").encode()))
    for licence in headers.get_all("License-File") or []:
        with open(licence, "rb") as f:
            files.append((f"{info}/{licence}", f.read()))
    with open(os.path.join(egg_info, "top_level.txt"), "rb") as f:
        files.append((f"{info}/top_level.txt", f.read()))
    record = [_record_line(n, d) for n, d in files] + [f"{info}/RECORD,,"]
    files.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))

    # The same inputs make the same wheel: fixed times and modes.
    with zipfile.ZipFile(os.path.join(directory, filename), "w", zipfile.ZIP_DEFLATED) as archive:
        for entry, data in files:
            member = zipfile.ZipInfo(entry, date_time=(1980, 1, 1, 0, 0, 0))
            member.external_attr = 0o644 << 16
            member.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(member, data)
    return filename


def get_requires_for_build_wheel(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    return []


def build_wheel(wheel_directory: str, config_settings: Optional[Dict[str, Any]] = None,
                metadata_directory: Optional[str] = None) -> str:
    target = os.path.abspath(wheel_directory)
    source = os.environ.get("VEMTCPIP_WHEEL_NATIVE")
    with _in_a_copy() as scratch:
        platforms = _carry_native(os.path.abspath(source), os.path.join("vemtcpip", "_native")) if source else None
        staged, egg_base = os.path.join(scratch, "staged"), os.path.join(scratch, "egg")
        os.makedirs(egg_base)
        subprocess.run([sys.executable, "setup.py", "-q", "egg_info", "--egg-base", egg_base,
                        "build_py", "--build-lib", staged], check=True, stdout=subprocess.DEVNULL)
        (egg_info,) = [os.path.join(egg_base, e) for e in os.listdir(egg_base) if e.endswith(".egg-info")]
        return _write_wheel(target, staged, egg_info, platforms)


def get_requires_for_build_sdist(config_settings: Optional[Dict[str, Any]] = None) -> List[str]:
    with _in_a_copy():
        return list(_setuptools.get_requires_for_build_sdist(config_settings))


def build_sdist(sdist_directory: str, config_settings: Optional[Dict[str, Any]] = None) -> str:
    target = os.path.abspath(sdist_directory)
    with _in_a_copy():
        return str(_setuptools.build_sdist(target, config_settings))
