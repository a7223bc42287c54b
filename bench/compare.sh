#!/usr/bin/env bash
# Measures nimbra-painel side by side with a broadcast server on Node's `ws` (with its native
# add-ons), under the same workloads, and prints one Markdown table.
#
# Each workload gets a fresh server process, so peak memory and CPU time belong to that workload
# alone. The server runs on one core and the load generator on another (taskset), on loopback;
# W5 pins neither: the server may use every core.
#
#   bench/compare.sh                 build, install the Node packages, run W1..W5, then W1, W3, W4
#                                    and the reconnect storm W6 over wss (TLS) against ws on https
#   W2_MESSAGES=500 bench/compare.sh messages per sender in W2 (default 200)
#   ROUNDS=5 bench/compare.sh        rounds of W1, W1s and W2, alternating the servers (default 3);
#                                    the table gives each server's median round
#   W5_CLIENTS=20000 bench/compare.sh  connections in W5 (default 100000)
#   W6_CLIENTS=5000 bench/compare.sh   panels of the wss reconnect storm W6t (default: as many as
#                                    the open-files limit leaves room for)
#   W6_GENERATORS=8 bench/compare.sh   load generators the storm's panels are spread over (default 4)
#   SERVER_CPU=2 LOADGEN_CPU=3 ...   other cores (defaults 0 and 1)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

server_cpu=${SERVER_CPU:-0}
loadgen_cpu=${LOADGEN_CPU:-1}
w2_messages=${W2_MESSAGES:-200}
rounds=${ROUNDS:-3}
idle_clients=10000
w5_clients=${W5_CLIENTS:-100000}
w5_messages=20

die() { echo "compare: $*" >&2; exit 2; }

command -v node >/dev/null || die "node is missing (Debian: nodejs)"
command -v npm >/dev/null || die "npm is missing (Debian: npm)"
command -v taskset >/dev/null || die "taskset is missing (Debian: util-linux)"
(($(nproc) >= 2)) || die "two cores are needed: one for the server, one for the load generator"

# Every connection is a descriptor on both sides. W5 asks for more than most systems allow by
# default: the hard limit is raised where the script may (root), and where it stays below W5's
# need, W5 runs with as many connections as the limit leaves room for, and the table says so.
need_files=$((idle_clients + 256))
w5_files=$((w5_clients + 256))
if (($(ulimit -Hn) < w5_files)); then
  ulimit -Hn "$w5_files" 2>/dev/null || true
fi
if (($(ulimit -n) < w5_files)); then
  ulimit -n "$w5_files" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi
(($(ulimit -n) >= need_files)) || die "open-files limit $(ulimit -n) is below $need_files (raise the hard limit)"
w5_note=""
if (($(ulimit -n) < w5_files)); then
  w5_note=" W5 asked for $w5_clients connections; the open-files limit ($(ulimit -n), hard limit not raisable here) leaves room for $(((($(ulimit -n) - 256) / 1000) * 1000))."
  w5_clients=$(((($(ulimit -n) - 256) / 1000) * 1000))
fi
# One loopback source address has room for about 28000 connections to one port (the ephemeral
# range): the load generator spreads W5 over 127.0.0.2 and up.
w5_sources=$(((w5_clients + 19999) / 20000))
storm_clients=${W6_CLIENTS:-$(((($(ulimit -n) - 256) / 1000) * 1000))}
storm_sources=$(((storm_clients + 19999) / 20000))
# The storm's panels come from several load generators at once: one does the clients' side of
# some 2000 handshakes a second, and the figure is to be the server's.
storm_generators=${W6_GENERATORS:-4}

echo "Building (release preset)..." >&2
cmake --preset release >/dev/null
cmake --build --preset release --target nimbra-painel loadgen >/dev/null
loadgen="$root/build/release/bench/loadgen"

