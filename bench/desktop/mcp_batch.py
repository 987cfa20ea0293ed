#!/usr/bin/env python3
"""One MCP body of many "tools/list" entries against the running program: the answer's size,
the time it took, the process's resident memory (now and peak), and the slowest page command
answered while the body was being handled.

Usage: mcp_batch.py WIREBENCH_EXE [--entries 10000]
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fd_flood import call, ws_open  # noqa: E402


def memory(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0]) / 1024
    return out


def post(port, body):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall((f"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body)
    data = b""
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    head, _, payload = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n", 1)[0].decode(), payload


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--entries", type=int, default=10000)
    a = parser.parse_args()
    env = dict(os.environ, WIREBENCH_DATA_DIR=tempfile.mkdtemp(prefix="wb-mcp-batch-"))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    proc = subprocess.Popen([a.exe, "--browser"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        url = ""
        while "token=" not in url:
            url = proc.stdout.readline()
            if not url:
                raise RuntimeError("the program ended before it served")
        port = int(url.split("127.0.0.1:")[1].split("/")[0])
        token = url.split("token=")[1].strip()
        page = ws_open(port, token)
        call(page, 1, "mcp_set_config", {"config": {"enabled": True, "port": 0}})
        mcp_port = json.loads(json.dumps(call(page, 2, "mcp_status", {})["value"]))
        mcp_port = (json.loads(mcp_port) if isinstance(mcp_port, str) else mcp_port)["port"]
        body = json.dumps([{"jsonrpc": "2.0", "id": i, "method": "tools/list"} for i in range(a.entries)]).encode()
        before = memory(proc.pid)

        done = threading.Event()
        slowest = [0.0]

        def page_commands():
            ident = 100
            while not done.is_set():
                ident += 1
                t0 = time.monotonic()
                call(page, ident, "list_connections", {})
                slowest[0] = max(slowest[0], time.monotonic() - t0)
                time.sleep(0.05)

        watcher = threading.Thread(target=page_commands)
        watcher.start()
        t0 = time.monotonic()
        status, answer = post(mcp_port, body)
        took = time.monotonic() - t0
        done.set()
        watcher.join()
        after = memory(proc.pid)
        print(f"body {len(body) / 1e6:.2f} MB, {a.entries} entries: {status}, answer {len(answer)} bytes in {took:.2f} s")
        print(f"RSS before {before['VmRSS']:.0f} MB, after {after['VmRSS']:.0f} MB, peak {after['VmHWM']:.0f} MB")
        print(f"slowest page command meanwhile: {slowest[0] * 1000:.0f} ms")
        print(f"answer starts: {answer[:160].decode(errors='replace')}")
    finally:
        proc.terminate()
        proc.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
