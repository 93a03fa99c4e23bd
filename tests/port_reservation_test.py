"""The test port helpers' reservations (tests/e2e/support.py's free_port and its C++
counterpart in tests/test_support.*): a port handed to one test's process is handed to
no other while that process lives, and is free again once it has ended.

Processes of both helpers ask for many ports each, all at once and then one after
another while the first still hold theirs; every port is handed out once. The system
offers each new socket a port at random, and a port given out but not bound is free
to it: without the reservations, hundreds of ports asked for by each would meet.

Usage: port_reservation_test.py PRINT_FREE_PORTS
"""
import os
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
import support  # noqa: E402

PRINT_FREE_PORTS = sys.argv[1]
COUNT = 1500

# The Python helper's side of print_free_ports.
PYTHON_ASKER = f"""
import sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(support.__file__))!r})
import support
sys.stdin.readline()
for _ in range(int(sys.argv[1])):
    print(support.free_port())
print("done", flush=True)
sys.stdin.read()
"""

# Answers, for each port of its standard input, "free" where this process could
# reserve it and "held" where not.
RESERVER = f"""
import sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(support.__file__))!r})
import support
for line in sys.stdin:
    print("free" if support.reserve_port(int(line)) else "held", flush=True)
"""


class Asker:
    """A process asking one of the helpers for `count` ports once told to go, and
    holding them until `end`."""

    def __init__(self, kind, count=COUNT):
        self.kind = kind
        command = ([PRINT_FREE_PORTS] if kind == "C++" else [sys.executable, "-c", PYTHON_ASKER])
        self.process = subprocess.Popen(command + [str(count)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def go(self):
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    def ports(self):
        ports = []
        for line in self.process.stdout:
            if line.strip() == "done":
                return ports
            ports.append(int(line))
        raise AssertionError(f"the {self.kind} asker ended early: {self.process.wait()}")

    def end(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=30)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def overlaps(named_ports):
    """Each port handed out more than once, with who got it."""
    seen = {}
    for name, ports in named_ports:
        for port in ports:
            seen.setdefault(port, []).append(name)
    return {port: names for port, names in seen.items() if len(names) > 1}


def check(what, named_ports, failures):
    met = overlaps(named_ports)
    if met:
        sample = dict(list(met.items())[:5])
        failures.append(f"{what}: {len(met)} ports handed out twice, e.g. {sample}")
    print(("FAIL " if met else "ok   ") + what)


def lock_holders():
    """The PID holding each reserved port, as the kernel lists the file's locks."""
    inode = os.stat(support.PORT_RESERVATIONS).st_ino
    holders = {}
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if "->" in fields or len(fields) < 8:  # a waiter, not a holder
                continue
            if int(fields[5].rsplit(":", 1)[1]) == inode:
                holders[int(fields[6])] = int(fields[4])
    return holders


def reserve_answers(ports):
    """What a new process answers when it reserves each of `ports`."""
    out = subprocess.run([sys.executable, "-c", RESERVER], text=True, capture_output=True,
                         input="".join(f"{port}\n" for port in ports), timeout=60, check=True)
    return out.stdout.split()


# A server listening on the port of its argument, saying "listening" once it does.
SERVER = """
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
print("listening", flush=True)
time.sleep(60)
"""


def check_own_server(failures):
    """expect_own_server, which the end-to-end tests ask once their server's port
    answers, on a server run from a project folder or naming one: where it is another
    folder's (one whose name starts like the project's too), it says so plainly."""
    count = len(failures)
    with tempfile.TemporaryDirectory(prefix="vaskel-ports-") as tmp:
        project = os.path.join(tmp, "projeto")
        other = project + "-old"
        for folder in (project, other):
            os.makedirs(folder)
            with open(os.path.join(folder, "run_prod.py"), "w") as f:
                f.write(SERVER)
        cases = [  # server's folder, its script's folder, the project asked about, its own
            (project, project, project, True),
            (tmp, project, project, True),
            (project, tmp, project, True),
            (other, other, project, False),
            (tmp, other, project, False),
        ]
        for cwd, script_folder, asked, own in cases:
            port = support.free_port()
            script = os.path.join(script_folder, "run_prod.py")
            if script_folder == tmp:
                script = os.path.join(tmp, "server.py")
                with open(script, "w") as f:
                    f.write(SERVER)
            server = subprocess.Popen([sys.executable, script, str(port)], cwd=cwd,
                                      stdout=subprocess.PIPE, text=True)
            try:
                server.stdout.readline()
                try:
                    support.expect_own_server(port, asked)
                    said = None
                except AssertionError as e:
                    said = str(e)
                row = (f"server run from {os.path.relpath(cwd, tmp)} as"
                       f" {os.path.relpath(script, tmp)}, asked about"
                       f" {os.path.relpath(asked, tmp)}")
                if own and said:
                    failures.append(f"{row}: taken for someone else's: {said}")
                if not own and not (said and f"port {port} answered with someone else's"
                                    f" server" in said and f"PID {server.pid}," in said):
                    failures.append(f"{row}: not said plainly: {said}")
            finally:
                server.kill()
                server.wait()
    print(("FAIL " if len(failures) > count else "ok   ")
          + "a server of another folder on a test's port is named as someone else's")


def main():
    failures = []
    check_own_server(failures)
    askers = []
    try:
        # Four processes, two of each helper, asking at once.
        askers = [Asker(kind) for kind in ("Python", "C++", "Python", "C++")]
        for asker in askers:
            asker.go()
        at_once = [(f"{a.kind} {i}", a.ports()) for i, a in enumerate(askers)]
        check("two helpers' processes asking at once", at_once, failures)

        # Then more while those hold theirs: their ports are skipped.
        later = [Asker(kind) for kind in ("C++", "Python")]
        askers += later
        for asker in later:
            asker.go()
        check("processes asking while others hold their ports",
              at_once + [(f"{a.kind} later", a.ports()) for a in later], failures)

        # A test's process that ended, however it ended, lets its ports go; one alive
        # keeps them.
        kept_ports = at_once[2][1]
        dead_ports = sorted(set(at_once[0][1] + at_once[1][1]) - set(kept_ports))
        askers[0].process.send_signal(signal.SIGKILL)
        askers[1].end()
        askers[0].kill()
        ended = {askers[0].process.pid, askers[1].process.pid}
        answers = reserve_answers(dead_ports + kept_ports)
        freed = answers[:len(dead_ports)]
        kept = answers[len(dead_ports):]
        count = len(failures)
        # Tests that ctest runs beside this one may reserve a freed port in the
        # meantime: a port is stuck only if, asked again, it is held by an ended asker
        # or by no process at all.
        held = [port for port, answer in zip(dead_ports, freed) if answer != "free"]
        if held:
            again = dict(zip(held, reserve_answers(held)))
            holders = lock_holders()
            stuck = [port for port in held
                     if again[port] != "free" and holders.get(port, 0) in ended | {0}]
            if stuck:
                failures.append(f"{len(stuck)} of {len(freed)} ports of ended processes"
                                f" still held, e.g. {stuck[:5]}")
        if kept.count("held") != len(kept):
            failures.append(f"{kept.count('free')} of {len(kept)} ports of a live process"
                            " reserved again")
        print(("FAIL " if len(failures) > count else "ok   ")
              + "an ended process's ports free again, a live one's kept")
    finally:
        for asker in askers:
            asker.kill()
    for failure in failures:
        print("  " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
