# Shared by the benchmark scripts (sourced): the figures of each load generator run.

declare -A result  # [workload,subject,key] = value; subject: the server or setup measured
failures=0

# keep_figures WORKLOAD SUBJECT STATUS LOG: keeps the figures of the RESULT line in LOG, the load
# generator's output; a run that failed is counted, marked, and its output shown.
keep_figures() {
  local workload=$1 subject=$2 status=$3 log=$4 pair
  if ((status != 0)); then
    failures=$((failures + 1))
    result[$workload,$subject,failed]=1
    echo "$workload, $subject: failed (exit $status):" >&2
    sed 's/^/  /' "$log" >&2
  fi
  for pair in $(grep '^RESULT ' "$log" | cut -d' ' -f2-); do
    result[$workload,$subject,${pair%%=*}]=${pair#*=}
  done
}

# keep_median WORKLOAD SUBJECT ROUNDS: the figures of rounds WORKLOAD#1..ROUNDS become those of
# WORKLOAD: the round with the median deliveries per second, with the most messages lost of any
# round, and marked failed when any round failed. One run of a throughput workload here can be
# twice as fast as the next with the same build; the median of alternating rounds is not.
keep_median() {
  local workload=$1 subject=$2 rounds=$3 r key lost=0 median
  median=$(for ((r = 1; r <= rounds; r++)); do
    echo "${result[$workload#$r,$subject,deliveries_per_s]:--1} $r"
  done | sort -g | awk -v n="$rounds" 'NR == int((n + 1) / 2) { print $2 }')
  for key in "${!result[@]}"; do
    [[ $key == "$workload#$median,$subject,"* ]] && result[$workload,$subject,${key##*,}]=${result[$key]}
  done
  for ((r = 1; r <= rounds; r++)); do
    [[ -z "${result[$workload#$r,$subject,failed]:-}" ]] || result[$workload,$subject,failed]=1
    ((${result[$workload#$r,$subject,lost]:-0} <= lost)) || lost=${result[$workload#$r,$subject,lost]}
  done
  result[$workload,$subject,lost]=$lost
  result[$workload,$subject,spread]=$(for ((r = 1; r <= rounds; r++)); do
    echo "${result[$workload#$r,$subject,deliveries_per_s]:-}"
  done | sort -g | awk 'NF { v[++n] = $1 } END { if (n) printf "%.0f-%.0f", v[1], v[n] }')
}
