#!/usr/bin/env python3
"""Writes src/preview/font_data.cpp and src/preview/FONT-LICENSE.txt: the two bitmap faces of
the ticket preview, taken from the Terminus Font of Debian's package xfonts-terminus; and
src/codes/hri_glyphs.cpp, the printable ASCII of the same two faces, with which barcodes drawn
as images get the printer's human-readable line. The preview's faces take their ASCII from
that file, so it is written once.

Font A is the 12x24 face (ter-u24n), the exact cell of a receipt printer's Font A; font B is
the 8x16 face (ter-u16n), drawn inside the printer's 9x17 cell. Only the code points listed in
RANGES are kept, so the table stays small. Output is deterministic: running the script again
on the same package gives the same files.

    scripts/gen_preview_font.py [fonts-dir [out-root]]
        fonts-dir: default /usr/share/fonts/X11/misc; out-root: default the checkout (a test
        writes into a scratch directory and compares)

Needs: apt-get install xfonts-terminus
"""
import gzip
import os
import struct
import sys

FACES = [
    # (C++ name, file, cell width, cell height)
    ("kFontA", "ter-u24n_unicode.pcf.gz", 12, 24),
    ("kFontB", "ter-u16n_unicode.pcf.gz", 8, 16),
]

# The printer code pages the agent offers (the same list as src/escpos's tables): every
# character they print is kept, whatever RANGES says.
PAGES = ["cp437", "cp850", "cp852", "cp858", "cp860", "cp863", "cp865", "cp866", "cp1252"]

RANGES = [
    (0x0020, 0x007E),  # ASCII
    (0x00A0, 0x00FF),  # Latin-1 supplement
    (0x0100, 0x017F),  # Latin Extended-A
    (0x0192, 0x0192),  # florin
    (0x0218, 0x021B),  # S and T with comma below
    (0x02C6, 0x02DD),  # spacing accents
    (0x0370, 0x03FF),  # Greek
    (0x0400, 0x04FF),  # Cyrillic
    (0x2010, 0x2044),  # general punctuation
    (0x2070, 0x2079),  # superscripts
    (0x20A0, 0x20BF),  # currency signs, the euro among them
    (0x2116, 0x2116),  # numero sign
    (0x2122, 0x2122),  # trade mark
    (0x2190, 0x2195),  # arrows
    (0x2200, 0x22FF),  # mathematical operators
    (0x2310, 0x2310),  # reversed not sign
    (0x2320, 0x2321),  # integral halves
    (0x2500, 0x259F),  # box drawing and block elements
    (0x25A0, 0x25FF),  # geometric shapes
    (0xFFFD, 0xFFFD),  # replacement character
]

PCF_METRICS = 1 << 2
PCF_BITMAPS = 1 << 3
PCF_BDF_ENCODINGS = 1 << 5
PCF_COMPRESSED_METRICS = 0x100


class Table:
    def __init__(self, data, offset):
        self.data = data
        (self.format,) = struct.unpack_from("<I", data, offset)
        self.big = bool(self.format & (1 << 2))
        self.msbit = bool(self.format & (1 << 3))
        self.pos = offset + 4

    def ints(self, code, n=1):
        fmt = (">" if self.big else "<") + code * n
        vals = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += struct.calcsize(fmt)
        return vals if n > 1 else vals[0]


