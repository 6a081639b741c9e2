#!/usr/bin/env python3
"""Resident memory of a SOCKS5 proxy: idle, per held connection, during a burst and after it.

    bench/core/memory-after-load.py [--core build/bin/clash-core] [--held 1000]
        [--requests 20000] [--concurrency 2000] [--body 32768] [--after 60]
        [--proxy-cpus 4,5] [--load-cpus 6-9] [--out DIR]

Runs microsocks and our core one after the other in the same run, each pinned to the proxy CPUs;
the loopback origin and this client run on the load CPUs. Every server listens on 127.0.0.1 on
an OS-chosen port. RSS is VmRSS from /proc/PID/status.
"""
import argparse
import asyncio
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for {pid}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"port {port} never opened")


ORIGIN = r'''
import asyncio, sys
body = b"x" * int(sys.argv[2])
head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
async def serve(r, w):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = await r.read(4096)
            if not chunk:
                return
            data += chunk
        w.write(head + body)
        await w.drain()
    except OSError:
        pass
    finally:
        w.close()
async def main():
    srv = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[1]), backlog=4096)
    async with srv:
        await srv.serve_forever()
asyncio.run(main())
'''


async def socks_connect(proxy_port, origin_port):
    r, w = await asyncio.open_connection("127.0.0.1", proxy_port)
    w.write(b"\x05\x01\x00")
    if await r.readexactly(2) != b"\x05\x00":
        raise RuntimeError("SOCKS5 greeting refused")
    w.write(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", origin_port))
    reply = await r.readexactly(10)
    if reply[1] != 0:
        raise RuntimeError(f"SOCKS5 CONNECT refused: {reply[1]}")
    return r, w


async def hold(proxy_port, origin_port, n):
    conns = []
    for i in range(0, n, 100):
        conns += await asyncio.gather(*(socks_connect(proxy_port, origin_port) for _ in range(min(100, n - i))))
    return conns


async def burst(proxy_port, origin_port, requests, concurrency, body, pid, peak):
    left = [requests]
    failed = [0]

    async def worker():
        while left[0] > 0:
            left[0] -= 1
            try:
                r, w = await socks_connect(proxy_port, origin_port)
                w.write(b"GET / HTTP/1.1\r\nHost: origin\r\n\r\n")
                got = 0
                while True:
                    chunk = await r.read(65536)
                    if not chunk:
                        break
                    got += len(chunk)
                w.close()
                if got < body:
                    failed[0] += 1
            except (OSError, RuntimeError, asyncio.IncompleteReadError):
                failed[0] += 1

    async def sample():
        while True:
            peak[0] = max(peak[0], rss_kib(pid))
            await asyncio.sleep(0.1)

    sampler = asyncio.ensure_future(sample())
    t0 = time.monotonic()
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    sampler.cancel()
    return time.monotonic() - t0, failed[0]


def measure(name, argv, port, origin_port, a, log):
    # microsocks logs every connection; only our core's log is kept.
    err = subprocess.DEVNULL if name == "microsocks" else open(os.path.join(a.out, f"{name}.log"), "w")
    proc = subprocess.Popen(["taskset", "-c", a.proxy_cpus] + argv, stdout=subprocess.DEVNULL, stderr=err)
    try:
        wait_port(port, proc)
        time.sleep(3)
        row = {"proxy": name, "idle_kib": rss_kib(proc.pid)}

        async def run():
            conns = await hold(port, origin_port, a.held)
            await asyncio.sleep(2)
            row["held_kib"] = rss_kib(proc.pid)
            for _, w in conns:
                w.close()
            await asyncio.sleep(3)
            peak = [0]
            secs, failed = await burst(port, origin_port, a.requests, a.concurrency, a.body, proc.pid, peak)
            row.update(burst_s=round(secs, 1), failed=failed, peak_kib=peak[0])

        asyncio.run(run())
        row["after0_kib"] = rss_kib(proc.pid)
        t_end = time.monotonic()
        trace = []
        while time.monotonic() - t_end < a.after:
            time.sleep(5)
            trace.append(f"{round(time.monotonic() - t_end)}s:{rss_kib(proc.pid)}")
        row["after_kib"] = rss_kib(proc.pid)
        row["trace"] = " ".join(trace)
        row["per_held_kib"] = round((row["held_kib"] - row["idle_kib"]) / a.held, 2)
        row["after_vs_idle"] = round(row["after_kib"] / row["idle_kib"], 3)
        print(name, row, file=log, flush=True)
        return row
    finally:
        proc.terminate()
        proc.wait(10)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--core", default=os.path.join(ROOT, "build/bin/clash-core"))
    p.add_argument("--held", type=int, default=1000)
    p.add_argument("--requests", type=int, default=20000)
    p.add_argument("--concurrency", type=int, default=2000)
    p.add_argument("--body", type=int, default=32768)
    p.add_argument("--after", type=int, default=60)
    p.add_argument("--proxy-cpus", default="4,5")
    p.add_argument("--load-cpus", default="6-9")
    p.add_argument("--only", choices=["microsocks", "ours"], default=None)
    p.add_argument("--out", default=os.path.join(ROOT, "bench/core/results", "memory-" + time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())))
    a = p.parse_args()
    os.makedirs(a.out, exist_ok=True)
    os.sched_setaffinity(0, {c for part in a.load_cpus.split(",") for c in
                             (range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))})
    origin_port = free_port()
    origin = subprocess.Popen(["taskset", "-c", a.load_cpus, sys.executable, "-c", ORIGIN, str(origin_port), str(a.body)])
    home = tempfile.mkdtemp(prefix="pm-membench-")
    rows = []
    log = open(os.path.join(a.out, "rows.txt"), "w")
    try:
        wait_port(origin_port, origin)
        if a.only in (None, "microsocks"):
            mp = free_port()
            rows.append(measure("microsocks", ["microsocks", "-i", "127.0.0.1", "-p", str(mp)], mp, origin_port, a, log))
        if a.only in (None, "ours"):
            cp = free_port()
            with open(os.path.join(home, "config.yaml"), "w") as f:
                f.write(f"socks-port: {cp}\nmode: rule\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n")
            rows.append(measure("ours", [a.core, "-d", home, "-f", os.path.join(home, "config.yaml")], cp, origin_port, a, log))
    finally:
        origin.terminate()
        origin.wait(10)
    cols = ["proxy", "idle_kib", "held_kib", "per_held_kib", "burst_s", "failed", "peak_kib", "after0_kib", "after_kib",
            "after_vs_idle", "trace"]
    with open(os.path.join(a.out, "memory.tsv"), "w") as f:
        f.write(f"# held={a.held} requests={a.requests} concurrency={a.concurrency} body={a.body} "
                f"after={a.after}s proxy-cpus={a.proxy_cpus} load-cpus={a.load_cpus}\n")
        f.write("\t".join(cols) + "\n")
        for r in rows:
            f.write("\t".join(str(r[c]) for c in cols) + "\n")
    print(open(os.path.join(a.out, "memory.tsv")).read())


if __name__ == "__main__":
    main()
