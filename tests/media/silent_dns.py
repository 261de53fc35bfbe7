#!/usr/bin/python3
# Runs a program where every host name lookup hangs: inside namespaces of
# its own (started by the caller with unshare --user --map-root-user --mount
# --net), it brings the new loopback up, answers nothing on 127.0.0.1:53 (UDP
# and TCP), and puts a resolv.conf naming that server (30 s a try) over
# /etc/resolv.conf, seen by this mount namespace only. The program's
# standard streams are its own, it is killed when this process ends; at its end the queries the silent server
# took are written to QUERIES (one number), and its status is this one's.
#   unshare -rmn tests/media/silent_dns.py QUERIES PROGRAM ARG...
import ctypes
import fcntl
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading

SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH", b"lo", 0)
        flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, req)[:18])[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP))


def main():
    queries_file, argv = sys.argv[1], sys.argv[2:]
    loopback_up()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 53))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.bind(("127.0.0.1", 53))
    tcp.listen(16)  # accepted by the kernel, never answered
    queries = [0]

    def swallow():
        while True:
            udp.recv(4096)
            queries[0] += 1

    threading.Thread(target=swallow, daemon=True).start()
    conf = tempfile.NamedTemporaryFile("w", prefix="resolv-", suffix=".conf", delete=False)
    conf.write("nameserver 127.0.0.1\noptions timeout:30 attempts:2\n")
    conf.close()
    subprocess.run(["mount", "--bind", conf.name, "/etc/resolv.conf"], check=True)
    # The program ends with this process, whoever ends it.
    libc = ctypes.CDLL(None, use_errno=True)
    status = subprocess.call(argv, preexec_fn=lambda: libc.prctl(1, signal.SIGKILL))
    with open(queries_file, "w") as f:
        f.write(f"{queries[0]}\n")
    os.unlink(conf.name)
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
