"""Example server for the launcher: a small Flask app on the port of config.env
(FLASK_PORT). FLASK_DEBUG=1 there turns on Flask's debugger and its reloader, which
serves from a second process."""
import datetime
import os
import sys

from flask import Flask

HERE = os.path.dirname(os.path.abspath(__file__))


# config.env as the launcher reads it: the launcher waits on the port it reads there,
# so the server must listen on the same one.
MAX_SETTINGS_BYTES = 1024 * 1024
# What the launcher trims around keys and values: Unicode's spaces and the byte order
# mark (str.strip() would also take the separators U+001C to U+001F).
SPACES = "".join(map(chr, [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680,
                           *range(0x2000, 0x200B), 0x2028, 0x2029, 0x202F, 0x205F,
                           0x3000, 0xFEFF]))


def settings_text(data):
    """UTF-16 after its byte order mark (as Notepad saves "Unicode"), otherwise UTF-8
    with or without one; bytes that are no text are left out."""
    if data.startswith(b"\xff\xfe"):
        return data[2:].decode("utf-16-le", errors="ignore")
    if data.startswith(b"\xfe\xff"):
        return data[2:].decode("utf-16-be", errors="ignore")
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    return data.decode("utf-8", errors="ignore")


def parse_settings(data):
    """KEY=VALUE lines (ended by CR LF, LF or CR alone), spaces around key and value
    trimmed; empty lines, lines starting with # and lines without = are skipped; a
    later key wins."""
    settings = {}
    for raw in settings_text(data).replace("\r\n", "\n").replace("\r", "\n").split("\n"):
        line = raw.strip(SPACES)
        if not line or line.startswith("#"):
            continue
        key, sep, value = line.partition("=")
        if sep:
            settings[key.strip(SPACES)] = value.strip(SPACES)
    return settings


def read_settings(path):
    """The settings of the file at `path`; none when there is no such file. A file the
    launcher would not read (no regular file, larger than 1 MiB, unreadable) ends the
    server with the reason, as it ends the launcher."""
    if not os.path.lexists(path):
        return {}
    try:
        if not os.path.isfile(path):
            sys.exit(f"{path}: not a regular file")
        if os.path.getsize(path) > MAX_SETTINGS_BYTES:
            sys.exit(f"{path}: larger than 1 MiB; not read")
        with open(path, "rb") as f:
            return parse_settings(f.read())
    except OSError as e:
        sys.exit(f"{path}: {e.strerror}")


def parse_port(text):
    """Decimal digits only (leading zeros allowed), 1 to 65535; None otherwise."""
    if not (text.isascii() and text.isdigit()) or not 1 <= int(text) <= 65535:
        return None
    return int(text)


PAGE = """<!doctype html>
<html lang="pt-BR"><head><meta charset="utf-8"><title>Exemplo</title></head>
<body style="font-family: sans-serif; margin: 3em">
<h1>O sistema de exemplo esta rodando</h1>
<p>Servidor iniciado em {started}.</p>
</body></html>
"""
STARTED = datetime.datetime.now().strftime("%d/%m/%Y %H:%M:%S")

app = Flask(__name__)


@app.route("/")
def index():
    return PAGE.format(started=STARTED)


if __name__ == "__main__":
    config = os.path.join(HERE, "config.env")
    settings = read_settings(config)
    port = parse_port(settings.get("FLASK_PORT", "5000"))
    if port is None:
        sys.exit(f"{config}: FLASK_PORT=\"{settings['FLASK_PORT']}\" is no port "
                 "(a whole number from 1 to 65535)")
    debug = settings.get("FLASK_DEBUG") == "1"
    print(f"Servindo em http://localhost:{port}", flush=True)
    app.run(host="127.0.0.1", port=port, debug=debug, use_reloader=debug)
