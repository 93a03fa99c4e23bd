"""Example server for the launcher: a small page on the port of config.env (FLASK_PORT)."""
import datetime
import http.server
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def read_port():
    port = "5000"
    try:
        with open(os.path.join(HERE, "config.env"), encoding="utf-8") as f:
            for line in f:
                key, sep, value = line.strip().partition("=")
                if sep and key.strip() == "FLASK_PORT":
                    port = value.strip()
    except FileNotFoundError:
        pass
    return int(port)


PAGE = """<!doctype html>
<html lang="pt-BR"><head><meta charset="utf-8"><title>Exemplo</title></head>
<body style="font-family: sans-serif; margin: 3em">
<h1>O sistema de exemplo esta rodando</h1>
<p>Servidor iniciado em {started}.</p>
</body></html>
"""


class Page(http.server.BaseHTTPRequestHandler):
    started = datetime.datetime.now().strftime("%d/%m/%Y %H:%M:%S")

    def do_GET(self):
        body = PAGE.format(started=self.started).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


if __name__ == "__main__":
    port = read_port()
    print(f"Servindo em http://localhost:{port}", flush=True)
    http.server.ThreadingHTTPServer(("127.0.0.1", port), Page).serve_forever()
