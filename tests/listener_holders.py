"""What the listener lookup answers while processes take, pass on and drop a port's
listening socket: it must always be what a full look at every process gives, the lowest
PID holding the port's first listening socket, also when the lookup starts from the
process it found the time before.

Each row runs real processes (holders, forked from this script, that listen, fork,
close and exit when told) and one print_listener process that looks the port up at
each "look", as the launcher's status checks do one after the other. Rows that need a
chosen PID run in a PID namespace of this test's own (unshare), where the next PID is
set through /proc/sys/kernel/ns_last_pid; where no namespace can be made they are
skipped and the test ends with 77 (skipped) once the others have passed.

Some rows make the lookup's reads of /proc fail, or count them, through the fault shim;
one runs the lookup as an ordinary user, which needs root (a namespace made by root
keeps the machine's users); one runs it in a PID namespace of its own under the
namespace's /proc, as a container that keeps its parent's /proc does.

Every row runs twice: the lookup finding the port's sockets through netlink (sock_diag),
then under a seccomp filter that refuses it netlink sockets, as a sandbox may, so that
it reads the /proc/net tables instead.

Usage: listener_holders.py PRINT_LISTENER FAULT_SHIM
"""
import atexit
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
from no_netlink import refuse_netlink  # noqa: E402
from support import free_port, wait_for  # noqa: E402

PRINT_LISTENER, SHIM = sys.argv[1:3]
IN_NAMESPACE = len(sys.argv) > 3 and sys.argv[3] == "--in-namespace"
SKIPPED = 77
NOBODY = 65534

