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
