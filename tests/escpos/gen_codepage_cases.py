#!/usr/bin/env python3
"""Writes tests/escpos/codepage_cases.jsonl: print requests in each text encoding with the exact
bytes and warnings expected, worked out here from Python's codecs rather than by the agent.

One JSON object a line:
  {"name", "encoding", "operaciones": [...], "bytes": hex, "warnings": [...]}  a compilation
  {"page": n, "chars": [128 code points, 0 for none]}                         bytes 80..FF of ESC t n

    tests/escpos/gen_codepage_cases.py > tests/escpos/codepage_cases.jsonl
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# The table generator's own functions, so that both files come from one set of rules.
sys.dont_write_bytecode = True  # nothing is left in the source tree
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import gen_codepage_tables as tables  # noqa: E402

PAGES = tables.PAGES
HIGH = [tables.decode_table(name) for name, _ in PAGES]
ENCODE = [{cp: 0x80 + i for i, cp in enumerate(high) if cp} for high in HIGH]
HELD_ANYWHERE = set().union(*ENCODE)
STAND_INS = tables.stand_ins(tables.encode_table(HIGH))
MAX_NAMED = 64

TEXTS = {
    "espanol": "Café con leche — 2,50 €; ¿Año? ¡Sí! Ñandú",
    "portugues": "Informação: pão, limões, açúcar, você, à vista",
    "frances": "Crème brûlée, œuf, Noël, garçon « très » bien",
    "aleman": "Größe: Übermaß, Fußgänger „Grüße“",
    "nordico": "Smørrebrød, blåbær, Æble, Øl, Åse",
    "polaco": "Zażółć gęślą jaźń, Łódź",
    "ruso": "Привет, мир! Ёлка, счёт №5",
    "euro": "Total: 12,50 € (€)",
}


def sel(page):
    return bytes([0x1B, 0x74, PAGES[page][1]])


def quote(s):
    # The few characters here need no escapes beyond these.
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Model:
    """The transcoding rules, applied with Python's codecs."""

    NONE, UNCERTAIN = "none", "uncertain"

    def __init__(self, encoding):
        self.encoding = encoding
        names = [name for name, _ in PAGES]
        self.fixed = names.index(encoding) if encoding in names else None
        self.current = self.NONE
        self.out = bytearray()
        self.warnings = []
        self.warned = []
        self.too_many = False

    def select(self, page):
        if page != self.current:
            self.out += sel(page)
            self.current = page

    def ascii(self, ch):
        if self.current == self.NONE:
            self.select(self.fixed if self.fixed is not None else 0)
        self.out.append(ord(ch))

    def held(self, ch):
        cp = ord(ch)
        if self.fixed is not None:
            page = self.fixed if cp in ENCODE[self.fixed] else None
        elif isinstance(self.current, int) and cp in ENCODE[self.current]:
            page = self.current
        else:
            page = next((p for p in range(len(PAGES)) if cp in ENCODE[p]), None)
        if page is None:
            return False
        self.select(page)
        self.out.append(ENCODE[page][cp])
        return True

    def writable(self, ch):
        cp = ord(ch)
        if cp < 0x80:
            return True
        return cp in ENCODE[self.fixed] if self.fixed is not None else cp in HELD_ANYWHERE

    def replace(self, ch):
        stand = STAND_INS.get(ord(ch))
        if stand is None or not all(self.writable(c) for c in stand):
            stand = "?"
        for c in stand:
            if ord(c) < 0x80:
                self.ascii(c)
            else:
                self.held(c)
        if self.too_many or ch in self.warned:
            return
        if len(self.warned) == MAX_NAMED:
            self.too_many = True
            self.warnings.append(f"mas de {MAX_NAMED} caracteres distintos reemplazados; no se nombran los demas")
            return
        self.warned.append(ch)
        where = f"no disponible en {self.encoding}" if self.fixed is not None else "sin pagina de codigos"
        self.warnings.append(f"caracter {quote(ch)} (U+{ord(ch):04X}) {where}: impreso como {quote(stand)}")

    def text(self, s):
        for ch in s:
            if ch == "\x1b":
                if self.current == self.NONE:
                    self.select(self.fixed if self.fixed is not None else 0)
                self.out.append(0x1B)
                self.current = self.UNCERTAIN
            elif ord(ch) < 0x80:
                self.ascii(ch)
            elif not self.held(ch):
                self.replace(ch)

    def reset(self):
        self.out += b"\x1b@"
        self.current = self.NONE


