"""An RFC 3161 time-stamp server on 127.0.0.1 for the signing tests: each request is
answered by `openssl ts -reply` with the certificate and key in FOLDER (tsa.crt,
tsa.key, the chain in ca.crt, the settings in tsa.cnf).

usage: tsa_stand_in.py FOLDER     # prints its port, then serves until killed
"""
import http.server
import os
import subprocess
import sys
import tempfile

FOLDER = os.path.abspath(sys.argv[1])


class TimeStamps(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "query.tsq"), "wb") as f:
                f.write(query)
            done = subprocess.run(
                ["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile",
                 os.path.join(work, "query.tsq"), "-inkey", "tsa.key", "-signer", "tsa.crt",
                 "-chain", "ca.crt", "-out", os.path.join(work, "reply.tsr")],
                cwd=FOLDER, capture_output=True)
            if done.returncode != 0:
                self.send_error(500, done.stderr.decode(errors="replace")[:200])
                return
            with open(os.path.join(work, "reply.tsr"), "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *_):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), TimeStamps)
print(server.server_address[1], flush=True)
server.serve_forever()
