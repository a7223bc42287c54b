#!/usr/bin/env bash
# Measures what the Redis backplane costs: the same workloads against one nimbra-painel, and with
# the clients split over two nimbra-painel behind one redis-server (senders on both halves), and
# prints one Markdown table.
#
# Every run gets fresh processes. The servers and Redis share one core, the load generator has the
# other (taskset), so both set-ups get the same CPU budget; everything is on loopback.
#
#   bench/backplane.sh                 build, run S1..S3
#   bench/backplane.sh OTHER_EXE       the same, and two servers of OTHER_EXE (another build) in the
#                                      same rounds: its column, and this build's ratio to it
#   ROUNDS=5 bench/backplane.sh ...    rounds (default 1), the set-ups taking turns in each; the
#                                      table gives each set-up's median round
#   SERVER_CPU=2 LOADGEN_CPU=3 ...     other cores (defaults 0 and 1)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

server_cpu=${SERVER_CPU:-0}
loadgen_cpu=${LOADGEN_CPU:-1}
rounds=${ROUNDS:-1}

die() { echo "backplane: $*" >&2; exit 2; }
(($# <= 1)) || die "usage: bench/backplane.sh [OTHER_EXE]"
other=""
if (($# == 1)); then
  [[ -x "$1" ]] || die "$1 is no executable"
  other=$(realpath "$1")
fi

command -v redis-server >/dev/null || die "redis-server is missing (Debian: redis-server)"
command -v taskset >/dev/null || die "taskset is missing (Debian: util-linux)"
(($(nproc) >= 2)) || die "two cores are needed: one for the servers, one for the load generator"
ulimit -n 4096 2>/dev/null || true

echo "Building (release preset)..." >&2
cmake --preset release >/dev/null
cmake --build --preset release --target nimbra-painel loadgen >/dev/null
loadgen="$root/build/release/bench/loadgen"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d)
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}
cleanup() {
  stop_all
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_redis() {
  redis_port=$(free_port)
  taskset -c "$server_cpu" redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no \
    --dir "$work" --logfile "" >"$work/redis.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    [[ "$(printf 'PING\r\n' | timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$redis_port; cat >&3; head -c 5 <&3" 2>/dev/null)" == "+PONG" ]] && return 0
    sleep 0.1
  done
  die "redis-server did not start"
}

# Starts one server of executable $3 with `$2` as extra settings, in folder $1; sets server_port,
# and adds its pid to server_pids.
server_pids=()
start_server() {
  local dir="$work/$1" line
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$3" "$dir/nimbra-painel"
  printf '[NIMBRA]\nPorta=0\n%s' "$2" >"$dir/PAINEL.INI"
  # Every relayed message is also a log line on stdout: it goes to a file.
  taskset -c "$server_cpu" "$dir/nimbra-painel" >"$dir/out" 2>"$dir/err" &
  pids+=($!)
  server_pids+=($!)
  server_port=""
  for _ in $(seq 100); do
    line=$(head -n 1 "$dir/out")
    [[ $line =~ ^#Servidor\ iniciado\ na\ porta:\ ([0-9]+) ]] && server_port=${BASH_REMATCH[1]}
    if [[ -n "$server_port" && ( -z "$2" || -n "$(grep -m1 '^#Redis conectado' "$dir/out")" ) ]]; then
      return 0
    fi
    sleep 0.1
  done
  cat "$dir/err" >&2
  die "nimbra-painel did not start (or did not reach Redis)"
}

source bench/lib.sh

# measure WORKLOAD SETUP LOADGEN_ARGS...: SETUP is one (this build alone), two (two of this build
# behind Redis) or other (two of OTHER_EXE behind Redis).
measure() {
  local workload=$1 setup=$2 log="$work/$1-$2.log" status=0
  shift 2
  local ports exe=$root/build/release/nimbra-painel
  [[ $setup == other ]] && exe=$other
  if [[ $setup == one ]]; then
    start_server one "" "$exe"
    ports=(--port "$server_port")
  else
    start_redis
    start_server a "Redis=redis://127.0.0.1:$redis_port"$'\n' "$exe"
    local first=$server_port
    start_server b "Redis=redis://127.0.0.1:$redis_port"$'\n' "$exe"
    ports=(--port "$first" --second-port "$server_port")
  fi
  taskset -c "$loadgen_cpu" "$loadgen" "${ports[@]}" "$@" >"$log" 2>&1 || status=$?
  # Each server's peak resident memory (MiB), read before it stops.
  local pid peaks=()
  for pid in "${server_pids[@]}"; do
    peaks+=("$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status" 2>/dev/null || echo '?')")
  done
  server_pids=()
  stop_all
  keep_figures "$workload" "$setup" "$status" "$log"
  result[$workload,$setup,peak_rss]=$(IFS=/; echo "${peaks[*]}")
}

setups=(one two)
[[ -n "$other" ]] && setups+=(other)

# run WORKLOAD ROUND LOADGEN_ARGS...: every set-up once, in turn.
run() {
  local workload=$1 round=$2 setup
  shift 2
  for setup in "${setups[@]}"; do
    echo "$workload, round $round: $setup..." >&2
    measure "$workload#$round" "$setup" "$@"
  done
}

for ((r = 1; r <= rounds; r++)); do
  run S1 "$r" --clients 100 --senders 2 --messages 20000 --window 100 --timeout 300
  run S2 "$r" --clients 1000 --senders 10 --messages 200 --window 100 --timeout 300
  run S3 "$r" --clients 1000 --senders 2 --messages 250 --rate 50 --timeout 120
done
for w in S1 S2 S3; do
  for setup in "${setups[@]}"; do
    keep_median "$w" "$setup" "$rounds"
    result[$w,$setup,peak_rss]=${result[$w#1,$setup,peak_rss]:-}
    for ((r = 2; r <= rounds; r++)); do
      # The largest of the rounds: a peak.
      result[$w,$setup,peak_rss]=$(printf '%s\n%s\n' "${result[$w,$setup,peak_rss]}" "${result[$w#$r,$setup,peak_rss]}" |
        awk -F/ '{ for (i = 1; i <= NF; i++) if ($i + 0 > m[i] + 0) m[i] = $i; n = NF > n ? NF : n }
                 END { for (i = 1; i <= n; i++) printf "%s%s", (i > 1 ? "/" : ""), m[i] }')
    done
  done
done

# row WORKLOAD LABEL KEY SCALE DIGITS: one line of the table.
row() {
  local workload=$1 label=$2 key=$3 scale=$4 digits=$5
  local a=${result[$workload,one,$key]:-} b=${result[$workload,two,$key]:-} c=${result[$workload,other,$key]:-}
  awk -v w="$workload" -v l="$label" -v a="$a" -v b="$b" -v c="$c" -v s="$scale" -v d="$digits" -v o="$other" \
    -v fa="${result[$workload,one,failed]:-}" -v fb="${result[$workload,two,failed]:-}" \
    -v fc="${result[$workload,other,failed]:-}" '
    function shown(v, failed) {
      v = (v == "" || v < 0) ? "n/a" : sprintf("%." d "f", v * s)
      return failed != "" ? v " (failed)" : v
    }
    function ratio(x, y) { return (x == "" || y == "" || y <= 0 || x < 0) ? "n/a" : sprintf("%.2f", x / y) }
    BEGIN {
      printf "| %s | %s | %s | %s | %s |", w, l, shown(a, fa), shown(b, fb), ratio(b, a)
      if (o != "") printf " %s | %s |", shown(c, fc), ratio(b, c)
      printf "\n"
    }'
}

echo
echo "One nimbra-painel against two behind redis-server $(redis-server --version | grep -o 'v=[^ ]*' | cut -c3-)," \
  "servers and Redis on core $server_cpu, load generator on core $loadgen_cpu; ratio = two / one." \
  "Load average before the runs: $load_before; $rounds round(s), the median of each set-up."
[[ -z "$other" ]] || echo "Other build: $other; its ratio = this build's two servers / the other build's."
echo
if [[ -n "$other" ]]; then
  echo "| workload | metric | one server | two servers + Redis | ratio | two servers, other build | ratio |"
  echo "|---|---|---:|---:|---:|---:|---:|"
else
  echo "| workload | metric | one server | two servers + Redis | ratio |"
  echo "|---|---|---:|---:|---:|"
fi
for w in S1 S2 S3; do
  [[ $w == S3 ]] || row $w "deliveries per second" deliveries_per_s 1 0
  row $w "latency p50 (ms)" p50_us 0.001 2
  row $w "latency p99 (ms)" p99_us 0.001 2
  row $w "messages lost" lost 1 0
  echo "| $w | peak RSS per server (MiB) | ${result[$w,one,peak_rss]:-n/a} | ${result[$w,two,peak_rss]:-n/a} | |$(
    [[ -z "$other" ]] || echo " ${result[$w,other,peak_rss]:-n/a} | |")"
done
echo
echo "S1: 100 clients, 2 senders x 20000 messages, window 100. S2: 1000 clients, 10 senders x 200" \
  "messages, window 100 in all. S3: 1000 clients, 2 senders at 50 messages/s in all for 5 s." \
  "With two servers, half of the clients (and of the senders) are on each."

((failures == 0)) || exit 1