def read_pcf(path):
    with gzip.open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x01fcp":
        sys.exit(f"{path}: not a PCF font")
    (count,) = struct.unpack_from("<I", data, 4)
    tables = {}
    for i in range(count):
        kind, _fmt, _size, offset = struct.unpack_from("<IIII", data, 8 + 16 * i)
        tables[kind] = offset

    t = Table(data, tables[PCF_METRICS])
    metrics = []
    if t.format & PCF_COMPRESSED_METRICS:
        for _ in range(t.ints("h")):
            lsb, rsb, width, ascent, descent = (b - 0x80 for b in data[t.pos:t.pos + 5])
            t.pos += 5
            metrics.append((lsb, rsb, width, ascent, descent))
    else:
        for _ in range(t.ints("i")):
            lsb, rsb, width, ascent, descent, _attr = t.ints("h", 6)
            metrics.append((lsb, rsb, width, ascent, descent))

    t = Table(data, tables[PCF_BITMAPS])
    nglyphs = t.ints("i")
    offsets = t.ints("i", nglyphs)
    sizes = t.ints("i", 4)
    pad = 1 << (t.format & 3)
    unit = 1 << ((t.format >> 4) & 3)
    bits = data[t.pos:t.pos + sizes[t.format & 3]]
    if not t.msbit or (not t.big and unit > 1):
        sys.exit(f"{path}: bit order not handled (format {t.format:#x})")

    t = Table(data, tables[PCF_BDF_ENCODINGS])
    min2, max2, min1, max1, _default = t.ints("h", 5)
    cols = max2 - min2 + 1
    encoding = {}
    for b1 in range(min1, max1 + 1):
        for b2 in range(min2, max2 + 1):
            index = t.ints("H")
            if index != 0xFFFF:
                encoding[b1 * 256 + b2] = index

    # The face's ascent: the baseline sits this many rows below the cell's top.
    ascent = max(m[3] for m in metrics)

    def glyph(index, cell_w, cell_h):
        lsb, rsb, _width, g_ascent, g_descent = metrics[index]
        w = rsb - lsb
        stride = ((w + 7) // 8 + pad - 1) // pad * pad
        rows = [0] * cell_h
        base = offsets[index]
        for y in range(g_ascent + g_descent):
            row_y = ascent - g_ascent + y
            if not 0 <= row_y < cell_h:
                continue
            line = bits[base + y * stride:base + (y + 1) * stride]
            for x in range(w):
                if line[x // 8] & (0x80 >> (x % 8)):
                    px = lsb + x
                    if 0 <= px < cell_w:
                        rows[row_y] |= 1 << (cell_w - 1 - px)
        return rows

    return encoding, glyph


def page_characters():
    chars = set()
    for page in PAGES:
        for b in range(0x80, 0x100):
            try:
                chars.add(ord(bytes([b]).decode(page)))
            except UnicodeDecodeError:
                pass
    return chars


PAGE_CHARACTERS = page_characters()


ASCII = range(0x20, 0x7F)


def wanted(cp):
    """Kept in the preview's own tables: what the code pages print and RANGES name, but for
    the printable ASCII, which comes from src/codes/hri_glyphs.cpp."""
    if cp in ASCII:
        return False
    return cp in PAGE_CHARACTERS or any(lo <= cp <= hi for lo, hi in RANGES)


def face_source(name, path, cell_w, cell_h, code_lists):
    """The face's tables; `code_lists` maps each code list already written to its array, so
    faces with the same characters share one."""
    encoding, glyph = read_pcf(path)
    codes = sorted(cp for cp in encoding if wanted(cp))
    missing = sorted(cp for cp in PAGE_CHARACTERS | set(ASCII) if cp not in encoding)
    if missing:
        sys.exit(f"{path}: no glyph for " + " ".join(f"U+{cp:04X}" for cp in missing))
    out = [f"// {os.path.basename(path)}: {len(codes)} glyphs of {cell_w}x{cell_h} beside the ASCII."]
    codes_name = code_lists.get(tuple(codes))
    if codes_name is None:
        codes_name = code_lists[tuple(codes)] = f"{name}Codes"
        out.append(f"const char32_t {codes_name}[] = {{")
        for i in range(0, len(codes), 12):
            out.append("    " + " ".join(f"0x{cp:04X}," for cp in codes[i:i + 12]))
        out.append("};")
    out.append(f"const std::uint16_t {name}Rows[] = {{")
    for cp in codes:
        rows = glyph(encoding[cp], cell_w, cell_h)
        out.append("    " + " ".join(f"0x{r:03X}," for r in rows) + f"  // U+{cp:04X}")
    out.append("};")
    return "\n".join(out), codes_name


def license_text(copyright_path):
    with open(copyright_path, encoding="utf-8") as f:
        text = f.read()
    notice_start = text.index("Terminus Font is licensed")
    ofl_end = text.index("=====", notice_start)
    return text[notice_start:ofl_end].rstrip() + "\n"


def main():
    fonts = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/fonts/X11/misc"
    root = sys.argv[2] if len(sys.argv) > 2 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = os.path.join(root, "src", "preview")
    os.makedirs(out_dir, exist_ok=True)
    os.makedirs(os.path.join(root, "src", "codes"), exist_ok=True)
    parts = [
        "// Generated by scripts/gen_preview_font.py from Debian's xfonts-terminus; do not edit.",
        "//",
        "// The glyphs are a subset of Terminus Font, Copyright (c) 2010-2014 Dimitar Toshkov",
        "// Zhekov, with Reserved Font Name \"Terminus Font\", licensed under the SIL Open Font",
        "// License, Version 1.1; the notice and the licence are in FONT-LICENSE.txt beside this file.",
        "// Each glyph is one 16-bit word per row, top row first, the leftmost dot in the highest",
        "// of the cell's bits.",
        "",
        '#include "preview/detail/font.h"',
        "",
        '#include "codes/hri_glyphs.h"',
        "",
        "namespace qvx::preview::detail {",
        "namespace {",
        "",
    ]
    code_lists = {}
    faces = []
    for name, file, w, h in FACES:
        source, codes_name = face_source(name, os.path.join(fonts, file), w, h, code_lists)
        parts.append(source)
        parts.append("")
        faces.append((name, w, h, codes_name))
    parts += ["}  // namespace", ""]
    for name, w, h, codes_name in faces:
        parts += [
            f"const Face& Font{name[-1]}() {{",
            f"    static const Face face{{{w}, {h}, {codes_name}, {name}Rows, codes::HriFont{name[-1]}().rows}};",
            "    return face;",
            "}",
            "",
        ]
    parts += [
        "}  // namespace qvx::preview::detail",
        "",
    ]
    with open(os.path.join(out_dir, "font_data.cpp"), "w", encoding="utf-8") as f:
        f.write("\n".join(parts))
    hri = [
        "// Generated by scripts/gen_preview_font.py from Debian's xfonts-terminus; do not edit.",
        "//",
        "// Printable ASCII of Terminus Font, Copyright (c) 2010-2014 Dimitar Toshkov Zhekov, with",
        "// Reserved Font Name \"Terminus Font\", licensed under the SIL Open Font License, Version",
        "// 1.1; the notice and the licence are in src/preview/FONT-LICENSE.txt. Each glyph is one",
        "// 16-bit word per row, top row first, the leftmost dot in the highest of the cell's bits.",
        "",
        '#include "codes/hri_glyphs.h"',
        "",
        "namespace qvx::codes {",
        "namespace {",
        "",
    ]
    for name, file, w, h in FACES:
        encoding, glyph = read_pcf(os.path.join(fonts, file))
        hri.append(f"// {file}: U+0020 to U+007E, {w}x{h}.")
        hri.append(f"const std::uint16_t {name}Ascii[] = {{")
        for cp in range(0x20, 0x7F):
            rows = glyph(encoding[cp], w, h)
            hri.append("    " + " ".join(f"0x{r:03X}," for r in rows) + f"  // U+{cp:04X}")
        hri.append("};")
        hri.append("")
    hri += [
        "}  // namespace",
        "",
        "const HriFace& HriFontA() {",
        "    static const HriFace face{12, 24, kFontAAscii};",
        "    return face;",
        "}",
        "",
        "const HriFace& HriFontB() {",
        "    static const HriFace face{8, 16, kFontBAscii};",
        "    return face;",
        "}",
        "",
        "}  // namespace qvx::codes",
        "",
    ]
    with open(os.path.join(root, "src", "codes", "hri_glyphs.cpp"), "w", encoding="utf-8") as f:
        f.write("\n".join(hri))
    with open(os.path.join(out_dir, "FONT-LICENSE.txt"), "w", encoding="utf-8") as f:
        f.write(license_text("/usr/share/doc/xfonts-terminus/copyright"))


if __name__ == "__main__":
    main()
