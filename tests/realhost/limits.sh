# Time limits for the real-host scripts (sourced, not run).

# limit_whole_run MARKER SECONDS LABEL SCRIPT ARGS...: unless the environment variable
# MARKER is set, runs SCRIPT ARGS again with MARKER set, under a time limit of SECONDS, and
# exits with its status. timeout makes a process group of its own and signals all of it
# when the limit is reached or when this script is interrupted.
limit_whole_run() {
  local marker=$1 limit=$2 label=$3 job rc; shift 3
  [ -n "${!marker:-}" ] && return 0
  env "$marker=1" timeout -k 20 "$limit" "$@" &
  job=$!
  trap 'kill -TERM -- "-$job" 2>/dev/null' INT TERM
  wait "$job"; rc=$?
  [ $rc -ne 0 ] && kill -0 "$job" 2>/dev/null && { wait "$job"; rc=$?; }
  [ $rc -eq 124 ] && echo "$label: FAILED: time limit of $limit s reached"
  exit $rc
}
