#!/usr/bin/env python3
"""Measures the connector on this machine, every figure beside a reference taken in the same run,
and writes the table to docs/performance.md.

  bench/run.py [--secs N] [--repeat N] [--pin] [--baseline PATH] [--http-only]
               [--out docs/performance.md]
  bench/run.py --soak N
  bench/run.py --router [--secs N] [--repeat N]
  bench/run.py --idle [--baseline PATH]

--soak N alone: resident memory over N "/call" reports, each wrk run of 2 s on 16 fresh
keep-alive connections, printed after every million (the figures of docs/reliability.md).

1. HTTP: "/call" (with an Origin header, so two log lines a request) and "/hello" at 1, 16 and 128
   keep-alive connections with wrk, against nginx answering `return 204;` on another loopback port
   with one worker per core (the reference), with one worker, and with one worker per core and its
   access log on: requests per second, p50 and p99 latency, and the ratios of rates.
   --pin puts the servers on the first core and wrk on the others (nginx then has one worker).
   --baseline runs a second connector executable (an earlier build, say) in the same rounds, so
   that a change's effect shows beside the noise of one run; --http-only stops after this part.
2. Launch latency: from sending a "/call" report to the moment the launched program runs, against
   a bare posix_spawn of the same program.
3. Resident memory at idle and after 1,000,000 requests (reports only, no action), in rounds.
4. Time from exec to the first answered request.
5. The size of the release executable and of the Windows one (built when MinGW-w64 is there).
6. The machine's router (as root): connect to first byte of a reply, through the router and
   direct, and keep-alive reports after the hand-over beside the direct connector (--router: this
   part alone, printed).
7. Idle: the context switches of every thread of a connector that serves alone (no router), and of
   a router (as root also of a router with a connector registered, and of that connector), over
   20 s once their first seconds are over, all at the same time; with --baseline, of that
   executable serving alone too (--idle: this part alone, printed).

Run by hand, never by the test command. Builds the release executable first; installs wrk and
nginx (Debian packages) when missing."""
import argparse
import datetime
import http.client
import os
import platform
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONNECTOR = os.path.join(ROOT, "build/release/bin/connector")
CONNECTOR_EXE = os.path.join(ROOT, "build/windows/bin/connector.exe")
CALL = "/call?number=0612345678&name=Ann"
ORIGIN = "Origin: https://softphone.example"


