"""A process without netlink, as a sandbox's seccomp filter leaves it: for the tests of
the listener lookup's way round it (the /proc tables)."""
import ctypes
import errno
import platform
import socket


def refuse_netlink():
    """Makes socket(AF_NETLINK, ...) fail with EPERM for this process and what it runs,
    by a seccomp filter, as a sandbox's may."""
    audit_arch, socket_call = {"x86_64": (0xC000003E, 41),
                               "aarch64": (0xC00000B7, 198)}[platform.machine()]
    allow, refuse = 0x7FFF0000, 0x00050000 | errno.EPERM  # SECCOMP_RET_ALLOW, _ERRNO
    load, jump_if_equal, ret = 0x20, 0x15, 0x06  # BPF_LD|W|ABS, BPF_JMP|JEQ|K, BPF_RET|K
    # seccomp_data: the call's number at 0, its architecture at 4, its arguments from 16.
    program = [(load, 0, 0, 4), (jump_if_equal, 1, 0, audit_arch), (ret, 0, 0, allow),
               (load, 0, 0, 0), (jump_if_equal, 0, 3, socket_call),
               (load, 0, 0, 16), (jump_if_equal, 0, 1, socket.AF_NETLINK),
               (ret, 0, 0, refuse), (ret, 0, 0, allow)]

    class Instruction(ctypes.Structure):
        _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
                    ("k", ctypes.c_uint)]

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Instruction))]

    instructions = (Instruction * len(program))(*program)
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_no_new_privs, pr_set_seccomp, seccomp_mode_filter = 38, 22, 2
    if (libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0) != 0 or
            libc.prctl(pr_set_seccomp, seccomp_mode_filter,
                       ctypes.byref(Program(len(program), instructions)), 0, 0) != 0):
        raise OSError(ctypes.get_errno(), "no seccomp filter")
    try:
        socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 4).close()  # NETLINK_SOCK_DIAG
    except PermissionError:
        return
    raise AssertionError("the filter let a netlink socket be made")