def compile_ops(encoding, ops):
    m = Model(encoding)
    for op in ops:
        name, args = op["nombre"], op.get("argumentos", [])
        if name == "Iniciar":
            m.reset()
        elif name == "EscribirTexto" and args:
            m.text(args[0])
        elif name == "TextoSegunPaginaDeCodigos" and args:
            m.text(args[-1])
        elif name == "Feed":
            m.out += b"\n"
        else:
            raise ValueError(name)
    return bytes(m.out), m.warnings


def ticket(*texts):
    ops = [{"nombre": "Iniciar"}]
    for t in texts:
        ops += [{"nombre": "EscribirTexto", "argumentos": [t]}, {"nombre": "Feed"}]
    return ops


def case(name, encoding, ops, expected=None):
    got, warnings = compile_ops(encoding, ops)
    if expected is not None:
        assert got == expected, (name, got.hex(), expected.hex())
    return {"name": name, "encoding": encoding, "operaciones": ops, "bytes": got.hex().upper(),
            "warnings": warnings}


def main():
    cases = []
    for lang, text in TEXTS.items():
        for name, _ in PAGES + [("auto", None)]:
            cases.append(case(f"{lang}_{name}", name, ticket(text)))

    # Spelled out by hand, so the model above is checked too: Spanish stays on PC858, Russian
    # needs PC866, the euro goes back to PC858 - three selections and no more.
    mixed = "Café Привет 2,50 €"
    cases.append(case("auto_mixed_minimal", "auto", ticket(mixed),
                      b"\x1b@" + sel(0) + "Café ".encode("cp858") + sel(8) + "Привет 2,50 ".encode("cp866")
                      + sel(0) + "€".encode("cp858") + b"\n"))
    # A reset forgets the page; two text operations in a row select it once.
    cases.append(case("reset_selects_again", "cp850",
                      [{"nombre": "Iniciar"}, {"nombre": "EscribirTexto", "argumentos": ["a"]},
                       {"nombre": "TextoSegunPaginaDeCodigos", "argumentos": ["x", "ñ"]},
                       {"nombre": "Iniciar"}, {"nombre": "EscribirTexto", "argumentos": ["ñ"]}],
                      b"\x1b@" + sel(2) + b"a\xa4" + b"\x1b@" + sel(2) + b"\xa4"))
    # Control characters pass; an ESC written by the caller makes the next accented letter
    # select its page again.
    cases.append(case("control_and_raw_escape", "cp858",
                      [{"nombre": "EscribirTexto", "argumentos": ["\ta\n\x1b@é\r"]}],
                      sel(0) + b"\ta\n\x1b@" + sel(0) + b"\x82\r"))
    cases.append(case("raw_escape_after_a_long_run", "auto",
                      [{"nombre": "EscribirTexto", "argumentos": ["Ñ linea uno\tcon tab\n\x1bE\x01Ж y é"]}],
                      sel(0) + "Ñ".encode("cp858") + b" linea uno\tcon tab\n\x1bE\x01" + sel(8)
                      + "Ж y ".encode("cp866") + sel(0) + "é".encode("cp858")))
    # Nothing but replacements, one warning per distinct character.
    cases.append(case("replacements_once_each", "cp437", ticket("€ € … ☃ ☃ 😀 e\u0301")))
    cases.append(case("cyrillic_in_western_page", "cp858", ticket("Ёлка")))
    cases.append(case("many_distinct", "auto", ticket("".join(chr(0x2600 + i) for i in range(70)))))

    for c in cases:
        print(json.dumps(c, ensure_ascii=True, sort_keys=True))
    for (name, n), high in zip(PAGES, HIGH):
        print(json.dumps({"page": n, "name": name, "chars": high}, sort_keys=True))


if __name__ == "__main__":
    sys.exit(main())
