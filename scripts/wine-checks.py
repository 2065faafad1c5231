#!/usr/bin/env python3
"""The checks that scripts/wine-test.sh runs against the Windows agent under Wine.

Each subcommand either passes silently or prints what went wrong and exits non-zero. The
images and the bytes they must print are built here, from first principles, so a decoder
that premultiplies, rounds or positions differently shows up as a byte mismatch.
"""

import base64
import glob
import json
import os
import random
import re
import socket
import struct
import sys
import threading
import time
import urllib.error
import urllib.request
import zlib

TOKEN = "wine-test-token"


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def http(method, url, body=None, headers=None, timeout=60):
    h = {"X-Agent-Token": TOKEN}
    h.update(headers or {})
    data = json.dumps(body).encode() if body is not None else None
    if data is not None:
        h["Content-Type"] = "application/json"
    req = urllib.request.Request(url, data=data, method=method, headers=h)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def deadline_loop(seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        yield
        time.sleep(0.1)
    fail("timed out waiting for " + what)


# --- images ----------------------------------------------------------------------------------

def png(width, height, color_type, depth, rows, plte=None, trns=None):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\x00" + r for r in rows)
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, 0))
    if plte:
        out += chunk(b"PLTE", plte)
    if trns:
        out += chunk(b"tRNS", trns)
    return out + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def lzw(indices, min_code=8):
    """GIF LZW, with a clear code before every code so the table never grows: simple and valid."""
    clear, end = 1 << min_code, (1 << min_code) + 1
    size = min_code + 1
    bits, nbits, out = 0, 0, bytearray()
    def put(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    for i in indices:
        put(clear)
        put(i)
    put(end)
    if nbits:
        out.append(bits & 0xFF)
    blocks = bytearray([min_code])
    for k in range(0, len(out), 255):
        part = out[k:k + 255]
        blocks += bytes([len(part)]) + part
    return bytes(blocks + b"\x00")


def gif(screen_w, screen_h, palette, frames):
    out = b"GIF89a" + struct.pack("<HHBBB", screen_w, screen_h, 0xF7, 0, 0) + palette.ljust(768, b"\x00")
    for left, top, w, h, indices, transparent in frames:
        if transparent is not None:
            out += b"\x21\xF9\x04\x01\x00\x00" + bytes([transparent]) + b"\x00"
        out += b"\x2C" + struct.pack("<HHHHB", left, top, w, h, 0) + lzw(indices)
    return out + b"\x3B"


def premul8(v, a):
    return v * 257 * a // 255


def premul16(v, a):
    return v * a // 65535


def dark(rgb16):
    r, g, b = rgb16
    return 0.299 * r + 0.587 * g + 0.114 * b < 32767.5


def raster(width, height, pixel):
    """GS v 0 for an image whose premultiplied 16-bit colour at (x, y) is pixel(x, y)."""
    rb = (width + 7) // 8
    out = bytearray(b"\x1d\x76\x30\x00" + bytes([rb & 0xFF, rb >> 8, height & 0xFF, height >> 8]))
    for y in range(height):
        for j in range(rb):
            byte = 0
            for k in range(8):
                x = 8 * j + k
                if x < width and dark(pixel(x, y)):
                    byte |= 0x80 >> k
            out.append(byte)
    return bytes(out + b"\x0a")


def image_cases():
    """(name, image bytes, expected raster) for every decoder path worth proving."""
    cases = []

    # 8-bit RGBA: alpha 127 and 128 on white straddle the threshold; transparent is black.
    rgba = [(255, 255, 255, 128), (255, 255, 255, 127), (10, 200, 30, 0), (255, 0, 0, 255),
            (0, 255, 0, 255), (0, 0, 255, 255), (128, 128, 128, 255), (127, 127, 127, 255),
            (255, 255, 255, 255), (0, 0, 0, 255)]
    w, h = 10, 3
    px = lambda x, y: rgba[(x + y) % len(rgba)]
    rows = [b"".join(bytes(px(x, y)) for x in range(w)) for y in range(h)]
    cases.append(("rgba8", png(w, h, 6, 8, rows),
                  raster(w, h, lambda x, y: tuple(premul8(c, px(x, y)[3]) for c in px(x, y)[:3]))))

    # 16-bit RGBA read natively: (65535, 22441, 0) is light at 16 bits but would print dark
    # if it went through 8 bits first.
    rgba16 = [(65535, 22441, 0, 65535), (65535, 22400, 0, 65535), (65535, 65535, 65535, 32768),
              (65535, 65535, 65535, 32767), (32768, 32768, 32768, 65535), (32767, 32767, 32767, 65535),
              (0, 0, 0, 0), (65535, 65535, 65535, 65535), (40000, 30000, 20000, 50000)]
    w, h = 9, 2
    px16 = lambda x, y: rgba16[(x + 2 * y) % len(rgba16)]
    rows = [b"".join(struct.pack(">4H", *px16(x, y)) for x in range(w)) for y in range(h)]
    cases.append(("rgba16", png(w, h, 6, 16, rows),
                  raster(w, h, lambda x, y: tuple(premul16(c, px16(x, y)[3]) for c in px16(x, y)[:3]))))

    # 16-bit RGB and grey, no alpha.
    rgb48 = [(65535, 22441, 0), (65535, 22400, 0), (0, 0, 65535), (0, 65535, 0)]
    rows = [b"".join(struct.pack(">3H", *c) for c in rgb48)]
    cases.append(("rgb48", png(4, 1, 2, 16, rows), raster(4, 1, lambda x, y: rgb48[x])))
    greys16 = [32767, 32768, 0, 65535, 32700, 32900]
    rows = [b"".join(struct.pack(">H", g) for g in greys16)]
    cases.append(("grey16", png(6, 1, 0, 16, rows), raster(6, 1, lambda x, y: (greys16[x],) * 3)))

    # 8-bit grey: 127 prints, 128 does not.
    greys = [127, 128, 0, 255, 100, 200, 127, 128, 1]
    cases.append(("grey8", png(9, 1, 0, 8, [bytes(greys)]), raster(9, 1, lambda x, y: (greys[x] * 257,) * 3)))

    # Palette with tRNS: entry 2 is white but fully transparent, entry 3 half transparent.
    pal = [(255, 255, 255), (0, 0, 0), (255, 255, 255), (255, 255, 255)]
    alpha = [255, 255, 0, 127]
    idx = [0, 1, 2, 3, 0, 2, 1, 3]
    cases.append(("palette", png(8, 1, 3, 8, [bytes(idx)], plte=b"".join(bytes(c) for c in pal), trns=bytes(alpha)),
                  raster(8, 1, lambda x, y: tuple(premul8(c, alpha[idx[x]]) for c in pal[idx[x]]))))

    # GIF: the first frame only, at its own size and position, transparent index black.
    palette = bytes([255, 255, 255, 0, 0, 0, 200, 30, 30, 90, 250, 250])
    fw, fh = 10, 4
    first = [(x * 7 + y * 3) % 4 for y in range(fh) for x in range(fw)]
    second = [1] * (20 * 10)
    data = gif(20, 10, palette, [(3, 2, fw, fh, first, 3), (0, 0, 20, 10, second, None)])

    def gif_px(x, y):
        i = first[y * fw + x]
        if i == 3:
            return (0, 0, 0)
        return tuple(palette[3 * i + k] * 257 for k in range(3))
    cases.append(("gif", data, raster(fw, fh, gif_px)))

    # JPEG, made with libjpeg at quality 100: left half black, right half white; the RGB one
    # has a dark red and a light cyan half below. Far from the threshold, so any decoder agrees.
    jpeg_rgb = base64.b64decode(JPEG_RGB)
    jpeg_grey = base64.b64decode(JPEG_GREY)
    cases.append(("jpeg-rgb", jpeg_rgb, raster(16, 16, lambda x, y: (0, 0, 0) if x < 8 else (65535,) * 3)))
    cases.append(("jpeg-grey", jpeg_grey, raster(16, 8, lambda x, y: (0, 0, 0) if x < 8 else (65535,) * 3)))
    return cases


def image_case(name):
    return next((image, ras) for n, image, ras in image_cases() if n == name)


JPEG_RGB = "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQH/2wBDAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQH/wAARCAAQABADASIAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/8QAHwEAAwEBAQEBAQEBAQAAAAAAAAECAwQFBgcICQoL/8QAtREAAgECBAQDBAcFBAQAAQJ3AAECAxEEBSExBhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5OkNERUZHSElKU1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3uLm6wsPExcbHyMnK0tPU1dbX2Nna4uPk5ebn6Onq8vP09fb3+Pn6/9oADAMBAAIRAxEAPwD/AD/6/wB/iv8AJXr/AFAK+J4D4x/12/tX/hO/sz+zPqP/ADGfXfb/AF365/1C4T2Xsvqn/Tzn9p9jk97+vPpOfRV/4ly/1I/4zz/XL/XL/WX/AJpf/V7+zv8AV7+wP+qizz659c/tz/qF+r/Vf+X/ALf9z//Z"
JPEG_GREY = "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQH/wAALCAAIABABAREA/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/9oACAEBAAA/AP8AP/r/AH+K/9k="


def ops(image_b64, text="Hola \u00f1\n"):
    return [
        {"nombre": "Iniciar"},
        {"nombre": "EstablecerAlineacion", "argumentos": [1]},
        {"nombre": "EscribirTexto", "argumentos": [text]},
        {"nombre": "ImprimirImagenEnBase64", "argumentos": ["data:image/png;base64," + image_b64]},
        {"nombre": "Feed", "argumentos": [2]},
        {"nombre": "Corte"},
    ]


def ticket_bytes(raster_bytes, text="Hola \u00f1\n"):
    return b"\x1b\x40" + b"\x1b\x61\x01" + text.encode() + raster_bytes + b"\x0a\x0a" + b"\x1d\x56\x41\x00"


def print_and_wait(base, body, expect_status=200):
    status, raw = http("POST", base + "/print?wait=1", body)
    try:
        answer = json.loads(raw)
    except ValueError:
        fail("POST /print answered %d with %r" % (status, raw[:200]))
    if status != expect_status:
        fail("POST /print answered %d, expected %d: %s" % (status, expect_status, raw[:300]))
    return answer


def stub_file(stub_dir, printer):
    found = glob.glob(os.path.join(stub_dir, "*_" + printer + ".bin"))
    if len(found) != 1:
        fail("expected one stub file for %s in %s, found %s" % (printer, stub_dir, found))
    with open(found[0], "rb") as f:
        return f.read()


def first_diff(got, want):
    for i, (a, b) in enumerate(zip(got, want)):
        if a != b:
            return "first difference at byte %d: got %02X, want %02X" % (i, a, b)
    return "lengths %d and %d" % (len(got), len(want))


# --- subcommands -----------------------------------------------------------------------------

def cmd_free_ports(n):
    socks = [socket.socket() for _ in range(int(n))]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    print(" ".join(str(s.getsockname()[1]) for s in socks))


def cmd_free_ip(first, last, port):
    """A loopback address between 127.0.0.first and 127.0.0.last, at random, whose port is free:
    a fake printer of another test run may still listen on one."""
    hosts = ["127.0.0.%d" % i for i in range(int(first), int(last) + 1)]
    random.shuffle(hosts)
    for host in hosts:
        with socket.socket() as s:
            try:
                s.bind((host, int(port)))
            except OSError:
                continue
        print(host)
        return
    fail("no address of 127.0.0.%s-%s has port %s free" % (first, last, port))


def cmd_wait_health(base, seconds):
    for _ in deadline_loop(float(seconds), base + "/health"):
        try:
            status, raw = http("GET", base + "/health", timeout=2)
        except OSError:
            continue
        if status == 200:
            body = json.loads(raw)
            if body.get("status") != "ok" or body.get("service") != "quorvex_printing_service":
                fail("unexpected /health body %r" % raw)
            return


def cmd_listen(host, port, out_dir, ready):
    """A fake printer: every connection's bytes go to out_dir/conn-N.bin once it closes."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((host, int(port)))
    srv.listen(8)
    open(ready, "w").close()
    n = 0
    while True:
        conn, _ = srv.accept()
        n += 1

        def serve(conn, n):
            data = bytearray()
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            conn.close()
            tmp = os.path.join(out_dir, "conn-%d.tmp" % n)
            with open(tmp, "wb") as f:
                f.write(data)
            os.rename(tmp, os.path.join(out_dir, "conn-%d.bin" % n))
        threading.Thread(target=serve, args=(conn, n), daemon=True).start()


def cmd_unanswered(host, port, ready):
    """A printer that does not answer a connection, as one that is busy with another client or
    behind a link that went down: its only slot in the accept queue is taken and never
    accepted, so the system drops every new connection request unanswered and a print to it
    runs into its time limit."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((host, int(port)))
    srv.listen(0)
    # A backlog of 0 still queues one connection; this one fills it.
    filler = socket.create_connection((host, int(port)), timeout=5)
    open(ready, "w").close()
    while filler:
        time.sleep(3600)


def cmd_hold_port(host, port, ready):
    # Connections of earlier checks may linger in TIME_WAIT on this port; a listener still
    # keeps every other socket from binding it.
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((host, int(port)))
    srv.listen(1)
    open(ready, "w").close()
    while True:
        time.sleep(3600)


def cmd_stub_ticket(base, stub_dir):
    """A ticket with text and an image, printed to stub files: exact bytes and a dump."""
    image, ras = image_case("rgba8")
    answer = print_and_wait(base, {"operaciones": ops(base64.b64encode(image).decode()),
                                   "nombreImpresora": "Caja 1", "requestId": "wine-stub-1"})
    if answer["job"]["status"] != "done" or answer["created"] is not True:
        fail("stub ticket: %r" % answer)
    got = stub_file(stub_dir, "Caja_1")
    want = ticket_bytes(ras)
    if got != want:
        fail("stub ticket bytes differ: " + first_diff(got, want))
    txt = glob.glob(os.path.join(stub_dir, "*_Caja_1.txt"))
    if len(txt) != 1 or not open(txt[0], "rb").read().startswith(b"<1B>@<1B>a<01>Hola <C3><B1>\n<1D>v0<00>"):
        fail("stub dump missing or wrong: %s" % txt)
    pic = glob.glob(os.path.join(stub_dir, "*_Caja_1.png"))
    if len(pic) != 1 or png_size(open(pic[0], "rb").read()) is None:
        fail("stub picture missing or not a PNG: %s" % pic)
    print(answer["job"]["id"])


def png_size(data):
    """(width, height) of a PNG's header, or None when the data is not a PNG."""
    if len(data) < 24 or data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", data[16:24])


def cmd_preview(base, job_id):
    """The ticket preview, encoded by the Windows imaging component: a stored job and a request."""
    status, raw = http("GET", base + "/jobs/" + job_id + "/preview")
    size = png_size(raw) if status == 200 else None
    if size is None or size[0] != 576 or size[1] < 24:
        fail("GET /jobs/%s/preview answered %d %r" % (job_id, status, raw[:80]))
    status, raw = http("POST", base + "/preview?width=384", {"operaciones": [{"nombre": "EscribirTexto", "argumentos": ["Hola\n"]}]})
    size = png_size(raw) if status == 200 else None
    if size is None or size[0] != 384:
        fail("POST /preview answered %d %r" % (status, raw[:80]))


def cmd_images(base, stub_dir):
    """Every image case through the Windows decoders, to stub files, byte for byte."""
    for name, image, ras in image_cases():
        body = {"operaciones": [{"nombre": "ImprimirImagenEnBase64",
                                 "argumentos": [base64.b64encode(image).decode()]}],
                "nombreImpresora": "img-" + name}
        answer = print_and_wait(base, body)
        if answer["job"]["status"] != "done":
            fail("image %s: %r" % (name, answer["job"]))
        got = stub_file(stub_dir, "img-" + name)
        if got != ras:
            fail("image %s: raster differs: %s\n got %s\nwant %s" % (name, first_diff(got, ras), got.hex(), ras.hex()))

    # Refused by the header alone: 70000 rows of pixel data that is not even compressed data.
    tall = png(8, 70000, 0, 8, [])
    tall = tall[:33] + struct.pack(">I", 4) + b"IDAT" + b"junk" + b"\x00\x00\x00\x00" + tall[-12:]
    # A valid header with its pixel data cut short.
    short = png(8, 8, 0, 8, [bytes(8)] * 8)
    short = short[:-20]
    for name, data, prefix in [
        ("tall", tall, "ImprimirImagenEnBase64 invalida: imagen demasiado alta ("),
        ("short", short, "ImprimirImagenEnBase64 invalida: formato de imagen no soportado (usar png/jpeg/gif): png: "),
        ("bmp", b"BM" + bytes(60), "ImprimirImagenEnBase64 invalida: formato de imagen no soportado (usar png/jpeg/gif): image: unknown format"),
    ]:
        body = {"operaciones": [{"nombre": "ImprimirImagenEnBase64", "argumentos": [base64.b64encode(data).decode()]}],
                "nombreImpresora": "img-" + name}
        status, raw = http("POST", base + "/print", body)
        err = json.loads(raw).get("error", "")
        if status != 400 or not err.startswith(prefix):
            fail("image %s: answered %d %r, expected 400 starting %r" % (name, status, err, prefix))


def cmd_tcp_ticket(base, host, capture_dir):
    image, ras = image_case("gif")  # its frame position and first-frame rule matter
    answer = print_and_wait(base, {"operaciones": ops(base64.b64encode(image).decode()),
                                   "nombreImpresora": "ignored", "targetHost": host})
    if answer["job"]["status"] != "done":
        fail("tcp ticket: %r" % answer["job"])
    got = wait_capture(capture_dir, 1)
    want = ticket_bytes(ras)
    if got != want:
        fail("tcp ticket bytes differ: " + first_diff(got, want))


def wait_capture(capture_dir, n):
    path = os.path.join(capture_dir, "conn-%d.bin" % n)
    for _ in deadline_loop(60, path):
        if os.path.exists(path):
            with open(path, "rb") as f:
                return f.read()


def cmd_spooler(base, printer, capture_dir, spool_dir):
    image, ras = image_case("rgba16")
    answer = print_and_wait(base, {"operaciones": ops(base64.b64encode(image).decode(), "Spooler \u00e9\n"),
                                   "nombreImpresora": printer})
    if answer["job"]["status"] != "done":
        fail("spooler ticket: %r" % answer["job"])
    got = wait_capture(capture_dir, 1)
    want = ticket_bytes(ras, "Spooler \u00e9\n")
    if got != want:
        fail("spooler bytes differ: " + first_diff(got, want))
    titles = [f for f in glob.glob(os.path.join(spool_dir, "c*")) if b"Quorvex Raw Ticket" in open(f, "rb").read()]
    if not titles:
        fail("no print job named Quorvex Raw Ticket in " + spool_dir)

    # Not installed: the spooler's own refusal, recorded on the job once its one attempt fails.
    answer = print_and_wait(base, {"operaciones": [{"nombre": "Iniciar"}], "nombreImpresora": "No Such Printer"}, 502)
    err = answer["job"].get("error", "")
    if answer["job"]["status"] != "error" or not err.startswith("OpenPrinterW failed: ") or len(err) <= 21:
        fail("unknown printer: %r" % answer["job"])
    print(err)


def cmd_spooler_hang(base, printer, host, capture_dir):
    """Run while the print server is frozen: it accepts and never answers. The spooler ticket
    must fail on its own deadline, naming the step, and a network ticket queued behind it must
    print within that bound instead of waiting for the server."""
    before = len(glob.glob(os.path.join(capture_dir, "conn-*.bin")))
    status, raw = http("POST", base + "/print", {"operaciones": [{"nombre": "Iniciar"}],
                                                 "nombreImpresora": printer})
    if status != 202:
        fail("frozen spooler: POST /print answered %d: %r" % (status, raw[:300]))
    stuck = json.loads(raw)["job"]["id"]
    start = time.monotonic()
    answer = print_and_wait(base, {"operaciones": [{"nombre": "Iniciar"},
                                                   {"nombre": "EscribirTexto", "argumentos": ["Detras\n"]}],
                                   "nombreImpresora": "ignored", "targetHost": host})
    waited = time.monotonic() - start
    if answer["job"]["status"] != "done":
        fail("network ticket behind a frozen spooler: %r" % answer["job"])
    # The spooler's bound is 10 s with the default network time-out; Wine adds its own latency.
    if waited > 25:
        fail("network ticket behind a frozen spooler waited %.1f s" % waited)
    wait_capture(capture_dir, before + 1)
    job = {}
    for _ in deadline_loop(30, "the frozen spooler job to fail"):
        status, raw = http("GET", base + "/jobs/" + stuck)
        job = json.loads(raw).get("job", {}) if status == 200 else {}
        if job.get("status") == "error":
            break
    err = job.get("error", "")
    if not re.fullmatch(r"\S.* timed out after 10s", err):
        fail("frozen spooler job: %r" % job)
    print("%s (network ticket waited %.1f s)" % (err, waited))


def cmd_printers(base, expect):
    # The agent reuses a listing for 2 s: each check waits that out to get a listing of its own.
    time.sleep(2.2)
    status, raw = http("GET", base + "/printers")
    want = json.loads(expect)
    if status != 200 or json.loads(raw) != want:
        fail("GET /printers answered %d %r, expected %r" % (status, raw, want))


def cmd_printer_names(base, *names):
    """GET /printers lists exactly these printers, in this order, each with its three texts."""
    status, raw = http("GET", base + "/printers")
    if status != 200:
        fail("GET /printers answered %d %r" % (status, raw))
    printers = json.loads(raw).get("printers")
    got = [p.get("name") for p in printers]
    if got != list(names):
        fail("GET /printers listed %r, expected %r: %r" % (got, list(names), raw))
    for p in printers:
        if sorted(p) != ["driverName", "name", "portName"] or not all(isinstance(v, str) for v in p.values()):
            fail("GET /printers record %r" % p)
    print(raw.decode() if isinstance(raw, bytes) else raw)


def cmd_queue_job(base, host, request_id="held-across-upgrade"):
    """Files a job for a printer that refuses connections, without waiting: it stays queued."""
    status, raw = http("POST", base + "/print", {"operaciones": [{"nombre": "Iniciar"}],
                                                 "nombreImpresora": "held", "targetHost": host,
                                                 "requestId": request_id})
    if status != 202:
        fail("POST /print answered %d: %r" % (status, raw[:300]))
    print(json.loads(raw)["job"]["id"])


def cmd_job_status(base, job_id, want, min_attempts="0"):
    """Waits until the job has the status and at least that many attempts behind it."""
    job = {}
    for _ in deadline_loop(60, "job %s to be %s" % (job_id, want)):
        status, raw = http("GET", base + "/jobs/" + job_id)
        job = json.loads(raw) if status == 200 else {}
        job = job.get("job", job)
        if job.get("status") == want and job.get("attempts", 0) >= int(min_attempts):
            return


def cmd_status_sequence(path, pending, final):
    """The statuses svcinfo --watch saw, one "state=S checkpoint=C wait-hint=W" line each: the
    pending state must be seen, every report of it by the service with a wait hint and its
    checkpoint rising at least once, and the last line must be the final state, with nothing but
    the pending state between the two."""
    seen = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.fullmatch(r"state=(\d+) checkpoint=(\d+) wait-hint=(\d+)", line.strip())
            if not m:
                fail("svcinfo --watch wrote %r" % line)
            seen.append(tuple(int(v) for v in m.groups()))
    shown = " ".join("%d/%d/%d" % s for s in seen)
    pending, final = int(pending), int(final)
    states = [s[0] for s in seen]
    if pending not in states or not states or states[-1] != final:
        fail("statuses (state/checkpoint/wait hint) %s: expected %d then %d" % (shown, pending, final))
    between = states[states.index(pending):-1]
    if any(s != pending for s in between):
        fail("statuses %s: something other than %d before %d" % (shown, pending, final))
    reports = [s for s in seen if s[0] == pending]
    # A start begins with the manager's own start-pending status, checkpoint 0 and no wait
    # hint, set before the process runs; the service's reports follow it.
    if reports[0][1] == 0:
        reports = reports[1:]
    checkpoints = [s[1] for s in reports]
    if any(s[2] == 0 for s in reports):
        fail("statuses %s: a pending report without a wait hint" % shown)
    if checkpoints != sorted(checkpoints) or len(set(checkpoints)) < 2:
        fail("statuses %s: the checkpoint did not rise" % shown)
    print(shown)


def cmd_snapshot(path, job_id, status):
    if os.path.exists(path + ".tmp"):
        fail("temporary snapshot left behind: " + path + ".tmp")
    with open(path, "rb") as f:
        jobs = json.load(f)
    if isinstance(jobs, dict):
        jobs = jobs.get("jobs", jobs)
    match = [j for j in jobs if j.get("id") == job_id]
    if len(match) != 1 or match[0].get("status") != status:
        fail("snapshot %s: job %s not found with status %s: %r" % (path, job_id, status, jobs))


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    globals()["cmd_" + cmd.replace("-", "_")](*args)
