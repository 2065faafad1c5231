#!/usr/bin/env python3
"""Writes src/escpos/codepage_tables.inc: the single-byte code pages the agent can print in.

Everything about the characters comes from Python's own standard library: the codecs of each
page, and unicodedata for the compatibility decompositions behind the transliterations. Only the
page list (its order of preference and the printer's number for each page) and a short list of
letters and punctuation without a decomposition are written here.

    scripts/gen_codepage_tables.py > src/escpos/codepage_tables.inc
"""
import codecs
import unicodedata

# In the order `auto` tries them: the Western page with the euro first, then the pages that add
# what it lacks. The number is the n of ESC t n in the common ESC/POS numbering.
PAGES = [
    ("cp858", 19),
    ("cp437", 0),
    ("cp850", 2),
    ("cp860", 3),
    ("cp863", 4),
    ("cp865", 5),
    ("cp1252", 16),
    ("cp852", 18),
    ("cp866", 17),
]

# Stand-ins that no decomposition yields: letters whose mark is part of the letter, ligatures
# written as two letters, and typographic punctuation with a plain ASCII form.
EXTRA = {
    "Æ": "AE", "æ": "ae", "Œ": "OE", "œ": "oe", "ß": "ss", "ẞ": "SS",
    "Ø": "O", "ø": "o", "Đ": "D", "đ": "d", "Ð": "D", "ð": "d", "Ł": "L", "ł": "l",
    "Þ": "Th", "þ": "th", "Ħ": "H", "ħ": "h", "Ŧ": "T", "ŧ": "t", "ı": "i", "ĸ": "k",
    "Ŀ": "L", "ŀ": "l", "ŉ": "'n", "Ɨ": "I", "ƚ": "l", "ƀ": "b", "Ƶ": "Z", "ƶ": "z",
    "\u2010": "-", "\u2011": "-", "\u2012": "-", "\u2013": "-", "\u2014": "-", "\u2015": "-",
    "\u2212": "-", "\u2043": "-",
    "\u2018": "'", "\u2019": "'", "\u201A": "'", "\u201B": "'", "\u2032": "'",
    "\u201C": '"', "\u201D": '"', "\u201E": '"', "\u201F": '"', "\u2033": '"',
    "\u2039": "<", "\u203A": ">", "«": "<<", "»": ">>",
    "\u2022": "*", "\u2023": ">", "\u2027": "-",
    "€": "EUR", "¢": "c", "£": "GBP", "¥": "JPY",
    "©": "(C)", "®": "(R)", "°": "o", "×": "x", "÷": "/", "±": "+/-", "¬": "-",
    "·": ".", "¦": "|", "§": "S", "¶": "P",
}

# Characters looked at for a decomposition. Every block here is fully assigned, so a newer
# Python adds nothing and the generated file stays the same.
BLOCKS = [
    (0x00A0, 0x024F),  # Latin-1 Supplement, Latin Extended-A and -B
    (0x0300, 0x036F),  # combining diacritical marks
    (0x0400, 0x04FF),  # Cyrillic
    (0x1E00, 0x1EFF),  # Latin Extended Additional
    (0x2000, 0x206F),  # general punctuation
    (0x2100, 0x214F),  # letterlike symbols
    (0x2150, 0x2189),  # number forms
    (0xFB00, 0xFB06),  # Latin ligatures
    (0xFF01, 0xFF5E),  # full-width ASCII
]


def decode_table(name):
    high = []
    for b in range(256):
        try:
            ch = bytes([b]).decode(name)
        except UnicodeDecodeError:
            ch = None
        if b < 0x80:
            assert ch == chr(b), (name, b)
            continue
        assert ch is None or (len(ch) == 1 and 0x80 <= ord(ch) <= 0xFFFF), (name, b, ch)
        high.append(ord(ch) if ch is not None else 0)
    return high


