#!/usr/bin/env python3
"""Writes src/fs/NameFoldData.cpp: for each code point whose key is not
itself, the key as UTF-8. The key of a character is its canonical
decomposition, case-folded in full (Unicode's CaseFolding, C and F), decomposed
again, with the combining marks (canonical combining class above 0) left
out; Hangul syllables, whose decomposition is arithmetic, are left to the
C++. Two names whose characters have equal keys may be one file to some
disk; the key joins more than any disk does, never less.

    python3 src/fs/make_name_fold.py

Then it checks the joins of the disks it can make here: every pair of
UTF-16 units that the up-case table of a fresh exFAT image (mkfs.exfat) or of
a fresh NTFS image (mkntfs, read back with ntfscat) maps together must have
one key; it stops with the pairs that do not. A tool that is missing is
named and its check left out.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unicodedata

HANGUL_FIRST, HANGUL_LAST = 0xAC00, 0xD7A3


# The Turkic case folding (CaseFolding's T lines), which str.casefold leaves out.
TURKIC = [("\u0049", "\u0131"), ("\u0130", "\u0069")]


def folded_key(text):
    folded = unicodedata.normalize("NFD", unicodedata.normalize("NFD", text).casefold())
    return "".join(c for c in folded if unicodedata.combining(c) == 0)


def characters():
    return (chr(code) for code in range(0x110000) if not 0xD800 <= code <= 0xDFFF)


def joined_by_case():
    """Every (character, text) that a case mapping makes one."""
    pairs = list(TURKIC)
    for c in characters():
        for mapped in (c.upper(), c.lower(), c.title(), c.casefold()):
            if mapped != c:
                pairs.append((c, mapped))
    return pairs


def keys():
    """(code point, key) for every character whose key is not itself."""
    base = {}
    for c in characters():
        if not HANGUL_FIRST <= ord(c) <= HANGUL_LAST:
            base[c] = folded_key(c)

    def text_key(text, least):
        out = []
        for c in text:
            k = unicodedata.normalize("NFD", c) if HANGUL_FIRST <= ord(c) <= HANGUL_LAST else base[c]
            out.append("".join(least.get(x, x) for x in k))
        return "".join(out)

    # Characters of keys that a mapping joins become the least of them.
    least = {}
    pairs = joined_by_case()
    while True:
        apart = [(text_key(a, least), text_key(b, least)) for a, b in pairs]
        apart = [(x, y) for x, y in apart if x != y]
        if not apart:
            break
        for x, y in apart:
            if len(x) != 1 or len(y) != 1:
                sys.exit("a case mapping joins keys of several characters: %r / %r" % (x, y))
            low, high = min(x, y), max(x, y)
            for c, to in list(least.items()):
                if to == high:
                    least[c] = low
            least[high] = low
    out = []
    for c in characters():
        if HANGUL_FIRST <= ord(c) <= HANGUL_LAST:
            continue
        k = text_key(c, least)
        if k != c:
            out.append((ord(c), k))
    return out


# --- the disks' own tables ---


def exfat_table(folder):
    """The unit each unit maps to in a fresh exFAT image's up-case table."""
    image = os.path.join(folder, "exfat.img")
    with open(image, "wb") as f:
        f.truncate(8 << 20)
    subprocess.run(["mkfs.exfat", image], check=True, stdout=subprocess.DEVNULL)
    with open(image, "rb") as f:
        data = f.read()
    fat_offset, = struct.unpack_from("<I", data, 80)
    heap_offset, = struct.unpack_from("<I", data, 88)
    root_cluster, = struct.unpack_from("<I", data, 96)
    sector = 1 << data[108]
    cluster = sector << data[109]

    def chain(first, length=None):
        out, number = bytearray(), first
        while 2 <= number < 0xFFFFFFF7 and (length is None or len(out) < length):
            at = heap_offset * sector + (number - 2) * cluster
            out += data[at:at + cluster]
            number, = struct.unpack_from("<I", data, fat_offset * sector + number * 4)
        return bytes(out if length is None else out[:length])

    root = chain(root_cluster)
    for pos in range(0, len(root), 32):
        if root[pos] == 0x82:
            first, length = struct.unpack_from("<IQ", root, pos + 20)
            table = chain(first, length)
            break
    else:
        sys.exit("no up-case table in the exFAT image")
    upper, index, pos = list(range(0x10000)), 0, 0
    while pos + 1 < len(table) and index < 0x10000:
        unit, = struct.unpack_from("<H", table, pos)
        pos += 2
        if unit == 0xFFFF and index != 0xFFFF:
            count, = struct.unpack_from("<H", table, pos)
            pos += 2
            index += count
        else:
            upper[index] = unit
            index += 1
    return upper


