#!/usr/bin/env python3
"""HTTP benchmark of the stock pages.

For generated stocks of 1,000, 10,000 and 50,000 vehicles: wrk over loopback with keep-alive as
a logged-in user against GET /vehicles, /pinnwand, /dashboard and /vehicles.csv; beside each,
the same response bytes served as a static file by nginx, and the bare SQL query behind the page
through the SQLite C API alone (the "bare" figures of bench_store). Also the peak resident
memory of a fresh server while it streams the CSV export of the largest stock.

    bench/http_bench.py [--build build] [--sizes 1000,10000,50000] [--duration 5]

Needs wrk and nginx (Debian packages) and the targets orvex, orvex-gen and bench_store, which
it builds. The generated stocks are those of bench_store (seed 1), kept in <build>/bench-data.
"""
import argparse
import http.client
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
PAGES = ["/vehicles", "/pinnwand", "/dashboard", "/vehicles.csv"]
TOKEN = "bench-session-token"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"process ended early with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"port {port} never opened")


def bare_query_ms(build, data, n):
    """Median bare-query times (ms) of the vehicle select and the model-colour select."""
    out = subprocess.run(
        [os.path.join(build, "bench", "bench_store"), f"--data-dir={data}",
         f"--benchmark_filter=^(Vehicles|AllModelColorEntries)/{n}/", "--benchmark_color=false"],
        check=True, capture_output=True, text=True).stdout

    # bench_store ends with a summary: "<operation>/<vehicles>  <store us>  <bare us>  <ratio>".
    result = {}
    for line in re.sub(r"\x1b\[[0-9;]*m", "", out).splitlines():
        m = re.match(rf"^(Vehicles|AllModelColorEntries)/{n}\s+([\d.]+)\s+([\d.]+)\s+[\d.]+$", line.strip())
        if m:
            result[m.group(1)] = float(m.group(3)) / 1000.0
    return result


def parse_wrk(text):
    def dur(s):
        m = re.match(r"([\d.]+)(us|ms|s|m)", s)
        if not m:
            raise RuntimeError(f"unexpected wrk output:\n{text}")
        v, u = float(m.group(1)), m.group(2)
        return v * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[u]
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    p50 = dur(re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1))
    p99 = dur(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1))
    return rps, p50, p99


def wrk(url, duration, headers=()):
    cmd = ["wrk", "-t2", "-c4", f"-d{duration}s", "--timeout", "60s", "--latency", url]
    for h in headers:
        cmd += ["-H", h]
    return parse_wrk(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)


def fetch(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request("GET", path, headers={"Cookie": f"orvex_session={TOKEN}"})
    r = c.getresponse()
    body = r.read()
    if r.status != 200:
        raise RuntimeError(f"{path}: {r.status} {body[:200]!r}")
    return body


def proc_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Server:
    """orvex on a copy of a generated stock, with a session for the benchmark."""

    def __init__(self, binary, db_src, work):
        self.db = os.path.join(work, "orvex.db")
        shutil.copy(db_src, self.db)
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("ORVEX_")}
        env.update(ORVEX_ADDR=f"127.0.0.1:{self.port}", ORVEX_DB=self.db,
                   ORVEX_UPDATE_DISABLED="true", ORVEX_BACKUP_DISABLED="true")
        self.proc = subprocess.Popen([binary], cwd=work, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)
        con = sqlite3.connect(self.db, timeout=5)
        con.execute("INSERT INTO sessions (id, user_id, expires_at, csrf_token) SELECT ?, id,"
                    " '2099-01-01 00:00:00', 'x' FROM users WHERE role = 'admin' LIMIT 1", (TOKEN,))
        con.commit()
        con.close()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)


class Nginx:
    """nginx serving one folder as static files."""

    def __init__(self, root, work):
        self.port = free_port()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
worker_processes 2;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {work}/tmp;
  proxy_temp_path {work}/tmp;
  fastcgi_temp_path {work}/tmp;
  uwsgi_temp_path {work}/tmp;
  scgi_temp_path {work}/tmp;
  server {{
    listen 127.0.0.1:{self.port};
    root {root};
    default_type text/html;
    keepalive_requests 100000;
  }}
}}
""")
        os.makedirs(os.path.join(work, "tmp"), exist_ok=True)
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", work],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--sizes", default="1000,10000,50000")
    ap.add_argument("--duration", type=int, default=5)
    ap.add_argument("--orvex", default="", help="server binary (default: <build>/orvex)")
    args = ap.parse_args()
    build = args.build if os.path.isabs(args.build) else os.path.join(ROOT, args.build)
    binary = args.orvex or os.path.join(build, "orvex")
    data = os.path.join(build, "bench-data")
    subprocess.run(["cmake", "--build", build, "--target", "orvex", "orvex-gen", "bench_store"],
                   check=True, stdout=subprocess.DEVNULL)
    sizes = [int(s) for s in args.sizes.split(",")]
    rows = []
    memory = None
    for n in sizes:
        bare = bare_query_ms(build, data, n)  # also generates the stock on first use
        db_src = os.path.join(data, f"vehicles-{n}.db")
        with tempfile.TemporaryDirectory(prefix="orvex-httpbench-") as work:
            static = os.path.join(work, "static")
            os.makedirs(static)
            srv = Server(binary, db_src, work)
            try:
                for page in PAGES:
                    name = page.strip("/").replace("/", "_") or "index"
                    body = fetch(srv.port, page)
                    with open(os.path.join(static, name), "wb") as f:
                        f.write(body)
                    s = wrk(f"http://127.0.0.1:{srv.port}{page}", args.duration,
                            [f"Cookie: orvex_session={TOKEN}"])
                    rows.append((n, page, len(body), s, None,
                                 bare["Vehicles"] + (bare["AllModelColorEntries"] if page == "/pinnwand" else 0)))
            finally:
                srv.stop()
            ng = Nginx(static, work)
            try:
                for i, page in enumerate(PAGES):
                    name = page.strip("/").replace("/", "_") or "index"
                    k = len(rows) - len(PAGES) + i
                    rows[k] = rows[k][:4] + (wrk(f"http://127.0.0.1:{ng.port}/{name}", args.duration),) + rows[k][5:]
            finally:
                ng.stop()
            if n == max(sizes):
                srv = Server(binary, db_src, work)
                try:
                    fetch(srv.port, "/dashboard")  # everything the first request sets up
                    before = proc_kb(srv.proc.pid, "VmRSS")
                    fetch(srv.port, "/vehicles.csv")
                    peak = proc_kb(srv.proc.pid, "VmHWM")
                    memory = (n, before, peak)
                finally:
                    srv.stop()

    print("| vehicles | page | bytes | req/s | p50 ms | p99 ms | nginx req/s | nginx p50 ms | bare query ms "
          "| p50 / bare | p50 / nginx p50 | req/s nginx / orvex |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n, page, size, (rps, p50, p99), (nrps, np50, _), bare in rows:
        print(f"| {n:,} | {page} | {size:,} | {rps:,.1f} | {p50:.2f} | {p99:.2f} | {nrps:,.0f} | {np50:.3f} "
              f"| {bare:.2f} | {p50 / bare:.2f} | {p50 / np50:.0f} | {nrps / rps:.0f} |")
    if memory:
        n, before, peak = memory
        print(f"\nCSV export of {n:,} vehicles: resident {before / 1024:.1f} MiB before, peak {peak / 1024:.1f} MiB "
              f"during, growth {(peak - before) / 1024:.1f} MiB")


if __name__ == "__main__":
    sys.exit(main())