def stand_in(cp, held_anywhere):
    """A readable replacement for cp, or None; every character of it is printable somewhere."""
    ch = chr(cp)
    if ch in EXTRA:
        out = EXTRA[ch]
    elif unicodedata.category(ch) == "Mn":
        # A lone combining mark: the letter before it already printed.
        return ""
    else:
        out = "".join(c for c in unicodedata.normalize("NFKD", ch) if unicodedata.category(c) != "Mn")
        # A compatibility form may itself lack a page: take the stand-in of its parts.
        out = "".join(EXTRA.get(c, c) for c in out)
        if out == ch or not out:
            return None
    if all(ord(c) < 0x80 or ord(c) in held_anywhere for c in out):
        return out
    return None


def stand_ins(encode):
    """Code point to stand-in, for the characters that some page lacks."""
    held_anywhere = set(encode)
    out = {}
    candidates = [cp for lo, hi in BLOCKS for cp in range(lo, hi + 1)]
    candidates += [ord(ch) for ch in EXTRA if not any(lo <= ord(ch) <= hi for lo, hi in BLOCKS)]
    for cp in candidates:
        if cp in encode and all(encode[cp]):
            continue  # every page holds it
        s = stand_in(cp, held_anywhere)
        if s is not None:
            out[cp] = s
    return out


def encode_table(highs):
    """Code point to its byte in each page (0: not held), for every character above U+007F."""
    encode = {}
    for p, high in enumerate(highs):
        for i, cp in enumerate(high):
            if cp:
                encode.setdefault(cp, [0] * len(PAGES))[p] = 0x80 + i
    return encode


def c_string(s):
    out = ""
    for b in s.encode("utf-8"):
        if b < 0x80 and chr(b) not in '"\\' and 0x20 <= b < 0x7F:
            out += chr(b)
        else:
            out += f"\\x{b:02X}"
    # A hex escape swallows the hex digits after it; split the literal there.
    fixed = ""
    i = 0
    while i < len(out):
        fixed += out[i]
        if out[i:i + 2] == "\\x":
            fixed += out[i + 1:i + 4]
            i += 4
            if i < len(out) and out[i] in "0123456789abcdefABCDEF":
                fixed += '""'
            continue
        i += 1
    return '"' + fixed + '"'


def main():
    highs = [decode_table(name) for name, _ in PAGES]
    encode = encode_table(highs)
    translit = sorted(stand_ins(encode).items())

    print("// Generated by scripts/gen_codepage_tables.py; do not edit.")
    print("// The characters of each page are those of the code page codecs in Python's standard library,")
    print("// which were generated from the Unicode Consortium's vendor mapping tables; the stand-ins come")
    print("// from the compatibility decompositions of Python's unicodedata. Python is distributed under the")
    print("// Python Software Foundation License Version 2; the mapping data are used as facts.")
    print()
    print(f"inline constexpr int kPageCount = {len(PAGES)};")
    print()
    print("// In the order auto prefers them: the name and the n of ESC t n.")
    print("inline constexpr PageSpec kPages[kPageCount] = {")
    for name, n in PAGES:
        print(f'    {{"{name}", {n}}},')
    print("};")
    print()
    print("// Bytes 80..FF of each page as code points; 0 where the page has no character.")
    print("inline constexpr char16_t kHighHalf[kPageCount][128] = {")
    for (name, _), high in zip(PAGES, highs):
        print(f"    {{  // {name}")
        for row in range(0, 128, 8):
            print("        " + " ".join(f"0x{cp:04X}," for cp in high[row:row + 8]))
        print("    },")
    print("};")
    print()
    print("// Every character above U+007F that some page holds, ascending, with its byte in each page")
    print("// in the order of kPages (0: the page lacks it).")
    print("inline constexpr EncodeEntry kEncode[] = {")
    for cp in sorted(encode):
        row = ", ".join(f"0x{b:02X}" for b in encode[cp])
        print(f"    {{0x{cp:04X}, {{{row}}}}},")
    print("};")
    print()
    print("// Readable stand-ins, ascending, in UTF-8, for characters that some page lacks. Each")
    print("// character of a stand-in is ASCII or held by some page.")
    print("inline constexpr Translit kTranslit[] = {")
    for cp, s in translit:
        print(f"    {{0x{cp:04X}, {c_string(s)}}},")
    print("};")


if __name__ == "__main__":
    main()
