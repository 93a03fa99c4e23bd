"""tools/install-deps.sh where another program holds the package lock: it says that it
waits and for which process, waits while the lock is held, and gives up with a message
once its limit has passed, never before it and soon after it; and where apt-get fails
with no lock held, it fails at once.

The lock is taken as apt-get takes it (a write lock by fcntl), by a process of this
test, for a few seconds at most: dpkg's /var/lib/dpkg/lock-frontend, which apt-get waits
for, and the package lists' /var/lib/apt/lists/lock, which apt-get update does not wait
for. The package asked for does not exist, so that nothing is installed: apt-get, once
it has the lock, ends saying so. A stand-in apt-get first on PATH notes the time and
its words at each start, and leaves the package lists as they are: an update fails at
once, as apt-get's does, while the lists' lock is held, and does nothing otherwise.
Everything else goes to the real apt-get, which does the waiting.

Ends with 77 (skipped), saying why, where this user may not take the lock, there is no
apt-get, or another program holds the lock already.

Usage: install_deps_test.py INSTALL_DEPS
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

INSTALL_DEPS = sys.argv[1]
DPKG_LOCK = "/var/lib/dpkg/lock-frontend"
LISTS_LOCK = "/var/lib/apt/lists/lock"
NO_SUCH_PACKAGE = "vaskel-test-no-such-package"
SKIPPED = 77

# Takes the lock named, says "held", and lets it go when told (a line) or after 60 s.
HOLDER = """
import fcntl, os, signal, sys
signal.alarm(60)
fd = os.open(sys.argv[1], os.O_RDWR)
try:
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
except OSError:
    print("busy", flush=True)
    sys.exit(0)
print("held", flush=True)
sys.stdin.readline()
"""

# What apt-get update does with the package lists' lock: take it at once or fail.
UPDATE = f"""
import fcntl, os, sys
fd = os.open({LISTS_LOCK!r}, os.O_RDWR)
try:
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
except OSError:
    print("E: Could not get lock {LISTS_LOCK}", file=sys.stderr)
    sys.exit(100)
