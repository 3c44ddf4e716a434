# Sourced by the scripts that build hosts on an installed vemtcpip: the
# README's blocks and loopback scales played by an installed vemtcp.
# Needs $work (a scratch folder) and $vemtcp (the vemtcp to run).

fail() { echo "${0##*/}: FAILED: $*" >&2; exit 1; }

scale_pid=
stop_scale() {
  if [ -n "$scale_pid" ]; then kill "$scale_pid" 2>/dev/null || true; wait "$scale_pid" 2>/dev/null || true; fi
  scale_pid=
}
trap stop_scale EXIT

# extract_readme README DIR: the README's fenced c, cpp, sh and bash blocks
# as DIR/host.c, DIR/scale_server.cpp, DIR/build.sh and DIR/try.sh.
extract_readme() {
  local readme=$1 dir=$2
  mkdir -p "$dir"
  block() { awk -v lang="$1" '$0 == "```" lang {on = 1; next} on && $0 == "```" {exit} on {print}' "$readme"; }
  block c >"$dir/host.c"
  block cpp >"$dir/scale_server.cpp"
  block sh >"$dir/build.sh"
  block bash >"$dir/try.sh"
  for f in host.c scale_server.cpp build.sh try.sh; do [ -s "$dir/$f" ] || fail "the README has no block for $f"; done
}

# start_scale ARGS...: `vemtcp scale ARGS` in the background; sets $port to
# the port it listens on (ask for port 0).
start_scale() {
  "$vemtcp" --json scale "$@" >"$work/scale.log" 2>&1 &
  scale_pid=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/.*"event":"listening".*"port":\([0-9]*\).*/\1/p' "$work/scale.log" | head -1)
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  cat "$work/scale.log" >&2
  fail "the scale did not start"
}

# run_host NAME COMMAND...: COMMAND 127.0.0.1 PORT against a fresh scale
# that answers a weight; the host must exit 0 and print the answer.
answer='ST,+001.250kg'
run_host() {
  local name=$1; shift
  start_scale 127.0.0.1:0 --answer "$answer\\r\\n"
  timeout 30 "$@" 127.0.0.1 "$port" >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; fail "$name did not get its answer"; }
  grep -q "$answer" "$work/$name.log" || { cat "$work/$name.log" >&2; fail "$name printed no answer"; }
  stop_scale
  echo "${0##*/}: $name got its answer"
}

# run_server NAME COMMAND...: COMMAND 127.0.0.1 PORT listens; a scale
# connects, sends a weight and must get "OK" back.
run_server() {
  local name=$1 server_pid; shift
  start_scale 127.0.0.1:0
  stop_scale  # its port, free again, is the server's
  timeout 60 "$@" 127.0.0.1 "$port" >"$work/$name.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do grep -q OnListen "$work/$name.log" && break; sleep 0.1; done
  # A connecting scale reconnects until it is stopped: stopped once the server is done.
  timeout 30 "$vemtcp" scale "127.0.0.1:$port" --connect --silent --json --send "$answer\\r\\n" \
    >"$work/$name-scale.log" 2>&1 &
  local scale_pid=$!
  wait "$server_pid" || { kill "$scale_pid" 2>/dev/null; cat "$work/$name.log" "$work/$name-scale.log" >&2; fail "$name"; }
  kill "$scale_pid" 2>/dev/null; wait "$scale_pid" 2>/dev/null || true
  grep -q '"text":"OK\\r\\n"' "$work/$name-scale.log" || { cat "$work/$name-scale.log" >&2; fail "$name's scale got no OK"; }
  echo "${0##*/}: $name answered its scale"
}