def sh(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def await_port(port, proc):
    for _ in range(2000):
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} ended with status {proc.returncode}")
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/hello")
            c.getresponse().read()
            return
        except OSError:
            time.sleep(0.005)
    raise RuntimeError(f"nothing answers on port {port}")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Servers:
    """The processes started by this run, stopped by PID at the end."""

    def __init__(self, work, pin):
        self.work, self.pin, self.procs = work, pin, []

    def _spawn(self, argv, **kw):
        if self.pin:
            argv = ["taskset", "-c", "0"] + argv
        p = subprocess.Popen(argv, stderr=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def connector(self, port, actions="[]", exe=CONNECTOR, router=None):
        """A connector on port; with router (an endpoint path), registered with that router
        instead of listening itself. Without, a router installed on the machine is kept out."""
        d = tempfile.mkdtemp(dir=self.work)
        path = os.path.join(d, "config.json")
        with open(path, "w") as f:
            f.write('{"listen": "127.0.0.1:%d", "actions": %s}' % (port, actions))
        env = dict(os.environ,
                   RINGWARD_ROUTER_ENDPOINT=router or os.path.join(d, "no-router", "router.sock"))
        p = self._spawn([exe, "-config", path], env=env)
        await_port(port, p)
        return p

    def router(self, port, endpoint):
        p = self._spawn([CONNECTOR, "-router", "-listen", f"127.0.0.1:{port}"],
                        env=dict(os.environ, RINGWARD_ROUTER_ENDPOINT=endpoint))
        await_port(port, p)
        return p

    def nginx(self, port, access_log, workers):
        d = tempfile.mkdtemp(dir=self.work)
        log = os.path.join(d, "access.log") if access_log else "off"
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""worker_processes {workers};
pid {d}/nginx.pid;
error_log {d}/error.log;
daemon off;
events {{ worker_connections 4096; }}
http {{
  access_log {log};
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  server {{ listen 127.0.0.1:{port}; location / {{ return 204; }} }}
}}
""")
        p = self._spawn(["nginx", "-c", conf, "-p", d])
        await_port(port, p)
        return p

    def stop(self):
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.wait()


def us(text):
    v = float(re.match(r"[\d.]+", text).group())
    return v * {"us": 1, "ms": 1e3, "s": 1e6}[re.search(r"(us|ms|s)$", text).group()]


def wrk(url, conns, secs, pin):
    """(requests per second, p50 µs, p99 µs, requests, errors) of one wrk run."""
    cores = os.cpu_count() or 1
    avail = cores - 1 if pin and cores > 1 else cores
    argv = ["wrk", f"-t{min(conns, avail)}", f"-c{conns}", f"-d{secs}s", "--latency", "-H", ORIGIN,
            url]
    if pin and cores > 1:
        argv = ["taskset", "-c", f"1-{cores - 1}"] + argv
    out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = us(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = us(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    n = int(re.search(r"(\d+) requests in", out).group(1))
    errs = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    return rps, p50, p99, n, errs.group(0) if errs else ""


def median_run(runs):
    """The median of each figure over repeated runs; errors of any run."""
    return tuple(statistics.median(r[i] for r in runs) for i in range(4)) + (
        " ".join(r[4] for r in runs if r[4]),)


def nginx_workers(pin):
    """nginx's reference worker count: one per core the servers may use."""
    return 1 if pin else os.cpu_count() or 1


def http_table(servers, secs, pin, repeat, baseline):
    """Rows of (route, conns, {server name: median run}): the connector, the baseline when given,
    nginx with one worker per core ("nginx"), with one worker ("nginx1"), and with its access log
    ("nginx+log")."""
    ports = {}
    ports["connector"] = free_port()
    servers.connector(ports["connector"])
    if baseline:
        ports["baseline"] = free_port()
        servers.connector(ports["baseline"], exe=baseline)
    for name, log, workers in (("nginx", False, nginx_workers(pin)), ("nginx1", False, 1),
                               ("nginx+log", True, nginx_workers(pin))):
        ports[name] = free_port()
        servers.nginx(ports[name], log, workers)
    rows = []
    for route, path in (("/call", CALL), ("/hello", "/hello")):
        for conns in (1, 16, 128):
            # The servers take turns, so that a slow moment of the machine hits them all.
            runs = {name: [] for name in ports}
            for _ in range(repeat):
                for name, port in ports.items():
                    runs[name].append(wrk(f"http://127.0.0.1:{port}{path}", conns, secs, pin))
            med = {name: median_run(r) for name, r in runs.items()}
            rows.append((route, conns, med))
            print(f"  {route} {conns}: " + "; ".join(
                f"{name} {m[0]:.0f}/s p99 {m[2]:.0f} µs {m[4]}".rstrip()
                for name, m in med.items()), file=sys.stderr)
    return rows


def await_stamp(path):
    for _ in range(50000):
        try:
            with open(path) as f:
                text = f.read()
            if text.endswith("\n"):
                os.unlink(path)
                return int(text)
        except FileNotFoundError:
            pass
        time.sleep(0.0001)
    raise RuntimeError("the launched program never ran")


def launch_latency(servers, work, runs=300):
    stamp = os.path.join(work, "stamp")
    sh("cc", "-O2", "-o", stamp, os.path.join(ROOT, "bench/stamp.c"))
    out = os.path.join(work, "t")
    port = free_port()
    servers.connector(port, '[{"name": "stamp", "type": "exec", "path": "%s", "args": ["%s"]}]'
                      % (stamp, out))
    bare, via = [], []
    conn = http.client.HTTPConnection("127.0.0.1", port)
    for _ in range(runs):
        t0 = time.time_ns()
        pid = os.posix_spawn(stamp, [stamp, out], os.environ)
        bare.append((await_stamp(out) - t0) / 1e6)
        os.waitpid(pid, 0)
        t0 = time.time_ns()
        conn.request("GET", "/call?number=0612345678")
        conn.getresponse().read()
        via.append((await_stamp(out) - t0) / 1e6)
    return bare, via


def startup(work, runs=10):
    times = []
    path = os.path.join(work, "startup.json")
    for _ in range(runs):
        port = free_port()
        with open(path, "w") as f:
            f.write('{"listen": "127.0.0.1:%d", "actions": []}' % port)
        t0 = time.time_ns()
        p = subprocess.Popen([CONNECTOR, "-config", path], stderr=subprocess.DEVNULL)
        for _ in range(1_000_000):
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                c.request("GET", "/hello")
                if c.getresponse().status == 204:
                    break
            except OSError:
                pass
        else:
            raise RuntimeError("the connector never answered")
        times.append((time.time_ns() - t0) / 1e6)
        p.terminate()
        p.wait()
    return times


def memory(servers, total=1_000_000, rounds=4):
    """Resident memory at idle and after each round of total/rounds "/call" reports."""
    port = free_port()
    p = servers.connector(port)
    idle = rss_kib(p.pid)
    after, done = [], 0
    for r in range(1, rounds + 1):
        while done < total * r // rounds:
            done += wrk(f"http://127.0.0.1:{port}/call?number=0612345678", 16, 2, False)[3]
        after.append((done, rss_kib(p.pid)))
    return idle, after


def soak(servers, total):
    """Resident memory at idle and after every million of total "/call" reports, each wrk run on
    16 new connections (and so 16 new connection threads)."""
    port = free_port()
    p = servers.connector(port)
    idle = rss_kib(p.pid)
    after, done, mark = [], 0, 1_000_000
    while done < total:
        done += wrk(f"http://127.0.0.1:{port}/call?number=0612345678", 16, 2, False)[3]
        if done >= mark or done >= total:
            after.append((done, rss_kib(p.pid)))
            print(f"  {done:,} requests: {after[-1][1]:,} KiB", file=sys.stderr)
            mark += 1_000_000
    return idle, after


def ctxt_switches(pid):
    """Context switches so far, voluntary and not, summed over the threads of pid that run now."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return total


IDLE_SECS = 20
# A connector looks for a router every 100 ms for its first 5 s, and the HTTP server sweeps for
# connections past their deadline while any (the readiness probe's) is open: counting starts after.
IDLE_SETTLE = 7


def idle_part(servers, work, baseline):
    """Lines of the idle section: context switches over IDLE_SECS of idle processes."""
    procs = [("connector, serving alone (no router)", servers.connector(free_port()))]
    if baseline:
        procs.append((f"baseline `{baseline}`, serving alone",
                      servers.connector(free_port(), exe=baseline)))
    procs.append(("router, no connector registered",
                  servers.router(free_port(), os.path.join(work, "idle-run", "router.sock"))))
    if os.geteuid() == 0:
        run = os.path.join(work, "idle-trusted")
        os.makedirs(run, mode=0o755)
        os.chmod(run, 0o755)
        endpoint = os.path.join(run, "router.sock")
        port = free_port()
        router = servers.router(port, endpoint)
        connector = servers.connector(port, router=endpoint)
        await_registered(port)
        procs += [("router, one connector registered", router),
                  ("that connector, registered", connector)]
    time.sleep(IDLE_SETTLE)
    before = [ctxt_switches(p.pid) for _, p in procs]
    time.sleep(IDLE_SECS)
    after = [ctxt_switches(p.pid) for _, p in procs]
    lines = ["", "## Idle", "",
             f"Context switches (voluntary and not, summed over /proc/<pid>/task/*/status) of "
             f"processes with nothing to do, over {IDLE_SECS} s once {IDLE_SETTLE} s have passed "
             "since their start, all measured at the same time: each switch is a wake-up.", "",
             f"| process | context switches in {IDLE_SECS} s | per second |", "|---|---:|---:|"]
    for (name, _), b, a in zip(procs, before, after):
        lines.append(f"| {name} | {a - b} | {(a - b) / IDLE_SECS:.2f} |")
    if os.geteuid() != 0:
        lines += ["", "A connector registered with a router is not measured: the router's "
                  "endpoint must be made by root."]
    return lines


def first_byte_us(port, n):
    """Microseconds from connect to the first byte of the reply, for n fresh connections."""
    req = b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    out = []
    for _ in range(n):
        with socket.socket() as s:
            t0 = time.perf_counter_ns()
            s.connect(("127.0.0.1", port))
            s.sendall(req)
            s.recv(1)
            out.append((time.perf_counter_ns() - t0) / 1000)
            while s.recv(4096):
                pass
    return out


def await_registered(port):
    """Waits until the router at port hands "/hello" to a registered connector."""
    for _ in range(2000):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request("GET", "/hello")
        if c.getresponse().status == 204:
            return
        time.sleep(0.005)
    raise RuntimeError("the connector never registered with the router")


def router_part(servers, work, secs, pin, repeat, n=3000):
    """Lines of the router's section: connect to first byte, and keep-alive rate after the
    hand-over, beside the same connector bound to its own port and nginx."""
    if os.geteuid() != 0:
        return ["", "## Shared machines: the router", "",
                "Not measured: the router's endpoint must be made by root."]
    run = os.path.join(work, "run")
    os.makedirs(run, mode=0o755)
    os.chmod(run, 0o755)
    endpoint = os.path.join(run, "router.sock")
    routed, direct, ref = free_port(), free_port(), free_port()
    servers.router(routed, endpoint)
    servers.connector(routed, router=endpoint)
    await_registered(routed)
    servers.connector(direct)
    servers.nginx(ref, False, nginx_workers(pin))
    names = [("through the router", routed), ("connector bound itself", direct),
             ("nginx, one worker per core", ref)]
    lat = {name: [] for name, _ in names}
    rate = {name: [] for name, _ in names}
    for _ in range(repeat):  # the three take turns, so that the machine's moods fall on each
        for name, port in names:
            lat[name] += first_byte_us(port, n // repeat)
        for name, port in names:
            rate[name].append(wrk(f"http://127.0.0.1:{port}{CALL}", 16, secs, pin)[0])
    pct = lambda xs, q: sorted(xs)[min(len(xs) - 1, int(len(xs) * q))]
    rows = {name: (pct(lat[name], 0.5), pct(lat[name], 0.99), statistics.median(rate[name]))
            for name, _ in names}
    r, d = rows["through the router"], rows["connector bound itself"]
    added = r[0] - d[0]
    lines = ["", "## Shared machines: the router", "",
             f"From connect to the first byte of the reply to \"/hello\" on a fresh connection "
             f"({n} connections each, taken in turns), and keep-alive \"/call\" reports at 16 "
             f"connections with wrk (medians of {repeat} runs of {secs} s), through the router "
             "(which hands the connection over, then is out of the path) and to the same "
             "connector bound to its own port; nginx answering `return 204;` is the reference.",
             "", "| path | connect to first byte p50 µs | p99 µs | keep-alive req/s |",
             "|---|---:|---:|---:|"]
    for name, _ in names:
        p50, p99, rps = rows[name]
        lines.append(f"| {name} | {p50:.0f} | {p99:.0f} | {rps:.0f} |")
    lines += ["", f"The hand-over adds {added:.0f} µs at p50 (goal: at most 100 µs: "
              f"{'met' if added <= 100 else 'missed'}); keep-alive throughput after it is "
              f"{r[2] / d[2]:.2f} of the direct connector's (goal: the same)."]
    return lines


def build(windows):
    sh("cmake", "--preset", "release", cwd=ROOT, stdout=subprocess.DEVNULL)
    sh("cmake", "--build", "--preset", "release", "--target", "connector", cwd=ROOT,
       stdout=subprocess.DEVNULL)
    if windows and shutil.which("x86_64-w64-mingw32-g++-posix"):
        sh("cmake", "--preset", "windows", cwd=ROOT, stdout=subprocess.DEVNULL)
        sh("cmake", "--build", "--preset", "windows", "--target", "connector", cwd=ROOT,
           stdout=subprocess.DEVNULL)


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) // 1024 // 1024
    distro = "Linux"
    if os.path.exists("/etc/os-release"):
        with open("/etc/os-release") as f:
            m = re.search(r'PRETTY_NAME="([^"]*)"', f.read())
            distro = m.group(1) if m else distro
    nginx = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip()
    return (f"{distro}, kernel {platform.release()}, {os.cpu_count()} cores ({model}), "
            f"{mem} GiB; {nginx.replace('nginx version: ', '')}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--secs", type=int, default=5, help="seconds per wrk run")
    ap.add_argument("--repeat", type=int, default=3,
                    help="runs of each load and server; the table holds the medians")
    ap.add_argument("--pin", action="store_true",
                    help="servers on the first core, wrk on the others")
    ap.add_argument("--out", default=os.path.join(ROOT, "docs/performance.md"))
    ap.add_argument("--no-windows", action="store_true", help="do not build connector.exe")
    ap.add_argument("--baseline", metavar="PATH",
                    help="a second connector executable, measured in the same HTTP rounds")
    ap.add_argument("--http-only", action="store_true",
                    help="measure HTTP only (no launch latency, start-up, memory)")
    ap.add_argument("--soak", type=int, metavar="N",
                    help="only resident memory over N reports on fresh connections, printed")
    ap.add_argument("--router", action="store_true",
                    help="only the machine router's section, printed (needs root)")
    ap.add_argument("--idle", action="store_true",
                    help="only the idle section (context switches), printed")
    args = ap.parse_args()
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
        if not os.access(args.baseline, os.X_OK):
            ap.error(f"--baseline {args.baseline}: not an executable")

    for tool in ("wrk", "nginx"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            sh("apt-get", "install", "-y", "-q", tool, stdout=subprocess.DEVNULL)
    os.environ["PATH"] += ":/usr/sbin"
    build(not args.no_windows and not args.http_only and not args.soak and not args.router
          and not args.idle)

    if args.idle:
        work = tempfile.mkdtemp()
        servers = Servers(work, False)
        try:
            print("\n".join(idle_part(servers, work, args.baseline)))
        finally:
            servers.stop()
            shutil.rmtree(work, ignore_errors=True)
        return

    if args.router:
        work = tempfile.mkdtemp()
        servers = Servers(work, args.pin)
        try:
            print("\n".join(router_part(servers, work, args.secs, args.pin, args.repeat)))
        finally:
            servers.stop()
            shutil.rmtree(work, ignore_errors=True)
        return

    if args.soak:
        work = tempfile.mkdtemp()
        servers = Servers(work, False)
        try:
            idle, after = soak(servers, args.soak)
        finally:
            servers.stop()
            shutil.rmtree(work, ignore_errors=True)
        print(f"Measured on {datetime.date.today().isoformat()} on {machine()}, with "
              f"`bench/run.py --soak {args.soak}`: idle {idle:,} KiB; "
              + ", ".join(f"{kib:,} KiB after {n:,}" for n, kib in after)
              + f"; from the first million to the last: {after[-1][1] - after[0][1]:+,} KiB.")
        return

    work = tempfile.mkdtemp()
    servers = Servers(work, args.pin)
    try:
        print("HTTP", file=sys.stderr)
        rows = http_table(servers, args.secs, args.pin, args.repeat, args.baseline)
        servers.stop()
        servers.procs = []
        print("router", file=sys.stderr)
        router_lines = router_part(servers, work, args.secs, args.pin, args.repeat)
        servers.stop()
        servers.procs = []
        print("idle", file=sys.stderr)
        idle_lines = idle_part(servers, work, args.baseline)
        servers.stop()
        servers.procs = []
        if not args.http_only:
            print("launch latency", file=sys.stderr)
            bare, via = launch_latency(servers, work)
            servers.stop()
            servers.procs = []
            print("start-up", file=sys.stderr)
            starts = startup(work)
            print("memory", file=sys.stderr)
            idle, after = memory(servers)
    finally:
        servers.stop()
        shutil.rmtree(work, ignore_errors=True)

    med = statistics.median
    q90 = lambda xs: sorted(xs)[int(len(xs) * 0.9)]
    lines = []
    cmd = "bench/run.py" + (f" --secs {args.secs}" if args.secs != 5 else "") + (
        f" --repeat {args.repeat}" if args.repeat != 3 else "") + (" --pin" if args.pin else "") + (
        f" --baseline {args.baseline}" if args.baseline else "") + (
        " --http-only" if args.http_only else "")
    workers = nginx_workers(args.pin)
    lines += [
        "# Performance",
        "",
        f"Measured on {datetime.date.today().isoformat()} on {machine()}, with `{cmd}`.",
        "Every figure of the connector stands beside a reference measured in the same run. "
        + ("The servers ran on the first core and wrk on the others."
           if args.pin else "Nothing was pinned: the servers and wrk share every core."),
        "",
        "## HTTP, keep-alive connections (wrk)",
        "",
        f"Medians of {args.repeat} runs of {args.secs} s each, the servers taking turns. "
        "\"/call\" carries an Origin header, so it logs two lines a request. "
        f"The reference, \"nginx\", answers `return 204;` with one worker per core ({workers} "
        "here), its access log off: the \"ratio\" and the goals compare the connector with it. "
        "\"nginx 1w\" is the same with one worker, and \"ratio 1w\" the connector's rate over "
        "its rate; \"nginx+log\" is the reference with its access log on."
        + (f" \"baseline\" is `{args.baseline}`, another connector measured in the same rounds; "
           "\"vs base\" is the connector's rate over its rate." if args.baseline else ""),
        "",
        "| route | conns | connector req/s | p50 µs | p99 µs | nginx req/s | p50 µs | p99 µs "
        "| ratio | nginx 1w req/s | ratio 1w | nginx+log req/s | p99 µs "
        + ("| baseline req/s | p50 µs | p99 µs | vs base " if args.baseline else "") + "| goals |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
        + ("---:|---:|---:|---:|" if args.baseline else "") + "---|",
    ]
    for route, conns, m in rows:
        c, n, n1, lg = m["connector"], m["nginx"], m["nginx1"], m["nginx+log"]
        # At 16 and 128 connections: at least 0.7 of nginx's rate; at 128, a p99 no worse than
        # nginx's with its access log.
        goals = "-"
        if conns >= 16:
            missed = [] if c[0] >= 0.7 * n[0] else ["rate"]
            if conns >= 128 and c[2] > lg[2]:
                missed.append("p99")
            goals = "met" if not missed else "missed: " + ", ".join(missed)
        base = ""
        if args.baseline:
            b = m["baseline"]
            base = f"| {b[0]:.0f} | {b[1]:.0f} | {b[2]:.0f} | {c[0] / b[0]:.2f} "
        lines.append(f"| {route} | {conns} | {c[0]:.0f} | {c[1]:.0f} | {c[2]:.0f} | {n[0]:.0f} "
                     f"| {n[1]:.0f} | {n[2]:.0f} | {c[0] / n[0]:.2f} | {n1[0]:.0f} "
                     f"| {c[0] / n1[0]:.2f} | {lg[0]:.0f} | {lg[2]:.0f} {base}| {goals} |")
    lines += router_lines
    lines += idle_lines
    size = lambda p: f"{os.path.getsize(p):,} bytes" if os.path.exists(p) else "not built"
    if not args.http_only:
        rounds = ", ".join(f"{kib:,} KiB after {n:,}" for n, kib in after)
        lines += [
            "",
            "## The program",
            "",
            "| figure | connector | reference |",
            "|---|---:|---:|",
            f"| report to program running, p50 / p90 ({len(via)} runs) | {med(via):.2f} / "
            f"{q90(via):.2f} ms | bare posix_spawn {med(bare):.2f} / {q90(bare):.2f} ms |",
            f"| exec to first answered request, median (min-max of {len(starts)}) | "
            f"{med(starts):.1f} ms ({min(starts):.1f}-{max(starts):.1f}) | |",
            f"| resident memory at idle | {idle:,} KiB | |",
            f"| resident memory after 1,000,000 requests | {after[-1][1]:,} KiB | rounds: {rounds} |",
            f"| size of `connector` (Linux, release, C++ run-time linked in) | {size(CONNECTOR)} | |",
            f"| size of `connector.exe` (Windows, static) | {size(CONNECTOR_EXE)} | |",
        ]
    lines.append("")
    text = "\n".join(lines)
    print(text)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
