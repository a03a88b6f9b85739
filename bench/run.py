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
   direct, and keep-alive reports after the hand-over beside the direct connector; then restarts:
   two throw-away users (made with useradd, removed after), each with a connector registered with
   a router and a probe (bench/probe.py) reporting every 20 ms from that user, across restarts of
   the router by SIGTERM and by SIGKILL, with its sockets held by a service manager (this script,
   passing them as systemd does) and bound by the router itself: reports refused, answered 503,
   otherwise failed, and the longest answer (--router: this part alone, printed; the restarts'
   figures are also written into the router's section of docs/performance.md, in place of earlier
   ones, the rest of the file kept).
7. Idle: the context switches of every thread of a connector that serves alone (no router), and of
   a router (as root also of a router with a connector registered, and of that connector), over
   20 s once their first seconds are over, all at the same time; with --baseline, of that
   executable serving alone too (--idle: this part alone, printed).

Run by hand, never by the test command. Builds the release executable first; installs wrk and
nginx (Debian packages) when missing."""
import argparse
import datetime
import fcntl
import http.client
import os
import platform
import pwd
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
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


class Forked:
    """A child started by os.fork and os.execve, stopped as subprocess.Popen's are."""

    def __init__(self, pid, args):
        self.pid, self.args, self.returncode = pid, args, None

    def poll(self):
        if self.returncode is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def wait(self):
        if self.returncode is None:
            self.returncode = os.waitstatus_to_exitcode(os.waitpid(self.pid, 0)[1])
        return self.returncode

    def send_signal(self, sig):
        if self.poll() is None:
            os.kill(self.pid, sig)

    def terminate(self):
        self.send_signal(signal.SIGTERM)


class User:
    """A throw-away account with a folder of its own under base, removed again by remove()."""

    def __init__(self, tag, base):
        self.name = f"rwbench{tag}{os.getpid() % 100000}"
        sh("useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", self.name,
           stdout=subprocess.DEVNULL)
        pw = pwd.getpwnam(self.name)
        self.uid, self.gid = pw.pw_uid, pw.pw_gid
        self.home = os.path.join(base, self.name)
        os.mkdir(self.home, 0o700)
        os.chown(self.home, self.uid, self.gid)

    def argv(self):
        """The words that run a program as this user."""
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups", "--"]

    def remove(self):
        subprocess.run(["userdel", self.name], stderr=subprocess.DEVNULL)