# name, whether it sets PIDs, steps, and optionally how the lookup runs: "as nobody"
# (and the holders too), or "in a PID namespace of its own". A step is an action and its
# arguments; holders are named by letters:
#   spawn X          a new holder X, started by this script
#   listen X         X listens on the row's port (SO_REUSEPORT, so beside others)
#   listen_other X   X listens on another port
#   close X          X closes its listening sockets
#   fork X Y         X forks; its child Y holds what X holds
#   pass X Y         X listens on the row's port anew and passes that socket to Y; both
#                    hold it then
#   exit X           X ends (and is reaped)
#   next_pid_below X the next PID handed out is 100 below X's
#   next_pid_at X    the next PID handed out is X's (free by then)
#   next_pid_round   the PIDs go round: the next one is the lowest free from 300
#   next_pid_above   the next PID is 50 above any handed out in the row
#   look X           the lookup answers X's PID ("none": nothing listens)
#   look_first       the lookup answers the lowest holder of the port's socket that
#                    comes first in /proc/net/tcp
#   look_fast X      the lookup answers X's PID from what it found before: it opens X's
#                    descriptor folder and those of no more PIDs than were handed out
#                    since the previous look began
#   fail_once X      the lookup's next look at X's descriptors fails (EMFILE), once
ROWS = [
    ("the process found still listens, looked up again", False,
     [("spawn", "A"), ("listen", "A"), ("look", "A"), ("look", "A"), ("look", "A")]),
    ("the process found closed its socket and another listens now", False,
     [("spawn", "A"), ("spawn", "B"), ("listen", "A"), ("look", "A"), ("close", "A"),
      ("listen", "B"), ("look", "B"), ("close", "B"), ("look", "none")]),
    ("the process found forked; its child outlives it", False,
     [("spawn", "A"), ("listen", "A"), ("look", "A"), ("fork", "A", "C"), ("look", "A"),
      ("exit", "A"), ("look", "C")]),
    ("the process found forked, then closed its socket; the child keeps it", False,
     [("spawn", "A"), ("listen", "A"), ("look", "A"), ("fork", "A", "C"), ("close", "A"),
      ("look", "C"), ("close", "C"), ("look", "none")]),
    ("a second process listens on the port beside the one found", False,
     [("spawn", "A"), ("spawn", "B"), ("listen", "A"), ("look", "A"), ("listen", "B"),
      ("look_first",), ("close", "A"), ("look", "B")]),
    ("a lower PID listens on the port beside the one found", False,
     [("spawn", "A"), ("spawn", "B"), ("listen", "B"), ("look", "B"), ("listen", "A"),
      ("look_first",)]),
    ("the process found forked and its child got a lower PID", True,
     [("spawn", "A"), ("listen", "A"), ("look", "A"), ("next_pid_below", "A"),
      ("fork", "A", "C"), ("look", "C"), ("look", "C")]),
    ("the PIDs went round and the child of the process found got a low one", True,
     [("spawn", "A"), ("listen", "A"), ("look", "A"), ("next_pid_round",),
      ("fork", "A", "C"), ("look", "C"), ("exit", "C"), ("look", "A")]),
    ("the PID found reused by an unrelated process listening elsewhere", True,
     [("spawn", "A"), ("listen", "A"), ("look", "A"), ("exit", "A"), ("spawn", "B"),
      ("listen", "B"), ("next_pid_at", "A"), ("spawn", "U"), ("listen_other", "U"),
      ("look", "B")]),
    # As a whole round of PIDs would leave it, with far fewer forks: the PID found
    # taken again by a holder, a lower holder, and the last PID above its old value.
    ("the PID found reused by a holder while a lower PID holds the socket too", True,
     [("spawn", "A"), ("listen", "A"), ("look", "A"), ("fork", "A", "C"), ("exit", "A"),
      ("next_pid_below", "A"), ("fork", "C", "D"), ("next_pid_at", "A"),
      ("fork", "C", "E"), ("next_pid_above",), ("spawn", "Z"), ("look", "D")]),
    ("the PIDs went round, the found's child got a low one; the first look at it fails", True,
     [("spawn", "A"), ("listen", "A"), ("look", "A"), ("next_pid_round",), ("fork", "A", "C"),
      ("fail_once", "C"), ("look", "C")]),
    # The first look cannot see the lower holder, and must not take its answer as whole.
    ("a lower holder whose descriptors a look could not read is found at the next", True,
     [("spawn", "A"), ("listen", "A"), ("next_pid_below", "A"), ("fork", "A", "L"),
      ("fail_once", "L"), ("look", "A"), ("look", "L")]),
    ("the PIDs went round and processes start: each look stays with the process found", True,
     [("spawn", "A"), ("listen", "A"), ("next_pid_round",), ("spawn", "U"), ("look", "A"),
      ("spawn", "X"), ("look_fast", "A"), ("spawn", "Y"), ("spawn", "Z"), ("look_fast", "A"),
      ("spawn", "V"), ("look_fast", "A"), ("spawn", "W"), ("look_fast", "A")]),
    # The kernel's PID counters are the lookup's namespace's; the PIDs under /proc are not.
    ("the lookup in a PID namespace of its own under its parent's /proc", True,
     [("spawn", "A"), ("listen", "A"), ("look", "A"), ("next_pid_below", "A"),
      ("fork", "A", "C"), ("look", "C"), ("look", "C")], "in a PID namespace of its own"),
    # Other users' processes, whose descriptors it may not read, are no failure: it looks
    # only at the process found while no other holder can have come.
    # The socket is new, its holder found last time holds it too: the one to name is the
    # older process of a lower PID that made it.
    ("a new socket of the port passed down from a lower, older holder", True,
     [("spawn", "A"), ("spawn", "B"), ("listen", "B"), ("look", "B"), ("close", "B"),
      ("pass", "A", "B"), ("look", "A"), ("look", "A")]),
    ("the lookup as an ordinary user, beside root's processes", False,
     [("spawn", "A"), ("listen", "A"), ("look", "A"), ("spawn", "X"), ("look_fast", "A"),
      ("spawn", "Y"), ("look_fast", "A"), ("fork", "A", "C"), ("exit", "A"), ("look", "C")],
     "as nobody"),
]


# -- holders: processes that do what they are told over a socket pair ----------------

def serve(channel, held):
    """The holder's side, holding the sockets `held`: one command a message, one reply
    each. Never returns."""
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # its children are reaped at their end
    while True:
        message, fds, _, _ = socket.recv_fds(channel, 256, 1)
        words = message.decode().split()
        if not words or words[0] == "exit":
            channel.send(b"ok")
            os._exit(0)
        if words[0] in ("listen", "give"):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            s.bind(("127.0.0.1", int(words[1])))
            s.listen()
            held.append(s)
            inode = f"{os.fstat(s.fileno()).st_ino}".encode()
            if words[0] == "give":
                socket.send_fds(channel, [inode], [s.fileno()])
            else:
                channel.send(inode)
        elif words[0] == "take":
            held.append(socket.socket(fileno=fds[0]))
            channel.send(b"ok")
        elif words[0] == "close":
            for s in held:
                s.close()
            held.clear()
            channel.send(b"ok")
        elif words[0] == "fork":
            ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            child = os.fork()
            if child == 0:
                channel.close()
                ours.close()
                serve(theirs, held)
            theirs.close()
            socket.send_fds(channel, [str(child).encode()], [ours.fileno()])
            ours.close()


