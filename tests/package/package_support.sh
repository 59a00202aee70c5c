# Shared by the package tests (sourced): outcomes, dpkg runs that wait for the
# package database, and the local release host behind the CONNECT proxy.

skip() {
  echo "skipped: $*"
  exit 77
}

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# The one file a glob names, or a failure.
single() {
  [ $# -eq 1 ] && [ -f "$1" ] || fail "expected exactly one package, found: $*"
  echo "$1"
}

# dpkg with the given arguments, waiting while another dpkg or apt holds the
# package database.
dpkg_waiting() {
  local attempt errors
  for attempt in $(seq 150); do
    if errors=$(dpkg "$@" 2>&1 >/dev/null); then return 0; fi
    grep -q 'lock' <<<"$errors" || { echo "$errors" >&2; return 1; }
    sleep 2
  done
  echo "$errors" >&2
  return 1
}

# Starts the release host serving RELEASE_DIR and the CONNECT proxy in front
# of it, with their files in WORK. Sets proxy_url and ca_file; stop_release_host
# ends both. Neither keeps descriptor 9, the caller's lock, should it outlive
# the caller.
#   start_release_host HOST_PROGRAM PROXY_PROGRAM RELEASE_DIR WORK
release_host_pids=()
start_release_host() {
  local work=$4
  mkdir -p "$work/certs"
  "$1" --root "$3" --cert-dir "$work/certs" > "$work/host.port" 2> "$work/host.log" 9>&- &
  release_host_pids+=($!)
  local host_port proxy_port
  host_port=$(first_line "$work/host.port")
  "$2" --upstream "$host_port" > "$work/proxy.port" 2> "$work/proxy.log" 9>&- &
  release_host_pids+=($!)
  proxy_port=$(first_line "$work/proxy.port")
  proxy_url="http://127.0.0.1:$proxy_port"
  ca_file="$work/certs/ca.pem"
}

stop_release_host() {
  local pid
  for pid in "${release_host_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${release_host_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  release_host_pids=()
}

# The first line of FILE once a starting program has written it (10 s at most).
first_line() {
  local attempt
  for attempt in $(seq 200); do
    [ -s "$1" ] && { head -n1 "$1"; return 0; }
    sleep 0.05
  done
  fail "no port in $1: $(cat "${1%.port}.log" 2>/dev/null)"
}
