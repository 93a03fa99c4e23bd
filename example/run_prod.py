"""Example server for the launcher: a small Flask app on the port of config.env
(FLASK_PORT). FLASK_DEBUG=1 there turns on Flask's debugger and its reloader, which
serves from a second process."""
import datetime
import os

from flask import Flask

HERE = os.path.dirname(os.path.abspath(__file__))


def read_settings():
    settings = {}
    try:
        with open(os.path.join(HERE, "config.env"), encoding="utf-8") as f:
            for line in f:
                key, sep, value = line.strip().partition("=")
                if sep:
                    settings[key.strip()] = value.strip()
    except FileNotFoundError:
        pass
    return settings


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
    settings = read_settings()
    port = int(settings.get("FLASK_PORT", "5000"))
    debug = settings.get("FLASK_DEBUG") == "1"
    print(f"Servindo em http://localhost:{port}", flush=True)
    app.run(host="127.0.0.1", port=port, debug=debug, use_reloader=debug)
