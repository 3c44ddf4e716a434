"""What pyproject.toml cannot say: the native library a wheel carries, the
wheel's platform that follows from it, and the project's addresses.

VEMTCPIP_WHEEL_NATIVE names (by an absolute path) the library to carry: libvemtcpip.so.1 (or its
versioned file), or a folder with x86/VEMTCPIP.dll and, where it was built,
x64/VEMTCPIP.dll, as the Windows SDK lays them out. Without it the wheel is
pure Python and loads the system's library. VEMTCPIP_PROJECT_URL, when set,
is the project's home; its documentation and changes are found under it.
"""
import os
import shutil

from setuptools import Distribution, setup
from wheel.bdist_wheel import bdist_wheel

HERE = os.path.dirname(os.path.abspath(__file__))
NATIVE = os.path.join(HERE, "vemtcpip", "_native")
ELF_PLATFORMS = {0x03: "linux_i686", 0x3E: "linux_x86_64", 0xB7: "linux_aarch64"}
PE_FOLDERS = {"x86": (0x014C, "win32"), "x64": (0x8664, "win_amd64")}


def pe_machine(path):
    with open(path, "rb") as f:
        head = f.read(4096)
    if head[:2] != b"MZ" or len(head) < 0x40:
        return None
    pe = int.from_bytes(head[0x3C:0x40], "little")
    return int.from_bytes(head[pe + 4:pe + 6], "little") if head[pe:pe + 4] == b"PE\0\0" else None


def carry_native(source):
    """Copies the library into the package; the wheel's platform tags."""
    shutil.rmtree(NATIVE, ignore_errors=True)
    os.makedirs(NATIVE)
    if os.path.isdir(source):
        platforms = []
        for folder, (machine, platform) in PE_FOLDERS.items():
            dll = os.path.join(source, folder, "VEMTCPIP.dll")
            if os.path.isfile(dll):
                if pe_machine(dll) != machine:
                    raise SystemExit(f"{dll} is not a {platform} DLL")
                os.makedirs(os.path.join(NATIVE, folder))
                shutil.copyfile(dll, os.path.join(NATIVE, folder, "VEMTCPIP.dll"))
                platforms.append(platform)
        if not platforms:
            raise SystemExit(f"{source} has neither x86/VEMTCPIP.dll nor x64/VEMTCPIP.dll")
        return platforms
    with open(source, "rb") as f:
        head = f.read(20)
    if head[:4] != b"\x7fELF" or int.from_bytes(head[18:20], "little") not in ELF_PLATFORMS:
        raise SystemExit(f"{source} is not a Linux library of a known machine")
    shutil.copyfile(source, os.path.join(NATIVE, "libvemtcpip.so.1"))
    return [ELF_PLATFORMS[int.from_bytes(head[18:20], "little")]]


class NativeWheel(bdist_wheel):
    """A wheel for the platforms of the library it carries. ctypes binds to no
    Python ABI, so one wheel serves every Python 3 of those platforms."""

    platforms = None

    def get_tag(self):
        if self.platforms is None:
            return super().get_tag()
        return "py3", "none", ".".join(self.platforms)


class NativeDistribution(Distribution):
    """Installs into the platform's library folder, as a wheel with a native library must."""

    def has_ext_modules(self):
        return True


source = os.environ.get("VEMTCPIP_WHEEL_NATIVE")
NativeWheel.platforms = carry_native(os.path.abspath(source)) if source else None
home = os.environ.get("VEMTCPIP_PROJECT_URL", "").rstrip("/")
setup(
    cmdclass={"bdist_wheel": NativeWheel},
    distclass=NativeDistribution if source else Distribution,
    package_data={"vemtcpip": ["py.typed"] + (["_native/*", "_native/*/*"] if source else [])},
    license_files=["LICENSE"] if os.path.exists(os.path.join(HERE, "LICENSE")) else [],
    project_urls={"Homepage": home, "Documentation": f"{home}#readme",
                  "Changelog": f"{home}/blob/main/CHANGELOG.md"} if home else {},
)
