#!/usr/bin/env python3
"""Prints the version a Windows program carries: its version resource's numbers and
texts and its manifest's assembly version, as Explorer and Windows read them.

usage: exe_version.py EXE            # one "name: value" line each
       exe_version.py --commit EXE   # only the commit id its version names

Reads the PE file itself, so it needs nothing of Windows.
"""
import re
import struct
import sys

RT_VERSION = 16
RT_MANIFEST = 24


def resources(data):
    """{type id: [bytes of each resource of that type]}."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    root_rva, _ = struct.unpack_from("<II", data, directories + 2 * 8)
    table = optional + optional_size
    if not root_rva:
        return {}

    def offset(rva):
        for i in range(sections):
            size, address, raw_size, raw = struct.unpack_from("<8xIIII", data, table + 40 * i)
            if address <= rva < address + max(size, raw_size):
                return raw + rva - address
        raise ValueError(f"address {rva:#x} lies in no section")

    root = offset(root_rva)

    def entries(directory):
        named, ids = struct.unpack_from("<HH", data, root + directory + 12)
        for i in range(named + ids):
            yield struct.unpack_from("<II", data, root + directory + 16 + 8 * i)

    def leaves(directory):
        for _, target in entries(directory):
            if target & 0x80000000:
                yield from leaves(target & 0x7FFFFFFF)
            else:
                rva, size = struct.unpack_from("<II", data, root + target)
                yield data[offset(rva):offset(rva) + size]

    return {name: list(leaves(target & 0x7FFFFFFF)) for name, target in entries(0)
            if not name & 0x80000000}


def version_node(block, at):
    """One node of a VS_VERSIONINFO tree: (key, value bytes, children, its end)."""
    length, value_length, kind = struct.unpack_from("<HHH", block, at)
    end = at + length
    key_end = at + 6
    while block[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = block[at + 6:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if kind == 1 else value_length
    value = block[value_at:value_at + value_size]
    children = []
    child = (value_at + value_size + 3) & ~3
    while child < end:
        node = version_node(block, child)
        children.append(node)
        child = (node[3] + 3) & ~3
    return key, value, children, end


def version_info(data):
    found = {}
    res = resources(data)
    for block in res.get(RT_VERSION, []):
        _, fixed, children, _ = version_node(block, 0)
        ms, ls = struct.unpack_from("<II", fixed, 8)
        found["FILEVERSION"] = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"
        for key, _, tables, _ in children:
            if key == "StringFileInfo":
                for _, _, strings, _ in tables:
                    for name, value, _, _ in strings:
                        found[name] = value.decode("utf-16-le").rstrip("\0")
    for manifest in res.get(RT_MANIFEST, []):
        m = re.search(rb'<assemblyIdentity[^>]*\sversion="([^"]*)"', manifest)
        if m:
            found["manifest version"] = m.group(1).decode()
    return found


def main():
    args = sys.argv[1:]
    commit_only = args[:1] == ["--commit"]
    if commit_only:
        args = args[1:]
    if len(args) != 1:
        sys.exit(__doc__.split("\n\n")[1])
    with open(args[0], "rb") as f:
        info = version_info(f.read())
    if commit_only:
        version = info.get("ProductVersion", "no version resource")
        m = re.search(r"\(commit ([0-9a-f]{12})(, modified)?\)", version)
        if not m:
            sys.exit(f"{args[0]}: its version names no commit ({version})")
        if m.group(2):
            sys.exit(f"{args[0]}: built from changes to commit {m.group(1)} that were "
                     "never committed; no commit builds it")
        print(m.group(1))
        return
    for name, value in info.items():
        print(f"{name}: {value}")


main()
