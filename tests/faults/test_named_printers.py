"""Named printers, raw tickets and the safe reprint against the real agent: a printers file that
does not read stops the start, a request by name reaches the profile's network printer with its
code page, a ticket from a front-end's own encoder arrives byte for byte, and a reprint with a
request id prints one copy, without the drawer pulse."""

from __future__ import annotations

import base64
import json

from agentlib import ROOT, AgentTestCase, payload_of
from fakeprinter import FakePrinter

PRINTER = "127.0.92.5"
OUTSIDE_TICKET = ROOT / "tests/escpos/outside_ticket/ticket.b64"


class NamedPrinters(AgentTestCase):
    def agent_with(self, profiles, name: str = "agent", **settings: str):
        """An agent whose QVX_PRINTERS_FILE holds `profiles` (a JSON value or raw text); None: no file."""
        a = self.new_agent(name, QVX_PRINTER_STUB_DIR="", QVX_TCP_WHITELIST="127.0.92.0/24",
                           QVX_WAIT_RESULT_TIMEOUT_SECONDS="30", **settings)
        path = a.workdir / "printers.json"
        a.workdir.mkdir(parents=True, exist_ok=True)
        if profiles is not None:
            path.write_text(profiles if isinstance(profiles, str) else json.dumps(profiles))
        # Set beside the common settings so that the developer's environment plays no part.
        a.settings["QVX_PRINTERS_FILE"] = str(path)
        a.settings["QVX_TEXT_CONTROLS"] = ""
        return a

    def test_a_file_that_does_not_read_stops_the_start(self):
        cases = [
            ("missing", None, "file does not exist"),
            ("not json", "[{", "invalid JSON: "),
            ("no destination", [{"nombre": "Cocina"}],
             'printers[0] "Cocina": exactly one of targetHost and impresoraSistema is required'),
            ("host name", [{"nombre": "Cocina", "targetHost": "cocina.local"}],
             'printers[0] "Cocina": targetHost "cocina.local" is not an IP address'),
            ("code page", [{"nombre": "Cocina", "targetHost": PRINTER, "codificacion": "latin9"}],
             'printers[0] "Cocina": codificacion no soportada: "latin9"'),
        ]
        for i, (what, profiles, cause) in enumerate(cases):
            with self.subTest(what):
                a = self.agent_with(profiles, name=f"bad{i}")
                with self.assertRaises(AssertionError):
                    a.start(timeout=10)
                self.assertEqual(a.proc.returncode, 1)
                path = a.settings["QVX_PRINTERS_FILE"]
                lines = [l for l in a.log_lines() if l.startswith("service stopped with error: ")]
                self.assertEqual(len(lines), 1, a.log())
                self.assertTrue(lines[0].startswith(f"service stopped with error: printers file: {path}: {cause}"),
                                lines[0])

    def test_by_name_raw_ticket_and_one_safe_copy(self):
        with FakePrinter(PRINTER, "sink") as printer:
            a = self.agent_with([{"nombre": "Cocina", "targetHost": PRINTER, "codificacion": "cp858"}]).start()

            job = a.print_job({"operaciones": [{"nombre": "Iniciar"},
                                               {"nombre": "EscribirTexto", "argumentos": ["Año\n"]}],
                               "nombreImpresora": "Cocina"}, query="?wait=1", expect=(200,))
            self.assertEqual((job["status"], job["printerName"], job["targetHost"]), ("done", "Cocina", PRINTER))
            conns = printer.wait_connections(1, 20)
            self.assertEqual(bytes(conns[0].data), b"\x1b@\x1bt\x13A\xa4o\n")

            ticket = OUTSIDE_TICKET.read_text().strip()
            raw = base64.b64decode(ticket)
            job = a.print_job({"operaciones": [{"nombre": "EnviarBytesEnBase64", "argumentos": [ticket]}],
                               "nombreImpresora": "Cocina"}, query="?wait=1", expect=(200,))
            self.assertEqual(payload_of(job), raw)
            conns = printer.wait_connections(2, 20)
            self.assertEqual(bytes(conns[1].data), raw)

            pulse = b"\x1bp\x002\xfa"
            self.assertEqual(raw.count(pulse), 1)
            copies = []
            for _ in range(2):
                r = a.request("POST", f"/jobs/{job['id']}/reprint", {"requestId": "copia-1"})
                self.assertEqual(r.status, 200, r)
                copies.append(r.json())
            self.assertEqual([c["created"] for c in copies], [True, False])
            self.assertEqual(copies[0]["job"]["id"], copies[1]["job"]["id"])
            copy = a.wait_terminal(copies[0]["job"]["id"], 30)
            self.assertEqual(copy["status"], "done", copy)
            self.assertEqual(copy["targetHost"], PRINTER)
            conns = printer.wait_connections(3, 20)
            self.assertEqual(bytes(conns[2].data), raw.replace(pulse, b""))
            # One copy: no fourth connection, and the store holds three jobs.
            self.assertEqual(len(printer.connections), 3)
            self.assertEqual(len(a.request("GET", "/jobs").json()["jobs"]), 3)
            self.assertEqual(a.stop(), 0)
