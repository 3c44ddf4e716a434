"""The records as ctypes lays them out, against the C header itself: the
package's tables become static assertions that a C compiler checks, natively
for the 64-bit table and with a 32-bit Windows compiler for the 32-bit one."""
import os
import re
import shutil
import subprocess

import pytest

from vemtcpip import native
from conftest import REPO


def assertions(pointer_size):
    lines = ["#include <stddef.h>", '#include "vemtcpip.h"']
    for record, (size, offsets) in native.LAYOUTS[pointer_size].items():
        lines.append(f"_Static_assert(sizeof({record}) == {size}, \"{record}\");")
        lines += [f"_Static_assert(offsetof({record}, {field}) == {offset}, \"{record}.{field}\");"
                  for field, offset in offsets.items()]
        # Every field of the header's record is in the table: the last one ends the record.
        last = list(offsets)[-1]
        width = 8 if record == "SOCKET_INFO" else 4 if record == "DATA_INFO" else None
        if width:
            lines.append(f"_Static_assert(offsetof({record}, {last}) + {width} == sizeof({record}), \"end\");")
    return "\n".join(lines) + "\n"


COMPILERS = {8: os.environ.get("VEMTCPIP_CC", "cc"), 4: os.environ.get("VEMTCPIP_CC32", "i686-w64-mingw32-gcc")}


def test_this_process_lays_the_records_out_as_its_table():
    size = native.ctypes.sizeof(native.ctypes.c_void_p)
    assert {name: native.layout_of(record) for name, record in native.RECORDS.items()} == native.LAYOUTS[size]


@pytest.mark.parametrize("pointer_size", [8, 4])
def test_the_table_matches_the_header(tmp_path, pointer_size):
    compiler = shutil.which(COMPILERS[pointer_size])
    if compiler is None:
        pytest.skip(f"no {COMPILERS[pointer_size]} to compile the {pointer_size * 8}-bit layout")
    source = tmp_path / "layout.c"
    source.write_text(assertions(pointer_size))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # a sanitizer's runtime is for us only
    # vemtcpip.h includes the version header that the build generates; run
    # by hand, without the build's, a stand-in made from its template does.
    generated = os.environ.get("VEMTCPIP_GENERATED_INCLUDE")
    if not generated:
        template = (REPO / "cmake/vemtcpip_version.h.in").read_text()
        (tmp_path / "vemtcpip_version.h").write_text(re.sub(r"@[A-Z_]+@", "1", template))
        generated = str(tmp_path)
    includes = ["-I", str(REPO / "include"), "-I", generated]
    run = subprocess.run([compiler, "-std=c11", "-fsyntax-only", *includes, str(source)],
                         capture_output=True, text=True, timeout=60, env=env)
    assert run.returncode == 0, run.stderr