def ntfs_table(folder):
    """The unit each unit maps to in a fresh NTFS image's $UpCase."""
    image = os.path.join(folder, "ntfs.img")
    with open(image, "wb") as f:
        f.truncate(8 << 20)
    subprocess.run(["mkntfs", "-F", "-q", "-f", image], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    data = subprocess.run(["ntfscat", image, "$UpCase"], check=True, capture_output=True).stdout
    return list(struct.unpack("<65536H", data[:131072]))


def unjoined(table, by_code):
    def of(unit):
        return by_code.get(unit, chr(unit))
    return [(u, t) for u, t in enumerate(table)
            if t != u and not (0xD800 <= u <= 0xDFFF or 0xD800 <= t <= 0xDFFF) and of(u) != of(t)]


def check(by_code):
    tools = {"exFAT": ("mkfs.exfat", exfat_table), "NTFS": ("mkntfs", ntfs_table)}
    with tempfile.TemporaryDirectory() as folder:
        for disk, (tool, read) in tools.items():
            if shutil.which(tool) is None or (disk == "NTFS" and shutil.which("ntfscat") is None):
                print("%s: %s is missing; its table is not checked" % (disk, tool))
                continue
            wrong = unjoined(read(folder), by_code)
            if wrong:
                sys.exit("%s joins pairs the key keeps apart: %s" %
                         (disk, " ".join("U+%04X/U+%04X" % pair for pair in wrong[:20])))
            print("%s: every pair its table joins has one key" % disk)


def cpp(entries):
    text = bytearray()
    starts = []
    for _, k in entries:
        starts.append(len(text))
        text += k.encode("utf-8")
    starts.append(len(text))
    lines = [
        "// Generated by src/fs/make_name_fold.py from Unicode %s; do not edit." % unicodedata.unidata_version,
        "// %d characters whose key is not themselves, and their keys as UTF-8." % len(entries),
        "",
        '#include "fs/NameFoldData.h"',
        "",
        "namespace zedireve::fs::name_fold {",
        "",
        "const char32_t kFrom[kCount] = {",
    ]

    def rows(values, per_row, form):
        for i in range(0, len(values), per_row):
            lines.append("    " + " ".join(form % v + "," for v in values[i:i + per_row]))

    rows([code for code, _ in entries], 10, "0x%05X")
    lines += ["};", "", "const std::uint16_t kStart[kCount + 1] = {"]
    rows(starts, 12, "%d")
    lines += ["};", "", "const unsigned char kText[%d] = {" % len(text)]
    rows(list(text), 16, "0x%02X")
    lines += ["};", "", "}  // namespace zedireve::fs::name_fold", ""]
    return "\n".join(lines), len(entries), len(text)


def main():
    entries = keys()
    by_code = {}
    for code, k in entries:
        if code < 0x10000:
            by_code[code] = k
    for code in range(HANGUL_FIRST, HANGUL_LAST + 1):
        by_code[code] = unicodedata.normalize("NFD", chr(code))
    check(by_code)
    source, count, size = cpp(entries)
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "NameFoldData.cpp"), "w", encoding="utf-8") as f:
        f.write(source)
    with open(os.path.join(here, "NameFoldData.h"), "w", encoding="utf-8") as f:
        f.write("\n".join([
            "#pragma once",
            "// The table of NameFoldData.cpp, which make_name_fold.py writes.",
            "",
            "#include <cstddef>",
            "#include <cstdint>",
            "",
            "namespace zedireve::fs::name_fold {",
            "",
            "inline constexpr std::size_t kCount = %d;" % count,
            "extern const char32_t kFrom[kCount];              // in increasing order",
            "extern const std::uint16_t kStart[kCount + 1];    // kFrom[i]'s key is kText[kStart[i], kStart[i + 1])",
            "extern const unsigned char kText[%d];" % size,
            "",
            "}  // namespace zedireve::fs::name_fold",
            "",
        ]))
    print("wrote %d keys, %d bytes of text" % (count, size))


if __name__ == "__main__":
    main()