class Holder:
    def __init__(self, pid, channel):
        self.pid = pid
        self.channel = channel
        self.inodes = []

    @staticmethod
    def spawn(as_nobody=False):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        pid = os.fork()
        if pid == 0:
            try:
                if as_nobody:
                    become_nobody()
                # Nothing of this script's: no end of the lookup's pipes, no other holder's.
                keep = theirs.fileno()
                os.closerange(3, keep)
                os.closerange(keep + 1, os.sysconf("SC_OPEN_MAX"))
                serve(theirs, [])
            finally:
                os._exit(1)
        theirs.close()
        return Holder(pid, ours)

    def ask(self, command):
        self.channel.send(command.encode())
        return self.channel.recv(256).decode()

    def give(self, port, other):
        """Listens on `port` anew and passes the socket to `other`; its inode."""
        self.channel.send(f"give {port}".encode())
        message, fds, _, _ = socket.recv_fds(self.channel, 256, 1)
        try:
            socket.send_fds(other.channel, [b"take"], fds)
            assert other.channel.recv(256) == b"ok"
        finally:
            os.close(fds[0])  # this script holds it no longer than the passing
        return int(message)

    def fork(self):
        self.channel.send(b"fork")
        message, fds, _, _ = socket.recv_fds(self.channel, 256, 1)
        return Holder(int(message), socket.socket(fileno=fds[0]))

    def exit(self):
        self.ask("exit")
        self.channel.close()
        wait_for(lambda: gone(self.pid), 10, f"holder {self.pid} to end", every=0.01)


def become_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)
    # A change of user leaves /proc/PID/fd to root alone; nobody's own again.
    pr_set_dumpable = 4
    ctypes.CDLL(None).prctl(pr_set_dumpable, 1, 0, 0, 0)


_open_copies = None


def open_copies(*programs):
    """Copies of `programs` in a folder any user may pass: nobody cannot reach the build's
    own when a folder on the way is closed to others (a clone in a folder mktemp made)."""
    global _open_copies
    if _open_copies is None:
        _open_copies = tempfile.mkdtemp(prefix="vaskel-holders-")
        os.chmod(_open_copies, 0o755)
        atexit.register(shutil.rmtree, _open_copies, True)
    return [shutil.copy2(p, _open_copies) for p in programs]


def machine_root():
    """Whether this is root of the machine's own users (not of a user namespace)."""
    with open("/proc/self/uid_map") as f:
        return os.geteuid() == 0 and f.read().split() == ["0", "0", "4294967295"]


def last_pid():
    with open("/proc/sys/kernel/ns_last_pid") as f:
        return int(f.read())


def gone(pid):
    """Whether `pid` is free again: ended and reaped (by this script where it is the
    parent, or the holder above it, or the namespace's first process)."""
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass
    return not os.path.exists(f"/proc/{pid}")


def set_last_pid(pid):
    # Only in the namespace made for the test: never the machine's own PIDs.
    assert IN_NAMESPACE and os.getpid() == 1
    with open("/proc/sys/kernel/ns_last_pid", "w") as f:
        f.write(str(pid))