echo "Installing the Node packages..." >&2
(cd bench/node && npm ci --no-audit --no-fund --silent >/dev/null)

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d)
server_pid=""
stop_server() {
  [[ -n "$server_pid" ]] || return 0
  kill -TERM "$server_pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cp build/release/nimbra-painel "$work/"
printf '[NIMBRA]\nPorta=0\n' >"$work/PAINEL.INI"
# The same server with /metrics open to loopback, for W1 scraped once a second.
mkdir "$work/metrics"
cp build/release/nimbra-painel "$work/metrics/"
printf '[NIMBRA]\nPorta=0\nMetricas=127.0.0.1\n' >"$work/metrics/PAINEL.INI"
# The same server over wss, and ws on https, with one certificate for 127.0.0.1 (the load
# generator verifies it). Ours reads certificate and key from one file.
mkdir "$work/tls"
cp build/release/nimbra-painel "$work/tls/"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=painel -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/tls/painel.key" -out "$work/tls/painel.crt" 2>/dev/null
cat "$work/tls/painel.crt" "$work/tls/painel.key" >"$work/tls/painel.pem"
printf '[NIMBRA]\nPorta=0\nCertificado=painel.pem\n' >"$work/tls/PAINEL.INI"
tls_client=(--tls-ca "$work/tls/painel.crt")
# OpenSSL's own defaults on both sides (X25519 first): a machine's openssl.cnf may put a slower
# group first, and Node reads it too.
: >"$work/openssl.cnf"
export OPENSSL_CONF="$work/openssl.cnf"

# The command prefix that pins to a core; empty when pinning is off (W5). Not a function: a
# function run in the background is a subshell, and $! would name it instead of the server.
pinned=1
on_core() {
  if ((pinned)); then pin=(taskset -c "$1"); else pin=(); fi
}

# Starts one server on its core; sets server_pid and server_port.
start_server() {
  local which=$1 out="$work/$1.out" line
  : >"$out"
  case $which in
    nimbra)
      # Every relayed message is also a log line on stdout: it goes to a file the test ignores.
      on_core "$server_cpu"
      "${pin[@]}" "$work/nimbra-painel" >"$out" 2>"$work/$which.err" &
      ;;
    nimbra-metrics)
      on_core "$server_cpu"
      "${pin[@]}" "$work/metrics/nimbra-painel" >"$out" 2>"$work/$which.err" &
      ;;
    nimbra-tls)
      on_core "$server_cpu"
      "${pin[@]}" "$work/tls/nimbra-painel" >"$out" 2>"$work/$which.err" &
      ;;
    node)
      on_core "$server_cpu"
      "${pin[@]}" node bench/node/broadcast-server.js 0 >"$out" 2>"$work/$which.err" &
      ;;
    node-tls)
      on_core "$server_cpu"
      "${pin[@]}" node bench/node/broadcast-server.js 0 "$work/tls/painel.crt" "$work/tls/painel.key" \
        >"$out" 2>"$work/$which.err" &
      ;;
  esac
  server_pid=$!
  server_port=""
  for _ in $(seq 100); do
    line=$(head -n 1 "$out")
    case $which in
      nimbra*) [[ $line =~ ^#Servidor\ iniciado\ na\ porta:\ ([0-9]+) ]] && server_port=${BASH_REMATCH[1]} ;;
      node*) [[ $line =~ ^([0-9]+)$ ]] && server_port=${BASH_REMATCH[1]} ;;
    esac
    [[ -n "$server_port" ]] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/$which.err" >&2
  die "$which did not start"
}

source bench/lib.sh

# Runs the load generator against one fresh server and keeps the figures of its RESULT line. The
# wss servers (nimbra-tls, node-tls) keep theirs under the plain ones' names, their workloads
# named apart (W1t, ...).
measure() {
  local workload=$1 which=$2 subject=${2%-tls}
  shift 2
  start_server "$which"
  local log="$work/$workload-$which.log" status=0 scraper=""
  on_core "$loadgen_cpu"
  if [[ $which == nimbra-metrics ]]; then
    # A monitoring system's pace: one scrape a second, on the load generator's core.
    "${pin[@]}" bash -c "while curl -sf -o /dev/null http://127.0.0.1:$server_port/metrics; do sleep 1; done" &
    scraper=$!
  fi
  "${pin[@]}" "$loadgen" --port "$server_port" --server-pid "$server_pid" "$@" >"$log" 2>&1 ||
    status=$?
  [[ -z "$scraper" ]] || { kill "$scraper" 2>/dev/null; wait "$scraper" 2>/dev/null || true; }
  stop_server
  keep_figures "$workload" "$subject" "$status" "$log"
}

run() {
  local workload=$1
  shift
  for which in nimbra node; do
    echo "$workload: $which..." >&2
    measure "$workload" "$which" "$@"
  done
}

# W6t against one fresh server: every generator's panels at once; the storm lasts until the last
# generator's last upgrade, and the server's CPU time is the largest any generator saw.
measure_storm() {
  local which=$1 subject=${1%-tls} g status pids=() per=$((storm_clients / storm_generators))
  start_server "$which"
  for ((g = 1; g <= storm_generators; g++)); do
    "$loadgen" --port "$server_port" --server-pid "$server_pid" "${tls_client[@]}" --storm --clients "$per" \
      --sources "$storm_sources" --timeout 600 >"$work/W6t-$which-$g.log" 2>&1 &
    pids+=($!)
  done
  for ((g = 1; g <= storm_generators; g++)); do
    status=0
    wait "${pids[g - 1]}" || status=$?
    keep_figures "W6t#$g" "$subject" "$status" "$work/W6t-$which-$g.log"
  done
  stop_server
  local key
  for key in upgraded_s server_cpu_s retries; do
    result[W6t,$subject,$key]=$(for ((g = 1; g <= storm_generators; g++)); do
      echo "${result[W6t#$g,$subject,$key]:-}"
    done | awk -v k="$key" 'NF { n++; s += $1; if ($1 > m) m = $1 } END { if (n) print (k == "retries" ? s : m) }')
    for ((g = 1; g <= storm_generators; g++)); do
      [[ -z "${result[W6t#$g,$subject,failed]:-}" ]] || result[W6t,$subject,failed]=1
    done
  done
}

