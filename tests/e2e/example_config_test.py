"""The example's run_prod.py reads config.env as the launcher does: with each way of
writing the file that the launcher reads, it listens on the port written there, where
the launcher waits for it. A value the launcher refuses ends it with the reason.

usage: example_config_test.py RUN_PROD
"""
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import free_port, wait_for  # noqa: E402


def utf16(text, order):
    return text.encode("utf-16-le" if order == "le" else "utf-16-be")


MIB = 1024 * 1024


def sized(text, size):
    """`text`, then a comment line that brings the file to `size` bytes."""
    head = text.encode()
    return head + b"#" * (size - len(head) - 1) + b"\n"


# Each: name, the file's bytes for a port.
VARIANTS = [
    ("plain", lambda p: f"FLASK_PORT={p}\n".encode()),
    ("UTF-8 byte order mark", lambda p: f"\ufeffFLASK_PORT={p}\n".encode()),
    ("spaces around key, = and value", lambda p: f"  FLASK_PORT \t=  {p}  \n".encode()),
    ("CRLF", lambda p: f"# porta\r\nFLASK_PORT={p}\r\nFLASK_DEBUG=0\r\n".encode()),
    ("CR alone", lambda p: f"X=1\rFLASK_PORT={p}\rY=2".encode()),
    ("no-break spaces", lambda p: f"\u00a0FLASK_PORT\u00a0=\u3000{p}\u2003\n".encode()),
    # As the launcher trims: a byte order mark within the text too (a file joined from
    # two), but not the separators U+001C to U+001F, which make another key here.
    ("byte order mark within", lambda p: f"A=1\n\ufeffFLASK_PORT=\ufeff{p}\n".encode()),
    ("separator before a key", lambda p: f"FLASK_PORT={p}\n\x1cFLASK_PORT=1\n".encode()),
    ("leading zeros, later line wins", lambda p: f"FLASK_PORT=1\nFLASK_PORT=0{p}\n".encode()),
    ("UTF-16 little endian", lambda p: b"\xff\xfe" + utf16(f"FLASK_PORT = {p}\r\n", "le")),
    ("UTF-16 big endian", lambda p: b"\xfe\xff" + utf16(f"FLASK_PORT={p}\r\n", "be")),
    ("invalid UTF-8 left out", lambda p: b"NOME=Jo\xe3o\nFLASK_PORT=\xff" + str(p).encode()),
    ("exactly 1 MiB, the most the launcher reads", lambda p: sized(f"FLASK_PORT={p}\n", MIB)),
]


def answers(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=1) as page:
            text = page.read()
    except OSError:
        return False
    assert b"O sistema de exemplo esta rodando" in text, \
        f"port {port} answered with someone else's server: {text[:300]!r}"
    return True


def run(project, config, check):
    with open(os.path.join(project, "config.env"), "wb") as f:
        f.write(config)
    server = subprocess.Popen([sys.executable, os.path.join(project, "run_prod.py")],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        return check(server)
    finally:
        server.kill()
        server.wait()
        server.stdout.close()


def main():
    run_prod = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="vaskel-example-")
    try:
        project = os.path.join(tmp, "projeto")
        os.makedirs(project)
        shutil.copy(run_prod, project)
        for name, make in VARIANTS:
            port = free_port()

            def listens(server):
                wait_for(lambda: answers(port) or server.poll() is not None, 20,
                         f"{name}: the example on port {port}")
                assert server.poll() is None, f"{name}: ended: {server.stdout.read()}"
            run(project, make(port), listens)
            print(f"{name}: listens on its port")

        # Values the launcher refuses: the example ends saying which and why.
        for value in ["", "abc", "0", "65536", "+80", "\u0665\u0660"]:
            def refuses(server):
                out = server.communicate(timeout=20)[0].decode()
                assert server.returncode != 0, f"{value!r}: ran"
                assert f'FLASK_PORT="{value}"' in out and "1 to 65535" in out, out
            run(project, f"FLASK_PORT={value}\n".encode(), refuses)
            print(f"{value!r}: refused")

        # A file larger than the launcher reads: the example ends saying so.
        def too_large(server):
            wait_for(lambda: server.poll() is not None, 20, "1 MiB + 1 byte: the example to end")
            out = server.stdout.read().decode()
            assert server.returncode != 0, out
            assert "larger than 1 MiB" in out, out
        run(project, sized(f"FLASK_PORT={free_port()}\n", MIB + 1), too_large)
        print("1 MiB + 1 byte: refused")
        print("example config: all cases passed")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
