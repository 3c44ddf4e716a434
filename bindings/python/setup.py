"""What pyproject.toml cannot say: the native library the wheel carries, when
the build backend (_build_backend.py) has put one in vemtcpip/_native, and
the project's addresses. VEMTCPIP_PROJECT_URL, when set, is the project's
home (CMake's VEMTCPIP_PROJECT_URL); its documentation and changes are found
under it.
"""
import os

from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))
native = os.path.isdir(os.path.join(HERE, "vemtcpip", "_native"))
home = os.environ.get("VEMTCPIP_PROJECT_URL", "").rstrip("/")
setup(
    package_data={"vemtcpip": ["py.typed"] + (["_native/*", "_native/*/*"] if native else [])},
    license_files=["LICENSE"] if os.path.exists(os.path.join(HERE, "LICENSE")) else [],
    project_urls={"Homepage": home, "Documentation": f"{home}#readme",
                  "Changelog": f"{home}/blob/main/CHANGELOG.md"} if home else {},
)
