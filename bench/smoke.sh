#!/usr/bin/env bash
# Keeps the load generator honest against the real server: a small windowed run, a fixed-rate run
# and an idle run must all end with every message delivered intact.
# Usage: smoke.sh <nimbra-painel> <loadgen>
set -euo pipefail
server=$1
loadgen=$2

work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cp "$server" "$work/nimbra-painel"
printf '[NIMBRA]\nPorta=0\n' >"$work/PAINEL.INI"
"$work/nimbra-painel" >"$work/out" 2>&1 &
pid=$!
port=""
for _ in $(seq 300); do
  [[ $(head -n 1 "$work/out") =~ ^#Servidor\ iniciado\ na\ porta:\ ([0-9]+) ]] && port=${BASH_REMATCH[1]} && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n "$port" ]] || { cat "$work/out" >&2; echo "server did not start" >&2; exit 1; }

"$loadgen" --port "$port" --server-pid "$pid" --clients 20 --senders 3 --messages 300 --window 7 --size 300
"$loadgen" --port "$port" --server-pid "$pid" --clients 5 --senders 2 --messages 20 --rate 200
"$loadgen" --port "$port" --server-pid "$pid" --clients 50 --idle --settle 0.1
# A server without station keys or rooms takes both and relays as before.
"$loadgen" --port "$port" --clients 10 --senders 2 --messages 50 --window 4 --key 0f3a9c7d1e2b4a6f8c0d9e1f2a3b4c5d --room triagem