# The same over wss: ours with its certificate against ws on https with the same one.
run_tls() {
  local workload=$1
  shift
  for which in nimbra-tls node-tls; do
    echo "$workload: $which..." >&2
    measure "$workload" "$which" "${tls_client[@]}" "$@"
  done
}

# The throughput workloads in rounds, the servers taking turns, so that the machine's swings
# (other work, a neighbour on the host) fall on all of them alike.
for ((r = 1; r <= rounds; r++)); do
  run "W1#$r" --clients 100 --senders 1 --messages 20000 --window 100 --timeout 300
  echo "W1#$r: nimbra-painel with /metrics scraped once a second..." >&2
  measure "W1#$r" nimbra-metrics --clients 100 --senders 1 --messages 20000 --window 100 --timeout 300
  run "W2#$r" --clients 1000 --senders 10 --messages "$w2_messages" --window 100 --timeout 300
  run_tls "W1t#$r" --clients 100 --senders 1 --messages 20000 --window 100 --timeout 300
done
for which in nimbra nimbra-metrics node; do keep_median W1 "$which" "$rounds"; done
for which in nimbra node; do
  keep_median W2 "$which" "$rounds"
  keep_median W1t "$which" "$rounds"
done
run W3 --clients 1000 --senders 1 --messages 500 --rate 50 --timeout 120
run W4 --idle --clients "$idle_clients" --timeout 120
run_tls W3t --clients 1000 --senders 1 --messages 500 --rate 50 --timeout 120
run_tls W4t --idle --clients "$idle_clients" --timeout 120
# A reconnect storm over wss: the server has just restarted, and as many panels as the
# open-files limit leaves room for reconnect at once. Every core is the server's, as in W5.
pinned=0
for which in nimbra-tls node-tls; do
  echo "W6t: $which..." >&2
  measure_storm "$which"
done
pinned=1
# Many idle panels, then one call at a time to all of them: the memory they cost, and how long a
# call takes to reach the last one, with every core at the server's disposal.
pinned=0
run W5 --clients "$w5_clients" --senders 1 --messages "$w5_messages" --window 1 --sources "$w5_sources" \
  --connect-parallel 64 --settle 2 --timeout 900
pinned=1

# One row: workload, metric, our figure, theirs, ratio (ours / theirs).
row() {
  local workload=$1 label=$2 key=$3 scale=$4 digits=$5
  local ours=${result[$workload,nimbra,$key]:-} theirs=${result[$workload,node,$key]:-}
  awk -v w="$workload" -v l="$label" -v a="$ours" -v b="$theirs" -v s="$scale" -v d="$digits" \
    -v fa="${result[$workload,nimbra,failed]:-}" -v fb="${result[$workload,node,failed]:-}" 'BEGIN {
      fmt = "%." d "f"
      x = (a == "" || a < 0) ? "n/a" : sprintf(fmt, a * s)
      y = (b == "" || b < 0) ? "n/a" : sprintf(fmt, b * s)
      if (fa != "") x = x " (failed)"
      if (fb != "") y = y " (failed)"
      r = (a == "" || b == "" || a < 0 || b <= 0) ? "n/a" : sprintf("%.2f", a / b)
      printf "| %s | %s | %s | %s | %s |\n", w, l, x, y, r
    }'
}

echo
echo "nimbra-painel against ws $(node -p 'require("./bench/node/node_modules/ws/package.json").version') on Node $(node --version)," \
  "server on core $server_cpu, load generator on core $loadgen_cpu; ratio = nimbra-painel / node ws." \
  "Load average before the runs: $load_before (other work on the machine skews every figure)."
echo
echo "| workload | metric | nimbra-painel | node ws | ratio |"
echo "|---|---|---:|---:|---:|"
for w in W1 W2; do
  row $w "deliveries per second" deliveries_per_s 1 0
  row $w "latency p50 (ms)" p50_us 0.001 2
  row $w "latency p99 (ms)" p99_us 0.001 2
  row $w "latency max (ms)" max_us 0.001 2
  row $w "messages lost" lost 1 0
  row $w "server peak RSS (MiB)" server_peak_rss_kib 0.0009765625 1
  row $w "server CPU (s)" server_cpu_s 1 2
  row $w "load generator CPU (s)" loadgen_cpu_s 1 2
