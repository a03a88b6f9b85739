#!/usr/bin/env python3
"""Measures the connector as a program, each figure beside a reference taken in the same run:

1. launch latency: from sending a "/call" report to the moment the launched program runs, against
   a bare posix_spawn of the same program;
2. resident memory at idle and after rounds of 100,000 requests;
3. time from exec to the first answered request.

Run by hand: bench/program.py [path/to/connector] (default: the release build)."""
import http.client
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONNECTOR = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release/bin/connector")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def await_stamp(path):
    for _ in range(20000):
        try:
            with open(path) as f:
                text = f.read()
            if text.endswith("\n"):
                os.unlink(path)
                return int(text)
        except FileNotFoundError:
            pass
        time.sleep(0.0002)
    raise RuntimeError("the launched program never ran")


def start(work, port, config):
    path = os.path.join(work, "config.json")
    with open(path, "w") as f:
        f.write(config)
    t0 = time.time_ns()
    proc = subprocess.Popen([CONNECTOR, "-config", path, "-listen", f"127.0.0.1:{port}"],
                            stderr=subprocess.DEVNULL)
    while True:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/hello")
            if c.getresponse().status == 204:
                return proc, (time.time_ns() - t0) / 1e6
        except OSError:
            pass


def main():
    work = tempfile.mkdtemp()
    stamp = os.path.join(work, "stamp")
    subprocess.check_call(["cc", "-O2", "-o", stamp, os.path.join(ROOT, "bench/stamp.c")])
    out = os.path.join(work, "t")
    port = free_port()
    config = ('{"actions": [{"name": "stamp", "type": "exec", "path": "%s", "args": ["%s"]}]}'
              % (stamp, out))

    # Start-up: exec to the first answered request, several times.
    startups = []
    for _ in range(10):
        proc, ms = start(work, port, config)
        startups.append(ms)
        proc.terminate()
        proc.wait()
    proc, _ = start(work, port, config)

    runs = 300
    bare, via = [], []
    conn = http.client.HTTPConnection("127.0.0.1", port)
    for i in range(runs):
        t0 = time.time_ns()
        pid = os.posix_spawn(stamp, [stamp, out], os.environ)
        bare.append((await_stamp(out) - t0) / 1e6)
        os.waitpid(pid, 0)
        t0 = time.time_ns()
        conn.request("GET", "/call?number=0612345678")
        conn.getresponse().read()
        via.append((await_stamp(out) - t0) / 1e6)
    idle = rss_kib(proc.pid)

    # Memory across rounds of 100,000 requests (no action configured for these: reports only).
    rounds = []
    wrk = subprocess.run(["which", "wrk"], capture_output=True).returncode == 0
    plain = free_port()
    proc2, _ = start(work, plain, '{"actions": []}')
    idle2 = rss_kib(proc2.pid)
    for _ in range(3):
        if wrk:
            # About 100,000 requests: 16 connections for long enough at this machine's rate.
            subprocess.run(["wrk", "-t2", "-c16", "-d3s", "-H", "Origin: https://softphone.example",
                            f"http://127.0.0.1:{plain}/call?number=0612345678"],
                           capture_output=True)
        else:
            c = http.client.HTTPConnection("127.0.0.1", plain)
            for _ in range(100000):
                c.request("GET", "/call?number=0612345678")
                c.getresponse().read()
        rounds.append(rss_kib(proc2.pid))

    for p in (proc, proc2):
        p.terminate()
        p.wait()

    med = statistics.median
    q = lambda xs, p: sorted(xs)[int(len(xs) * p)]
    print(f"launch latency over {runs} runs (ms): bare posix_spawn p50 {med(bare):.3f} "
          f"p90 {q(bare, .9):.3f}; report to program running p50 {med(via):.3f} "
          f"p90 {q(via, .9):.3f}; ratio of medians {med(via) / med(bare):.2f}")
    print(f"exec to first answered request (ms): median {med(startups):.2f}, "
          f"min {min(startups):.2f}, max {max(startups):.2f}")
    print(f"resident memory (KiB): idle {idle2}; after each round of load {rounds}; "
          f"the launching instance after {runs} launches {idle}")


if __name__ == "__main__":
    main()
