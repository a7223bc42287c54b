#!/usr/bin/env bash
# Measures two builds of nimbra-painel against each other: W1, W2 and W4 (bench/README.md) in
# alternating rounds, the builds taking turns so that the machine's swings fall on both alike.
# Prints one Markdown table: each build's median round and the ratio (B / A).
#
#   bench/ab.sh OLD_EXE [NEW_EXE]      NEW_EXE defaults to this clone's release build (built first)
#   ROUNDS=7 bench/ab.sh ...           rounds of each workload (default 5)
#   SERVER_CPUS=0-3 bench/ab.sh ...    the CPUs the servers may use (default 0), as taskset takes them;
#                                      each build starts the workers its own rules give for them
#   LOADGEN_CPU=4 bench/ab.sh ...      the load generator's CPU (default 1)
#   A_ENV="PAINEL_WORKERS=2" B_ENV=... environment given to build A's server, build B's
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
die() { echo "ab: $*" >&2; exit 2; }
(($# >= 1 && $# <= 2)) || die "usage: bench/ab.sh OLD_EXE [NEW_EXE]"
rounds=${ROUNDS:-5}
server_cpus=${SERVER_CPUS:-0}
loadgen_cpu=${LOADGEN_CPU:-1}
read -r -a a_env <<<"${A_ENV:-}"
read -r -a b_env <<<"${B_ENV:-}"
idle_clients=10000
command -v taskset >/dev/null || die "taskset is missing (Debian: util-linux)"
ulimit -n "$((idle_clients + 256))" 2>/dev/null || die "open-files limit $(ulimit -n) is below $((idle_clients + 256))"

cmake --preset release >/dev/null
cmake --build --preset release --target nimbra-painel loadgen >/dev/null
loadgen="$root/build/release/bench/loadgen"
work=$(mktemp -d)
for side in a b; do mkdir "$work/$side"; printf '[NIMBRA]\nPorta=0\n' >"$work/$side/PAINEL.INI"; done
cp "$(realpath "$1")" "$work/a/nimbra-painel"
cp "$(realpath "${2:-build/release/nimbra-painel}")" "$work/b/nimbra-painel"

server_pid=""
stop_server() {
  [[ -n "$server_pid" ]] || return 0
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
trap 'stop_server; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

source bench/lib.sh

measure() {
  local workload=$1 side=$2 line port="" log="$work/$1-$2.log" status=0
  shift 2
  local -n side_env=${side}_env
  env "${side_env[@]}" taskset -c "$server_cpus" "$work/$side/nimbra-painel" >"$work/$side/out" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    line=$(head -n 1 "$work/$side/out")
    [[ $line =~ ^#Servidor\ iniciado\ na\ porta:\ ([0-9]+) ]] && port=${BASH_REMATCH[1]} && break
    sleep 0.1
  done
  [[ -n "$port" ]] || { cat "$work/$side/out" >&2; die "build $side did not start"; }
  taskset -c "$loadgen_cpu" "$loadgen" --port "$port" --server-pid "$server_pid" "$@" >"$log" 2>&1 || status=$?
  stop_server
  keep_figures "$workload" "$side" "$status" "$log"
}

for ((r = 1; r <= rounds; r++)); do
  for side in a b; do
    echo "round $r, build $side..." >&2
    measure "W1#$r" "$side" --clients 100 --senders 1 --messages 20000 --window 100 --timeout 300
    measure "W2#$r" "$side" --clients 1000 --senders 10 --messages 200 --window 100 --timeout 300
    measure "W4#$r" "$side" --idle --clients "$idle_clients" --timeout 120
  done
done
for side in a b; do
  for w in W1 W2; do keep_median "$w" "$side" "$rounds"; done
  # W4 is memory, not a rate: the median of its rounds by bytes per connection.
  result[W4,$side,rss_per_connection_bytes]=$(for ((r = 1; r <= rounds; r++)); do
    echo "${result[W4#$r,$side,rss_per_connection_bytes]:-}"
  done | sort -g | awk 'NF { v[++n] = $1 } END { if (n) print v[int((n + 1) / 2)] }')
done

row() {
  awk -v l="$1" -v a="${result[$2,a,$3]:-}" -v b="${result[$2,b,$3]:-}" -v s="${result[$2,a,spread]:-}" \
    -v t="${result[$2,b,spread]:-}" 'BEGIN {
      r = (a == "" || b == "" || a <= 0) ? "n/a" : sprintf("%.2f", b / a)
      printf "| %s | %s %s | %s %s | %s |\n", l, a, (s == "" ? "" : "(" s ")"), b, (t == "" ? "" : "(" t ")"), r
    }'
}
echo
echo "A: $1; B: ${2:-the release build of this clone}. Servers on CPUs $server_cpus, load generator on CPU" \
  "$loadgen_cpu, $(nproc) CPUs in all; $rounds rounds, the builds in turn; median round (lowest-highest)."
[[ -z "${A_ENV:-}${B_ENV:-}" ]] || echo "Environment of A: ${A_ENV:-none}; of B: ${B_ENV:-none}."
echo
echo "| workload | A | B | B / A |"
echo "|---|---:|---:|---:|"
row "W1 deliveries per second" W1 deliveries_per_s
row "W2 deliveries per second" W2 deliveries_per_s
row "W4 RSS per idle connection (bytes)" W4 rss_per_connection_bytes
for w in W1 W2; do
  for side in a b; do
    ((${result[$w,$side,lost]:-0} == 0)) || echo "$w, build $side: ${result[$w,$side,lost]} messages lost"
  done
done
((failures == 0)) || exit 1
