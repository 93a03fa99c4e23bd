"""Points vaskel.exe's header at its load configuration, the structure
`_load_config_used` (launcher/win/load_config.cpp), which GNU ld leaves out of the
header, and sets the header's checksum afresh. Run on the linked program, which still
has its symbol table; stripping it later keeps the entry.

usage: set_load_config.py EXE

The entry (data directory 10) gets the structure's address and the size its first
field states. Fails, changing nothing, when the symbol is missing or its structure
does not carry LOAD_LIBRARY_SEARCH_SYSTEM32 in DependentLoadFlags. The same input
always gives the same bytes.
"""
import struct
import sys

SYMBOL = b"_load_config_used"
LOAD_CONFIG_ENTRY = 10
DEPENDENT_LOAD_FLAGS = 0x4E
SEARCH_SYSTEM32 = 0x800


def sections(data, pe):
    """(virtual size, virtual address, size in the file, file offset) of each section."""
    count = struct.unpack_from("<H", data, pe + 6)[0]
    table = pe + 24 + struct.unpack_from("<H", data, pe + 20)[0]
    return [struct.unpack_from("<8xIIII", data, table + 40 * i) for i in range(count)]


def symbol_rva(data, pe, name):
    """The address, relative to the image, of the COFF symbol `name`; None without."""
    table, count = struct.unpack_from("<II", data, pe + 12)
    strings = table + 18 * count
    i = 0
    while i < count:
        raw, value, section, _, _, aux = struct.unpack_from("<8sIhHBB", data, table + 18 * i)
        if raw[:4] == bytes(4):  # a long name, in the string table
            start = strings + struct.unpack_from("<I", raw, 4)[0]
            raw = data[start:data.index(b"\0", start)]
        if raw.rstrip(b"\0") == name and section > 0:
            return sections(data, pe)[section - 1][1] + value
        i += 1 + aux
    return None


def file_offset(data, pe, rva, length):
    """Where the `length` bytes at `rva` lie in the file; None when not all there."""
    for virtual_size, address, file_size, offset in sections(data, pe):
        if address <= rva and rva + length <= address + min(virtual_size, file_size):
            return offset + rva - address
    return None


def checksum(data, at):
    """The PE checksum: 16-bit words summed with end-around carry, the checksum field
    itself left out, plus the file's length."""
    padded = bytes(data[:at]) + bytes(4) + bytes(data[at + 4:])
    if len(padded) % 2:
        padded += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def main(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        sys.exit(f"{path}: not a 64-bit PE image")
    rva = symbol_rva(data, pe, SYMBOL)
    if rva is None:
        sys.exit(f"{path}: no symbol {SYMBOL.decode()}")
    at = file_offset(data, pe, rva, DEPENDENT_LOAD_FLAGS + 2)
    if at is None:
        sys.exit(f"{path}: {SYMBOL.decode()} lies outside the file's sections")
    size = struct.unpack_from("<I", data, at)[0]
    flags = struct.unpack_from("<H", data, at + DEPENDENT_LOAD_FLAGS)[0]
    if size < DEPENDENT_LOAD_FLAGS + 2 or flags != SEARCH_SYSTEM32:
        sys.exit(f"{path}: {SYMBOL.decode()} has size {size:#x}, DependentLoadFlags {flags:#x}")
    directories = optional + 112
    if struct.unpack_from("<I", data, optional + 108)[0] <= LOAD_CONFIG_ENTRY:
        sys.exit(f"{path}: no room for data directory {LOAD_CONFIG_ENTRY}")
    struct.pack_into("<II", data, directories + 8 * LOAD_CONFIG_ENTRY, rva, size)
    struct.pack_into("<I", data, optional + 64, checksum(data, optional + 64))
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
