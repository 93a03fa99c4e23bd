"""tools/install-deps.sh where another program holds the package lock: it says that it
waits and for which process, waits while the lock is held, and gives up with a message
once its limit has passed.

The lock is taken as apt-get takes it (a write lock by fcntl on
/var/lib/dpkg/lock-frontend), by a process of this test, for a few seconds at most. The
package asked for does not exist, so that nothing is installed: apt-get, once it has
the lock, ends saying so. A stand-in apt-get first on PATH leaves the package lists as
they are (no update); everything else goes to the real one, which does the waiting.

Ends with 77 (skipped), saying why, where this user may not take the lock, there is no
apt-get, or another program holds the lock already.

Usage: install_deps_test.py INSTALL_DEPS
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

INSTALL_DEPS = sys.argv[1]
LOCK = "/var/lib/dpkg/lock-frontend"
NO_SUCH_PACKAGE = "vaskel-test-no-such-package"
SKIPPED = 77

# Takes the lock, says "held", and lets it go when told (a line) or after 60 s.
HOLDER = f"""
import fcntl, os, signal, sys
signal.alarm(60)
fd = os.open({LOCK!r}, os.O_RDWR)
try:
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
except OSError:
    print("busy", flush=True)
    sys.exit(0)
print("held", flush=True)
sys.stdin.readline()
"""


def wait_for(done, limit, what):
    end = time.monotonic() + limit
    while not done():
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {limit} s waiting for {what}")
        time.sleep(0.05)


class Holder:
    """A process of this test holding the package lock until `release`."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-c", HOLDER], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.held = self.process.stdout.readline().strip() == "held"

    def release(self):
        if self.process.poll() is None:
            self.process.stdin.write("\n")
            self.process.stdin.flush()
        self.process.wait(timeout=10)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def start_install(tools, limit):
    env = dict(os.environ, PATH=tools + ":" + os.environ["PATH"],
               INSTALL_DEPS_LOCK_WAIT=str(limit))
    return subprocess.Popen(["bash", INSTALL_DEPS, NO_SUCH_PACKAGE], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def main():
    real_apt_get = shutil.which("apt-get")
    if real_apt_get is None:
        print("skip: no apt-get here")
        return SKIPPED
    if not os.access(LOCK, os.W_OK):
        print(f"skip: {LOCK} cannot be locked by this user")
        return SKIPPED
    tools = tempfile.mkdtemp(prefix="vaskel-apt-")
    with open(os.path.join(tools, "apt-get"), "w") as f:
        f.write("#!/bin/sh\n"
                "for word in \"$@\"; do [ \"$word\" = update ] && exit 0; done\n"
                f"exec {real_apt_get} \"$@\"\n")
    os.chmod(os.path.join(tools, "apt-get"), 0o755)
    failures = []
    holder = None
    try:
        # Held for 3 s, within the limit: it waits, then apt-get goes on.
        holder = Holder()
        if not holder.held:
            print(f"skip: another program holds {LOCK} now")
            return SKIPPED
        install = start_install(tools, 60)
        time.sleep(3)
        if install.poll() is not None:
            failures.append(f"ended while the lock was held: {install.stdout.read()}")
        holder.release()
        out = install.communicate(timeout=60)[0]
        said = f"Waiting for the package lock, held by process {holder.process.pid} ("
        if said not in out:
            failures.append(f"did not say that it waits for process {holder.process.pid}: {out}")
        if f"Unable to locate package {NO_SUCH_PACKAGE}" not in out:
            failures.append(f"apt-get did not go on once the lock was free: {out}")
        # apt-get's own wait, not a failure on the lock and a try again.
        if "Could not get lock" in out or "Unable to acquire" in out:
            failures.append(f"apt-get failed on the lock as it waited: {out}")
        print(("FAIL " if failures else "ok   ") + "held for 3 s of a limit of 60 s")

        # Held beyond the limit: it gives up at the limit, saying why.
        count = len(failures)
        holder = Holder()
        if not holder.held:
            print(f"skip: another program holds {LOCK} now")
            return SKIPPED
        began = time.monotonic()
        install = start_install(tools, 2)
        try:
            out = install.communicate(timeout=40)[0]
        except subprocess.TimeoutExpired:
            install.kill()
            out = install.communicate()[0]
            failures.append(f"still waiting after 40 s, with a limit of 2 s: {out}")
        took = time.monotonic() - began
        if install.returncode == 0:
            failures.append("ended well without the lock")
        pid = holder.process.pid
        said = f"Gave up after 2 s: the package lock is still held by process {pid} ("
        if said not in out:
            failures.append(f"no message that it gave up, naming the holder: {out}")
        if took < 2:
            failures.append(f"gave up after {took:.1f} s, before its limit")
        print(("FAIL " if len(failures) > count else "ok   ") + "held beyond a limit of 2 s")
    finally:
        if holder:
            holder.kill()
        shutil.rmtree(tools, ignore_errors=True)
    for failure in failures:
        print("  " + failure.replace("\n", "\n    "))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