class Servers:
    """The processes started by this run, stopped by PID at the end."""

    def __init__(self, work, pin):
        self.work, self.pin, self.procs = work, pin, []

    def _spawn(self, argv, stderr=subprocess.DEVNULL, **kw):
        if self.pin:
            argv = ["taskset", "-c", "0"] + argv
        p = subprocess.Popen(argv, stderr=stderr, **kw)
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

    def user_connector(self, user, port, endpoint):
        """A connector of user, in a folder of that user's, registering with the router at
        endpoint; not waited for (its address is the router's)."""
        home = os.path.join(user.home, f"desk-{port}")
        os.mkdir(home, 0o700)
        path = os.path.join(home, "config.json")
        with open(path, "w") as f:
            f.write('{"listen": "127.0.0.1:%d", "actions": []}' % port)
        os.chown(home, user.uid, user.gid)
        os.chown(path, user.uid, user.gid)
        env = {"HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
               "RINGWARD_ROUTER_ENDPOINT": endpoint}
        return self._spawn(user.argv() + [CONNECTOR, "-config", path], env=env)

    def probe(self, user, port):
        """bench/probe.py as user, reporting to port every PROBE_EVERY_MS; its lines on stdout,
        ended by closing its stdin."""
        with open(os.path.join(ROOT, "bench/probe.py")) as f:
            text = f.read()
        # A client: never pinned with the servers.
        p = subprocess.Popen(user.argv() + [sys.executable, "-c", text, str(port),
                                            str(PROBE_EVERY_MS), CALL],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
        self.procs.append(p)
        return p

    def own_router(self, port, endpoint, log):
        """A router that binds port and makes endpoint itself, as when started by hand; not
        waited for."""
        with open(log, "a") as err:
            return self._spawn([CONNECTOR, "-router", "-listen", f"127.0.0.1:{port}"],
                               stderr=err, env=dict(os.environ, RINGWARD_ROUTER_ENDPOINT=endpoint))

    def passed_router(self, sockets, log):
        """A router given sockets (the address's listener, the endpoint's) as systemd passes them:
        as descriptors 3 and 4, announced by LISTEN_FDS and a LISTEN_PID of the router's own
        process, which only the child itself can set before its exec. Not waited for."""
        port = sockets[0].getsockname()[1]
        argv = [CONNECTOR, "-router", "-listen", f"127.0.0.1:{port}"]
        err = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        pid = os.fork()
        if pid == 0:
            try:
                if self.pin:
                    os.sched_setaffinity(0, {0})
                # Above 4 first, so that neither lands on the other's place.
                high = [fcntl.fcntl(s.fileno(), fcntl.F_DUPFD_CLOEXEC, 10) for s in sockets]
                for i, fd in enumerate(high):
                    os.dup2(fd, 3 + i)
                null = os.open(os.devnull, os.O_RDWR)
                os.dup2(null, 0)
                os.dup2(null, 1)
                os.dup2(err, 2)
                env = dict(os.environ, LISTEN_FDS=str(len(sockets)), LISTEN_PID=str(os.getpid()))
                env.pop("LISTEN_FDNAMES", None)
                os.execve(CONNECTOR, argv, env)
            finally:
                os._exit(127)
        os.close(err)
        p = Forked(pid, argv)
        self.procs.append(p)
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
    return lines + restart_part(servers, work, repeat)


RESTARTS = "### Restarts"
PROBE_EVERY_MS = 20
# A restart is over for a user once this many of that user's reports in a row, sent after the new
# router's start, were answered 204.
RECOVERED_AFTER = 10


class ProbeReports:
    """The reports of one user's probe (bench/probe.py), read as they end by a thread of ours."""

    def __init__(self, user, proc):
        self.user, self.proc, self.ended, self.lock = user, proc, {}, threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            seq, sent, outcome, ms = line.split()
            with self.lock:
                self.ended[int(seq)] = (float(sent), outcome, float(ms))

    def settled(self):
        """(sent, outcome, ms) of the reports that ended, in the order sent, up to the first that
        is still under way."""
        with self.lock:
            out = []
            while len(out) in self.ended:
                out.append(self.ended[len(out)])
        return out

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait()
        self.reader.join()


def recovered_at(reports, since):
    """When the report was sent that made RECOVERED_AFTER in a row answered 204 among those sent
    after since; None while there is none."""
    run = 0
    for sent, outcome, _ in reports:
        if sent > since:
            run = run + 1 if outcome == "204" else 0
            if run == RECOVERED_AFTER:
                return sent
    return None


def await_recovered(probes, since, procs, limit=30):
    """The end of each user's restart (recovered_at), waiting limit seconds at most."""
    deadline = time.monotonic() + limit
    while True:
        ends = [recovered_at(p.settled(), since) for p in probes]
        if None not in ends:
            return ends
        for p in procs:
            if p.poll() is not None:
                raise RuntimeError(f"{' '.join(p.args)} ended with status {p.returncode}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"reports not answered 204 again {limit} s after the restart")
        time.sleep(0.01)


def await_listening(port, endpoint, proc):
    """Waits until something listens on port and endpoint is a socket."""
    for _ in range(2000):
        if proc.poll() is not None:
            raise RuntimeError(f"the router ended with status {proc.returncode}")
        if os.path.exists(endpoint):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                pass
        time.sleep(0.005)
    raise RuntimeError(f"no router on port {port} and {endpoint}")


def across_restarts(servers, users, port, endpoint, start, rounds):
    """A router from start(), a connector of each user registered with it and each user's probe;
    then the router ended and started again at once, rounds times with each signal. A list of
    (signal, [(user, reports, signalled, ended, started)], one for each restart."""
    first = len(servers.procs)
    router = start()
    probes = []
    try:
        await_listening(port, endpoint, router)
        connectors = [servers.user_connector(u, port, endpoint) for u in users]
        probes = [ProbeReports(u, servers.probe(u, port)) for u in users]
        # Every report from the registrations on is counted, with the restart that follows it.
        since = await_recovered(probes, 0, [router] + connectors)
        out = []
        for _ in range(rounds):
            for sig in (signal.SIGTERM, signal.SIGKILL):
                time.sleep(1)  # reports answered as usual before the signal
                signalled = time.monotonic()
                router.send_signal(sig)
                router.wait()
                ended = time.monotonic()
                router = start()
                started = time.monotonic()
                ends = await_recovered(probes, started, [router] + connectors)
                out.append((sig, [(p.user, [r for r in p.settled() if after < r[0] <= end],
                                   signalled, ended, started)
                                  for p, after, end in zip(probes, since, ends)]))
                since = ends
        for p in probes:
            p.stop()
        for p, after in zip(probes, since):
            late = [r for r in p.settled() if r[0] > after and r[1] != "204"]
            if late:
                print(f"  {p.user.name}: failed after the last restart: {late}", file=sys.stderr)
        return out
    finally:
        for p in probes:
            p.stop()
        for p in servers.procs[first:]:
            p.terminate()
        for p in servers.procs[first:]:
            p.wait()


def restart_rows(path, restarts):
    """Table rows of one path, one for each signal, and what each failed report met, to print."""
    rows, told = [], []
    for sig in (signal.SIGTERM, signal.SIGKILL):
        sent = refused = unavailable = other = 0
        longest, failed = 0.0, []
        for s, per_user in restarts:
            if s != sig:
                continue
            for user, reports, signalled, ended, started in per_user:
                for t, outcome, ms in reports:
                    sent += 1
                    if outcome.isdigit():
                        longest = max(longest, ms)
                    if outcome == "204":
                        continue
                    refused += outcome == "refused"
                    unavailable += outcome == "503"
                    other += outcome not in ("refused", "503")
                    after = (t - signalled) * 1000
                    failed.append(after)
                    phase = ("before the old router ended" if t < ended else
                             "while no router ran" if t < started else
                             "after the new router's start")
                    told.append(f"  {path}, {sig.name}: {user.name} sent {after:+.0f} ms after "
                                f"the signal ({phase}; the old router ended at "
                                f"{(ended - signalled) * 1000:+.0f} ms, the new one started at "
                                f"{(started - signalled) * 1000:+.0f} ms): {outcome} after "
                                f"{ms:.0f} ms")
        span = f"{round(min(failed))} to {round(max(failed))}" if failed else "-"
        rows.append((path, sig.name, sent, refused, unavailable, other, longest, span))
    return rows, told


def restart_part(servers, work, rounds):
    """Lines of the router's restarts: reports of two throw-away users across restarts of the
    router, with the sockets held by a service manager (this bench) and bound by the router."""
    # The users' processes reach their folders and the endpoint through work.
    os.chmod(work, 0o711)
    run = os.path.join(work, "restart-run")
    os.makedirs(run, mode=0o755)
    os.chmod(run, 0o755)
    log = os.path.join(work, "restart-routers.log")
    first = len(servers.procs)
    users, rows, told = [], [], []
    try:
        for tag in "ab":
            users.append(User(tag, work))
        # As systemd's socket unit: the address and the endpoint made and kept open here, passed
        # to each router in turn.
        endpoint = os.path.join(run, "held.sock")
        tcp = socket.socket()
        unix = socket.socket(socket.AF_UNIX)
        try:
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            tcp.bind(("127.0.0.1", 0))
            tcp.listen(socket.SOMAXCONN)
            unix.bind(endpoint)
            os.chmod(endpoint, 0o666)
            unix.listen(socket.SOMAXCONN)
            port = tcp.getsockname()[1]
            held = across_restarts(servers, users, port, endpoint,
                                   lambda: servers.passed_router((tcp, unix), log), rounds)
        finally:
            tcp.close()
            unix.close()
        r, t = restart_rows("sockets held by the service manager", held)
        rows += r
        told += t
        port, endpoint = free_port(), os.path.join(run, "own.sock")
        own = across_restarts(servers, users, port, endpoint,
                              lambda: servers.own_router(port, endpoint, log), rounds)
        r, t = restart_rows("router binds itself", own)
        rows += r
        told += t
    finally:
        for p in servers.procs[first:]:
            p.terminate()
        for p in servers.procs[first:]:
            p.wait()
        for u in users:
            u.remove()
    if told:
        print("reports that failed across a restart:", *told, sep="\n", file=sys.stderr)
    lost = sum(row[3] + row[4] + row[5] for row in rows if row[0].startswith("sockets held"))
    sent = sum(row[2] for row in rows if row[0].startswith("sockets held"))
    lines = ["", RESTARTS, "",
             f"Two throw-away users, each with a connector registered with the router, report "
             f"a call every {PROBE_EVERY_MS} ms each, each report on a fresh connection of its "
             "own, while the router is ended and at once started again, "
             f"{rounds} times with SIGTERM (what `systemctl restart` sends) and {rounds} times "
             "with SIGKILL (a crash). \"Sockets held by the service manager\": the bench holds "
             "the address and the endpoint and passes them to each router as systemd's socket "
             "unit does; \"router binds itself\": as started by hand. Counted: every report from "
             f"the registrations on, up to each user's {RECOVERED_AFTER}th in a row answered 204 "
             "by the next router; refused: connection refused or reset; an answer's time: from "
             "connect to the status line.",
             "", "| path | kill signal | reports sent | refused | 503 | other failures "
             "| longest answer ms | failed reports sent, ms after the signal |",
             "|---|---|---:|---:|---:|---:|---:|---|"]
    for path, sig, n, ref, unav, oth, longest, span in rows:
        lines.append(f"| {path} | {sig} | {n} | {ref} | {unav} | {oth} | {longest:.0f} "
                     f"| {span} |")
    lines += ["", "With the sockets held, "
              + ("every report was answered 204" if not lost else
                 f"{lost} of {sent} reports failed")
              + " (goal: every one answered). The reference, measured before the router took "
              "its sockets from the service manager: after a `systemctl restart`, reports were "
              "refused for 0.25 s and then answered 503 until 1.05 s after it (systemd's own "
              "stop and start in between; here each router starts the moment the last ended)."]
    return lines


def write_block(path, block, section):
    """Writes block ("", "### heading", ...) into path in place of the block of that heading (up to
    the next heading), else at the end of section ("## heading"), else at the file's end; the rest
    of the file stays as it is."""
    with open(path) as f:
        text = f.read().rstrip("\n").split("\n")
    heading = lambda i: text[i].startswith(("## ", "### "))
    if block[1] in text:
        start = text.index(block[1])
        end = next((i for i in range(start + 1, len(text)) if heading(i)), len(text))
        text[start:end] = block[1:] + ([""] if end < len(text) else [])
    else:
        start = text.index(section) if section in text else len(text)
        end = next((i for i in range(start + 1, len(text)) if text[i].startswith("## ")),
                   len(text))
        text[end:end] = block[1:] + [""] if end < len(text) else [""] + block[1:]
    with open(path, "w") as f:
        f.write("\n".join(text) + "\n")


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
            lines = router_part(servers, work, args.secs, args.pin, args.repeat)
        finally:
            servers.stop()
            shutil.rmtree(work, ignore_errors=True)
        print("\n".join(lines))
        if RESTARTS in lines:
            # The restarts' figures join the file; the hand-over's there are kept.
            block = lines[lines.index(RESTARTS) - 1:]
            cmd = "bench/run.py --router" + (
                f" --repeat {args.repeat}" if args.repeat != 3 else "") + (
                " --pin" if args.pin else "")
            block[3:3] = [f"Measured on {datetime.date.today().isoformat()} on {machine()}, with "
                          f"`{cmd}`."]
            write_block(args.out, block, lines[1])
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
