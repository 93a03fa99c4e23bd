"""Packs the part of Tcl's and Tk's script libraries that the launcher needs into one
archive, which vaskel.exe carries as a resource and serves to Tcl from memory
(tk_runtime/memory_files.cpp reads the same layout).

usage: pack_script_library.py TCLTK_LIB_DIR OUTPUT

The archive, all numbers 32-bit little-endian:
    "VASKELFS", the file count, then per file: its path's length, its size, its path
    (UTF-8, "/"-separated, as in an installed tree: "lib/tcl8.6/init.tcl"); then
    the files' bytes, one after the other in the same order.

Left out: time zones, clock's message catalogues, demos, images, the packages nothing
here loads, and every encoding but the Windows ANSI and OEM code pages (all cp*) and
ASCII: Tcl reads the system's code page from them, and Tk on Windows draws through the
wide API.

Tk's message catalogues (msgs/*.msg, 18 languages, 80 KB) all stay: the launcher sets
msgcat's language to the Windows user's, so each of them is the one Tk's texts come
from on some Windows, and which one is known only where the program runs.
"""
import fnmatch
import os
import struct
import sys

# (folder below the library folder, the names taken there)
SELECTION = [
    ("tcl8.6", ["*.tcl", "tclIndex"]),
    ("tcl8.6/encoding", ["cp*.enc", "ascii.enc"]),
    ("tcl8/8.5", ["msgcat-*.tm"]),
    ("tk8.6", ["*.tcl", "tclIndex"]),
    ("tk8.6/ttk", ["*.tcl"]),
    ("tk8.6/msgs", ["*.msg"]),
]


def main():
    lib, output = sys.argv[1], sys.argv[2]
    files = []
    for folder, patterns in SELECTION:
        names = sorted(os.listdir(os.path.join(lib, folder)))
        for name in names:
            if any(fnmatch.fnmatchcase(name, p) for p in patterns):
                with open(os.path.join(lib, folder, name), "rb") as f:
                    files.append((f"lib/{folder}/{name}".encode(), f.read()))
    for required in (b"lib/tcl8.6/init.tcl", b"lib/tk8.6/tk.tcl",
                     b"lib/tcl8.6/encoding/cp1252.enc"):
        if required not in (path for path, _ in files):
            sys.exit(f"pack_script_library.py: {required.decode()[4:]} is missing in {lib}")
    out = bytearray(b"VASKELFS" + struct.pack("<I", len(files)))
    for path, data in files:
        out += struct.pack("<II", len(path), len(data)) + path
    for _, data in files:
        out += data
    tmp = output + ".tmp"
    with open(tmp, "wb") as f:
        f.write(out)
    os.replace(tmp, output)


main()
