# The body of the run and demo commands, sourced by scripts/run-<service>,
# scripts/demo and scripts/demo-<service>, which give only what differs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${OSTREL_BUILD_DIR:-$root/build}

# Installs what is missing and builds the given targets, quietly.
ostrel_build() {
  "$root/scripts/bootstrap"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "${OSTREL_JOBS:-$(nproc)}" --target "$@" >/dev/null
}

# ostrel_run <service> [arguments...]: builds the service and becomes it.
ostrel_run() {
  local service=$1
  shift
  ostrel_build "$service"
  exec "$build/$service/$service" "$@"
}

# ostrel_demo <service> <folder name> <ready line> <address prefix> [tool arguments...]
# Builds the service and its demo-model tool, writes the demo folder (named
# for the service's lookup rules) with the tool, starts the service on it on a
# free port, waits for the line matching <ready line>, reads the address
# after <address prefix> (both grep/sed patterns), sends the folder's clip.f32
# with curl and prints the reply, also left in $reply for the caller. The
# service stops when the calling script exits.
ostrel_demo() {
  local service=$1 name=$2 ready=$3 prefix=$4
  shift 4
  ostrel_build "$service" "${service}_demo_model"

  work=$(mktemp -d)
  pid=
  trap ostrel_demo_cleanup EXIT

  local model="$work/$name"
  "$build/$service/${service}_demo_model" "$model" "$@"
  "$build/$service/$service" --model "$model" --port 0 >"$work/stdout" &
  pid=$!

  # The ready line comes once the model is loaded.
  for _ in $(seq 1 600); do
    if grep -q "$ready" "$work/stdout"; then break; fi
    if ! kill -0 "$pid" 2>/dev/null; then cat "$work/stdout"; echo "$service did not start" >&2; exit 1; fi
    sleep 0.1
  done
  cat "$work/stdout"
  local address
  address=$(sed -n "s/^$prefix//p" "$work/stdout")
  if [ -z "$address" ]; then echo "$service did not report its address" >&2; exit 1; fi

  echo "+ curl --data-binary @clip.f32 http://$address/transcribe"
  reply=$(curl -s --data-binary @"$model/clip.f32" "http://$address/transcribe")
  echo "$reply"
}

ostrel_demo_cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
