#!/usr/bin/env python3
"""The program with its descriptors scarce: CPU use and a store write while a local peer floods
the browser shell with connections that never send a token.

Starts `wirebench --browser` under a descriptor limit (default 256 soft and hard), opens the
page's socket, creates a connection record, then opens FLOOD sockets (default 356) that send
nothing. Reports the process's CPU use over a few seconds, the answer to save_connection sent
over the page's socket, and the status of a fresh page request.

Usage: fd_flood.py WIREBENCH_EXE [--limit 256] [--flood 356] [--seconds 5]
"""
import argparse
import base64
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time


def ws_open(port, token):
    s = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /__wirebench/ws?token={token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
               f"Origin: http://127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("the shell closed the socket during the handshake")
        head += chunk
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        raise RuntimeError(head.decode(errors="replace"))
    return s


def ws_send(s, text):
    data = text.encode()
    mask = os.urandom(4)
    n = len(data)
    if n < 126:
        header = struct.pack("!BB", 0x81, 0x80 | n)
    elif n < 65536:
        header = struct.pack("!BBH", 0x81, 0x80 | 126, n)
    else:
        header = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
    s.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise RuntimeError("the shell closed the page's socket")
        out += chunk
    return out


def ws_recv(s):
    b0, b1 = recv_exact(s, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", recv_exact(s, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", recv_exact(s, 8))[0]
    return recv_exact(s, n).decode()


def call(s, ident, cmd, args, timeout=30.0):
    s.settimeout(timeout)
    ws_send(s, json.dumps({"id": ident, "cmd": cmd, "args": args}))
    while True:
        msg = json.loads(ws_recv(s))
        if msg.get("id") == ident:
            return msg


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def page_status(port, token):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(f"GET /?token={token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        line = s.recv(64).split(b"\r\n", 1)[0].decode()
        s.close()
        return line or "(closed without an answer)"
    except OSError as e:
        return f"({e})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--limit", type=int, default=256)
    parser.add_argument("--flood", type=int, default=356)
    parser.add_argument("--seconds", type=float, default=5.0)
    a = parser.parse_args()

    data = tempfile.mkdtemp(prefix="wb-fd-flood-")
    env = dict(os.environ, WIREBENCH_DATA_DIR=data)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.Popen(["prlimit", f"--nofile={a.limit}:{a.limit}", "--", a.exe, "--browser"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        url = ""
        while "token=" not in url:
            line = proc.stdout.readline()
            if not line:
                raise RuntimeError("the program ended before it served")
            url = line
        m = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)", url)
        port, token = int(m.group(1)), m.group(2)
        page = ws_open(port, token)
        created = call(page, 1, "create_connection", {"input": ["flood", "Modbus", "TcpClient"]})
        record = call(page, 2, "get_connection", {"id": created["value"]["id"]})["value"]

        flood = []
        for _ in range(a.flood):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            flood.append(s)
        time.sleep(1.0)
        start_cpu, start = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(a.seconds)
        cpu = (cpu_seconds(proc.pid) - start_cpu) / (time.monotonic() - start) * 100
        record["pollPeriodMs"] = 250
        saved = call(page, 3, "save_connection", {"conn": record})
        print(f"limit {a.limit}, {a.flood} silent sockets: CPU {cpu:.1f} % over {a.seconds:.0f} s")
        print(f"save_connection: {json.dumps(saved)}")
        print(f"fresh page request: {page_status(port, token)}")
        for s in flood:
            s.close()
    finally:
        proc.terminate()
        proc.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
