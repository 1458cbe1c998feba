# Shell helpers of the benchmark scripts (sourced, not run). The caller sets `sim` (the simulator's
# executable) and `work` (its scratch folder) before start_sim.

# The last address of COUNT consecutive ones from FIRST.
last_address() {
  local IFS=.
  read -r a b c d <<<"$1"
  local n=$(( (a << 24 | b << 16 | c << 8 | d) + $2 - 1 ))
  echo "$(( n >> 24 & 255 )).$(( n >> 16 & 255 )).$(( n >> 8 & 255 )).$(( n & 255 ))"
}

# Field of /usr/bin/time -v output.
time_field() { sed -n "s/^[[:space:]]*$1: //p" "$2"; }

# Starts the simulated fleet (arguments as for tarnix-minersim), sets sim_pid and waits until it
# listens.
start_sim() {
  # A fresh file: the ready line of the previous fleet must not count for this one.
  rm -f "$work/sim.out"
  "$sim" "$@" >"$work/sim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1200); do
    grep -qs "minersim ready" "$work/sim.out" && return 0
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.out"; exit 1; }
    sleep 0.1
  done
  echo "the simulated fleet did not start"
  exit 1
}