done
# W1 again, our server scraped once a second, against the same node ws figures.
result[W1s,nimbra,deliveries_per_s]=${result[W1,nimbra-metrics,deliveries_per_s]:-}
result[W1s,nimbra,failed]=${result[W1,nimbra-metrics,failed]:-}
result[W1s,node,deliveries_per_s]=${result[W1,node,deliveries_per_s]:-}
row W1s "deliveries per second, /metrics scraped every second" deliveries_per_s 1 0
for w in W1 W2; do
  echo "| $w | deliveries per second, lowest-highest of $rounds rounds | ${result[$w,nimbra,spread]:-n/a} |" \
    "${result[$w,node,spread]:-n/a} | |"
done
echo "| W1s | deliveries per second, lowest-highest of $rounds rounds | ${result[W1,nimbra-metrics,spread]:-n/a} | | |"
row W3 "latency p50 (ms)" p50_us 0.001 2
row W3 "latency p99 (ms)" p99_us 0.001 2
row W3 "latency max (ms)" max_us 0.001 2
row W3 "messages lost" lost 1 0
row W3 "server peak RSS (MiB)" server_peak_rss_kib 0.0009765625 1
row W3 "server CPU (s)" server_cpu_s 1 2
row W4 "RSS per connection (bytes)" rss_per_connection_bytes 1 0
row W4 "RSS per connection, one-off costs included (bytes)" rss_average_bytes 1 0
row W4 "server RSS, $idle_clients idle (MiB)" server_rss_kib 0.0009765625 1
row W5 "RSS per connection, one-off costs included (bytes)" rss_average_bytes 1 0
row W5 "server RSS, $w5_clients idle (MiB)" server_rss_connected_kib 0.0009765625 1
row W5 "until every client has it, p50 (ms)" all_p50_us 0.001 1
row W5 "until every client has it, p99 (ms)" all_p99_us 0.001 1
row W5 "messages lost" lost 1 0
row W5 "server CPU (s)" server_cpu_s 1 2
row W1t "deliveries per second" deliveries_per_s 1 0
row W1t "latency p50 (ms)" p50_us 0.001 2
row W1t "latency p99 (ms)" p99_us 0.001 2
row W1t "messages lost" lost 1 0
row W1t "server peak RSS (MiB)" server_peak_rss_kib 0.0009765625 1
row W1t "server CPU (s)" server_cpu_s 1 2
echo "| W1t | deliveries per second, lowest-highest of $rounds rounds | ${result[W1t,nimbra,spread]:-n/a} |" \
  "${result[W1t,node,spread]:-n/a} | |"
row W3t "latency p50 (ms)" p50_us 0.001 2
row W3t "latency p99 (ms)" p99_us 0.001 2
row W3t "messages lost" lost 1 0
row W3t "server CPU (s)" server_cpu_s 1 2
row W4t "RSS per connection (bytes)" rss_per_connection_bytes 1 0
row W4t "RSS per connection, one-off costs included (bytes)" rss_average_bytes 1 0
row W4t "server RSS, $idle_clients idle (MiB)" server_rss_kib 0.0009765625 1
row W6t "until every panel is upgraded (s)" upgraded_s 1 2
row W6t "server CPU (s)" server_cpu_s 1 2
row W6t "panels that began again (dropped by the server)" retries 1 0
echo
echo "W1: 100 clients, 1 sender, 20000 messages, window 100; W1s: the same with Metricas on and" \
  "/metrics read once a second. W1, W1s and W2 ran $rounds rounds, the servers in turn: each figure" \
  "is from the server's median round (by deliveries per second), messages lost the most of any round. W2: 1000 clients, 10 senders x $w2_messages" \
  "messages, window 100 in all. W3: 1000 clients, 1 sender at 50 messages/s for 10 s." \
  "W4: $idle_clients idle connections; RSS per connection is what the last nine tenths added each, the" \
  "one-off costs (code first run, per-thread buffers) are paid by the first tenth." \
  "W5: $w5_clients idle connections from $w5_sources source address(es), then $w5_messages messages one at a" \
  "time to all of them, nothing pinned; RSS per connection over all of them, before the first message.$w5_note" \
  "W1t, W3t, W4t: W1, W3 and W4 over wss, ours with its certificate against ws on Node's https" \
  "with the same one (RSA 2048, verified by the load generator); W1t ran in the same rounds." \
  "W6t: $storm_clients panels reconnect over wss at once to a server just started (as many as the" \
  "open-files limit leaves room for), from $storm_generators load generators, nothing pinned: the time until" \
  "every one is upgraded; a panel the server drops before its upgrade begins again, as panels do." \
  "A message is in flight until every client has received it."

((failures == 0)) || exit 1
