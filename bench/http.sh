#!/usr/bin/env bash
# Loads "/call" and "/hello" with wrk at 1, 16 and 128 keep-alive connections and compares the
# connector with nginx answering `return 204;` on another loopback port, measured side by side in
# the same run. Run by hand: bench/http.sh [seconds-per-run]. Needs wrk and nginx (Debian packages;
# installed when missing). The servers run on the first core and wrk on the others, so that the load
# generator does not take its share from the server it measures (one nginx worker for one core).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}

for p in wrk nginx; do
  command -v "$p" >/dev/null || { apt-get install -y -q "$p" >/dev/null; }
done
cmake --preset release >/dev/null
cmake --build --preset release --target connector >/dev/null

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
await() { for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return; sleep 0.05; done; }

start_nginx() {  # name port access_log(on|off)
  local dir="$work/$1"; mkdir -p "$dir"
  local log="off"; [ "$3" = on ] && log="$dir/access.log"
  cat >"$dir/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log $log;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  server { listen 127.0.0.1:$2; location / { return 204; } }
}
CONF
  taskset -c 0 nginx -c "$dir/nginx.conf" -p "$dir" & pids+=($!)
  await "$2"
}

cport=$(free_port); nport=$(free_port); lport=$(free_port)
mkdir -p "$work/connector"
printf '{"listen": "127.0.0.1:%s"}' "$cport" >"$work/connector/config.json"
taskset -c 0 build/release/bin/connector -config "$work/connector/config.json" 2>/dev/null &
cpid=$!; pids+=($cpid)
await "$cport"
start_nginx plain "$nport" off
start_nginx logged "$lport" on

rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
idle_rss=$(rss $cpid)

# wrk prints "Requests/sec: N" and, with --latency, "50% 1.23ms" and "99% 4.56ms".
run() {  # url connections -> "rps p50_us p99_us"
  local cores=$(($(nproc) - 1)) threads
  threads=$(($2 < cores ? $2 : cores))
  taskset -c "1-$(($(nproc) - 1))" wrk -t"$threads" -c"$2" -d"${secs}s" --latency -H 'Origin: https://softphone.example' "$1" |
    awk 'function us(v) { if (v ~ /us$/) return v+0; if (v ~ /ms$/) return v*1000; if (v ~ /s$/) return v*1e6; return v }
         /Requests\/sec/ {r=$2} $1=="50%" {p50=us($2)} $1=="99%" {p99=us($2)}
         END {printf "%d %d %d\n", r, p50, p99}'
}

printf '%-7s %5s | %9s %7s %7s | %9s %7s %7s | %7s | %8s\n' route conns conn_rps p50us p99us \
  nginx_rps p50us p99us ratio logp99us
for route in "/call?number=0612345678&name=Ann" "/hello"; do
  for c in 1 16 128; do
    read -r cr c50 c99 < <(run "http://127.0.0.1:$cport$route" "$c")
    read -r nr n50 n99 < <(run "http://127.0.0.1:$nport$route" "$c")
    read -r _ _ l99 < <(run "http://127.0.0.1:$lport$route" "$c")
    printf '%-7s %5d | %9d %7d %7d | %9d %7d %7d | %7.2f | %8d\n' "${route%%\?*}" "$c" \
      "$cr" "$c50" "$c99" "$nr" "$n50" "$n99" "$(awk -v a="$cr" -v b="$nr" 'BEGIN {print (b ? a / b : 0)}')" "$l99"
  done
done
echo "connector resident memory: idle ${idle_rss} KiB, after the runs $(rss $cpid) KiB"