def first_listening_inode(port):
    """The inode of the port's listening socket that /proc/net/tcp lists first."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                return int(fields[9])
    return None


def run_row(name, steps, first_pid, how="", no_netlink=False):
    if first_pid:
        set_last_pid(first_pid)
    port = free_port()
    env = dict(os.environ, LD_PRELOAD=SHIM)
    # A sanitizer runtime wants to be loaded first; the shim does not touch memory.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    command = [PRINT_LISTENER]
    if how == "as nobody":
        program, env["LD_PRELOAD"] = open_copies(PRINT_LISTENER, SHIM)
        command = [program]
    if how == "in a PID namespace of its own":
        command = ["unshare", "--pid", "--fork", PRINT_LISTENER]
        del env["LD_PRELOAD"]  # it would be loaded into unshare alone

    def prepare():
        if how == "as nobody":
            become_nobody()
        if no_netlink:
            refuse_netlink()

    lookup = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              env=env, preexec_fn=prepare)

    def ask(line):
        lookup.stdin.write(line + "\n")
        lookup.stdin.flush()
        return lookup.stdout.readline().strip()

    holders = {}
    pids = {}  # every holder's PID by name, also of those that ended
    failures = []
    failing = None  # the holder whose descriptors the next look fails to read
    before_last_look = None  # the last PID handed out before the look before
    try:
        for step in steps:
            action, args = step[0], step[1:]
            if action == "spawn":
                holders[args[0]] = Holder.spawn(as_nobody=how == "as nobody")
                pids[args[0]] = holders[args[0]].pid
            elif action == "listen":
                holders[args[0]].inodes.append(int(holders[args[0]].ask(f"listen {port}")))
            elif action == "listen_other":
                holders[args[0]].ask("listen 0")
            elif action == "close":
                holders[args[0]].ask("close")
                holders[args[0]].inodes.clear()
            elif action == "fork":
                holders[args[1]] = holders[args[0]].fork()
                pids[args[1]] = holders[args[1]].pid
                holders[args[1]].inodes = list(holders[args[0]].inodes)
            elif action == "pass":
                inode = holders[args[0]].give(port, holders[args[1]])
                holders[args[0]].inodes.append(inode)
                holders[args[1]].inodes.append(inode)
            elif action == "exit":
                holders.pop(args[0]).exit()
            elif action == "next_pid_below":
                set_last_pid(pids[args[0]] - 101)
            elif action == "next_pid_at":
                set_last_pid(pids[args[0]] - 1)
            elif action == "next_pid_round":
                with open("/proc/sys/kernel/pid_max") as f:
                    set_last_pid(int(f.read()) - 1)
            elif action == "next_pid_above":
                set_last_pid(max(pids.values()) + 50)
            elif action == "fail_once":
                failing = args[0]
                hits_before = int(ask("calls").split()[1])
                rule = f"call=opendir errno=EMFILE mode=once path=/proc/{pids[failing]}/fd"
                assert ask(f"fault {rule}") == "ok", "the fault shim is not loaded"
            elif action in ("look", "look_first", "look_fast"):
                if action == "look_first":
                    inode = first_listening_inode(port)
                    want = str(min(h.pid for h in holders.values() if inode in h.inodes))
                else:
                    want = "none" if args[0] == "none" else str(holders[args[0]].pid)
                if action == "look_fast":
                    assert ask("fault call=opendir errno=EMFILE mode=never path=/proc/*/fd") == "ok"
                before = last_pid()
                got = ask(str(port))
                if got != want:
                    failures.append(f"at {step}: {got}, not {want} (holders {pids})")
                    break
                if action == "look_fast":
                    opened = int(ask("calls").split()[0])
                    handed_out = last_pid() - before_last_look
                    if opened > 1 + handed_out:
                        failures.append(f"at {step}: {opened} descriptor folders opened, "
                                        f"{handed_out} PIDs handed out since the previous look")
                        break
                if failing:
                    if int(ask("calls").split()[1]) == hits_before:
                        failures.append(f"at {step}: {failing}'s descriptors were not looked at")
                        break
                    failing = None
                ask("fault")
                before_last_look = before
    finally:
        lookup.stdin.close()
        lookup.wait(timeout=10)
        for holder in holders.values():
            try:
                os.kill(holder.pid, signal.SIGKILL)
            except OSError:
                pass
        for holder in holders.values():
            wait_for(lambda: gone(holder.pid), 10, f"holder {holder.pid} to end", every=0.01)
    print(("FAIL " if failures else "ok   ") + ("[/proc] " if no_netlink else "[netlink] ") + name
          + "".join("\n  " + f for f in failures), flush=True)
    return not failures


def main():
    if not IN_NAMESPACE:
        # Root of the machine keeps its users in the namespace; anyone else maps itself.
        unshare = ["unshare", "--pid", "--fork", "--mount-proc"]
        if not machine_root():
            unshare[1:1] = ["--user", "--map-root-user"]
        made = subprocess.run(unshare + ["true"], capture_output=True)
        if made.returncode == 0:
            return subprocess.run(unshare + [sys.executable, os.path.abspath(__file__),
                                             PRINT_LISTENER, SHIM, "--in-namespace"]).returncode
        print("no PID namespace can be made here: "
              + made.stderr.decode(errors="replace").strip())
    results = []
    skipped = False
    for number, (name, sets_pids, steps, *how) in enumerate(ROWS):
        how = how[0] if how else ""
        if (sets_pids or how) and not IN_NAMESPACE:
            print(f"skip {name}: needs a PID namespace")
            skipped = True
            continue
        if how == "as nobody" and not machine_root():
            print(f"skip {name}: needs root of the machine, to run the lookup as nobody")
            skipped = True
            continue
        # In the namespace each row has PIDs of its own, from 1000 on, clear of the last;
        # its second run the same, the first's processes gone by then.
        first_pid = 1000 + 1000 * number if IN_NAMESPACE else None
        for no_netlink in (False, True):
            results.append(run_row(name, steps, first_pid, how, no_netlink))
    print(f"{results.count(True)} of {len(results)} rows passed")
    if not all(results):
        return 1
    return SKIPPED if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