"""


def now():
    """The clock of /proc/uptime, which the stand-in apt-get notes its starts on."""
    return time.clock_gettime(time.CLOCK_BOOTTIME)


class Holder:
    """A process of this test holding a lock until `release`."""

    def __init__(self, lock):
        self.process = subprocess.Popen([sys.executable, "-c", HOLDER, lock],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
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


class Tools:
    """The stand-in apt-get's folder, and what it noted."""

    def __init__(self, real_apt_get):
        self.folder = tempfile.mkdtemp(prefix="vaskel-apt-")
        self.record = os.path.join(self.folder, "starts")
        update = os.path.join(self.folder, "update.py")
        with open(update, "w") as f:
            f.write(UPDATE)
        apt_get = os.path.join(self.folder, "apt-get")
        with open(apt_get, "w") as f:
            f.write("#!/bin/sh\n"
                    "read -r up rest </proc/uptime\n"
                    f"echo \"$up $*\" >>{self.record}\n"
                    "for word in \"$@\"; do\n"
                    f"  [ \"$word\" = update ] && exec {sys.executable} {update}\n"
                    "done\n"
                    f"exec {real_apt_get} \"$@\"\n")
        os.chmod(apt_get, 0o755)

    def starts(self):
        """Each start of apt-get since the last call, as (time, timeout, words), and
        forgets them."""
        try:
            with open(self.record) as f:
                lines = f.read().splitlines()
            os.remove(self.record)
        except FileNotFoundError:
            return []
        starts = []
        for line in lines:
            at, words = line.split(" ", 1)
            timeout = re.search(r"DPkg::Lock::Timeout=(-?\d+)", words)
            starts.append((float(at), int(timeout.group(1)) if timeout else None, words))
        return starts

    def start_install(self, limit):
        env = dict(os.environ, PATH=self.folder + ":" + os.environ["PATH"],
                   INSTALL_DEPS_LOCK_WAIT=str(limit))
        return subprocess.Popen(["bash", INSTALL_DEPS, NO_SUCH_PACKAGE], env=env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def finish(install, limit, failures):
    """Its output, once it has ended; killed, with a failure, after `limit` s."""
    try:
        return install.communicate(timeout=limit)[0]
    except subprocess.TimeoutExpired:
        install.kill()
        out = install.communicate()[0]
        failures.append(f"still running after {limit} s: {out}")
        return out


def one_apt_get(tools, words):
    """How long one apt-get of the script's, with a wait of 1 s, takes while the lock is
    held: the most that a last look at the limit may add."""
    began = time.monotonic()
    subprocess.run([os.path.join(tools.folder, "apt-get"), "-o", "DPkg::Lock::Timeout=1"]
                   + words, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - began


def check_waits(starts, words, limit, failures):
    """apt-get is never told to wait less than 1 s (0 is no wait, below 0 no end), nor
    to wait past the limit beyond that second. The script's wait begins before its
    first apt-get of `words`: the limit is counted from that start, an upper bound."""
    ours = [start for start in starts if words[0] in start[2].split()]
    first = ours[0][0] if ours else None
    for at, timeout, said in starts:
        if timeout is None:
            failures.append(f"apt-get started with no wait for the lock: {said}")
        elif timeout < 1:
            failures.append(f"apt-get told to wait {timeout} s for the lock: {said}")
        elif at == first and timeout > limit:
            failures.append(f"apt-get told at its first start to wait {timeout} s, more"
                            f" than the limit of {limit} s: {said}")
        elif first is not None and words[0] in said.split() and \
                at + timeout > first + limit + 1.5:
            failures.append(f"apt-get told {at - first:.2f} s after its first start to wait"
                            f" {timeout} s, past the limit of {limit} s: {said}")
    return first


def main():
    real_apt_get = shutil.which("apt-get")
    if real_apt_get is None:
        print("skip: no apt-get here")
        return SKIPPED
    for lock in (DPKG_LOCK, LISTS_LOCK):
        if not os.access(lock, os.W_OK):
            print(f"skip: {lock} cannot be locked by this user")
            return SKIPPED
    tools = Tools(real_apt_get)
    failures = []
    holder = None
    try:
        # Held for 3 s, within the limit: it waits, then apt-get goes on.
        holder = Holder(DPKG_LOCK)
        if not holder.held:
            print(f"skip: another program holds {DPKG_LOCK} now")
            return SKIPPED
        began = now()
        install = tools.start_install(60)
        time.sleep(3)
        if install.poll() is not None:
            failures.append(f"ended while the lock was held: {install.stdout.read()}")
        holder.release()
        out = finish(install, 60, failures)
        said = f"Waiting for the package lock, held by process {holder.process.pid} ("
        if said not in out:
            failures.append(f"did not say that it waits for process {holder.process.pid}: {out}")
        if f"Unable to locate package {NO_SUCH_PACKAGE}" not in out:
            failures.append(f"apt-get did not go on once the lock was free: {out}")
        # apt-get's own wait, not a failure on the lock and a try again.
        if "Could not get lock" in out or "Unable to acquire" in out:
            failures.append(f"apt-get failed on the lock as it waited: {out}")
        check_waits(tools.starts(), ["install"], 60, failures)
        print(("FAIL " if failures else "ok   ") + "held for 3 s of a limit of 60 s")

        # Held beyond the limit, where apt-get waits for the lock (dpkg's) and where it
        # fails at once and the script looks again (the package lists'): it gives up at
        # the limit, saying why, not before it and no later than one more apt-get after.
        for lock, what, words in (
                (DPKG_LOCK, "dpkg's lock", ["install", "-y", "-qq", NO_SUCH_PACKAGE]),
                (LISTS_LOCK, "the lists' lock", ["update", "-qq"])):
            count = len(failures)
            holder = Holder(lock)
            if not holder.held:
                print(f"skip: another program holds {lock} now")
                return SKIPPED
            last_look = one_apt_get(tools, words)
            tools.starts()
            limit = 2
            began = now()
            install = tools.start_install(limit)
            out = finish(install, 40, failures)
            ended = now()
            took = ended - began
            holder.kill()
            if install.returncode == 0:
                failures.append("ended well without the lock")
            pid = holder.process.pid
            said = f"Gave up after {limit} s: the package lock is still held by process {pid} ("
            if said not in out:
                failures.append(f"no message that it gave up, naming the holder: {out}")
            # Never before the limit, counted from before the script started; and no
            # later than one more apt-get after it, counted from its first apt-get
            # (the script's own start-up is not part of the wait).
            first = check_waits(tools.starts(), words, limit, failures) or began
            if took < limit:
                failures.append(f"gave up after {took:.2f} s, before its limit")
            elif ended - first > limit + last_look + 1:
                failures.append(f"gave up {ended - first:.2f} s after its first apt-get,"
                                f" more than one apt-get ({last_look:.2f} s) past its limit")
            print(("FAIL " if len(failures) > count else "ok   ")
                  + f"{what} held beyond a limit of {limit} s (gave up after {took:.2f} s,"
                  f" {ended - first:.2f} s after its first apt-get; one apt-get"
                  f" {last_look:.2f} s)")

        # No lock held, and apt-get fails (the package does not exist): that is the
        # end, at once, not a failure to try again until the limit.
        count = len(failures)
        began = now()
        install = tools.start_install(60)
        out = finish(install, 20, failures)
        took = now() - began
        if install.returncode == 0:
            failures.append(f"ended well where apt-get failed: {out}")
        if f"Unable to locate package {NO_SUCH_PACKAGE}" not in out:
            failures.append(f"apt-get's own message not shown: {out}")
        installs = [words for _, _, words in tools.starts() if "install" in words.split()]
        if len(installs) != 1:
            failures.append(f"apt-get install started {len(installs)} times, not once:"
                            f" {installs}")
        print(("FAIL " if len(failures) > count else "ok   ")
              + f"apt-get failing with no lock held ({took:.1f} s)")
    finally:
        if holder:
            holder.kill()
        shutil.rmtree(tools.folder, ignore_errors=True)
    for failure in failures:
        print("  " + failure.replace("\n", "\n    "))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
