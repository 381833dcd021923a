#!/usr/bin/env bash
# The measuring part of bench/run. Runs inside a private network namespace
# (bench/run starts it with `unshare -n`), so that the servers' ports clash
# with nothing else on the machine: it brings up the loopback interface, lays
# out the fixture, starts our server, the floor and the peers, checks one reply
# of every scenario (and the floor's replies against ours byte for byte),
# measures memory per idle connection, runs the scenarios in interleaved
# rounds, counts system calls per request, times a small file while many
# slow readers download a large one, then serves files from a slow
# disk (a FUSE file system; ours also with its task list hidden), measures
# the servers with one and with several workers on processors of their own,
# on a busy desktop and on a machine whose server processors other programs
# keep busy, times the demo's first load in headless Chromium, and on exit
# stops every server and CPU loop it started and unmounts the disk.
#
# Input (environment, set by bench/run): BENCH_REPO, BENCH_OUT, BENCH_SERVER,
# BENCH_HOLD, BENCH_FLOOR, BENCH_EXCHANGE, BENCH_CONNECTION_CLIENT, BENCH_BURST,
# BENCH_SLOW_READERS, BENCH_SERVERS, BENCH_ROUNDS, BENCH_DURATION, BENCH_WARMUP,
# BENCH_IDLE_CONNECTIONS, BENCH_SYSCALL_REQUESTS, BENCH_SLOW_DISK_ROUNDS,
# BENCH_DESKTOP_ROUNDS, BENCH_DESKTOP_DURATION, BENCH_BUSY_MACHINE_CPUS and
# BENCH_BUSY_MACHINE_CLIENT_CPUS (empty: the default layout), BENCH_DEMO_ROUNDS
# and BENCH_DEMO_CPUS (empty: the default).
# Output in BENCH_OUT: raw.tsv (one line per measurement), memory.tsv,
# syscalls.tsv, checks.tsv, slow_readers.tsv, slow_readers_layout.tsv,
# slow_disk.tsv, slow_fast.tsv, slow_burst.tsv, slow_disk_layout.tsv,
# multi_core.tsv, multi_core_layout.tsv, desktop.tsv, desktop_layout.tsv,
# busy_machine.tsv, busy_machine_layout.tsv, demo_load.tsv, demo_load_files.tsv,
# demo_load_layout.tsv, layout.tsv, logs/.
set -euo pipefail

repo=$BENCH_REPO
out=$BENCH_OUT
fixture=$out/fixture
logs=$out/logs
source "$repo/bench/lib/peers.sh"

SERVER_CPU=0
CLIENT_CPU=1
# How servers are started: pinned to CPU 0 with one worker, except in the
# multi-core scenario and on the busy desktop.
SERVER_PIN=(taskset -c "$SERVER_CPU")
SERVER_WORKERS=1
# How the clients run: one thread on CPU 1, except in the multi-core scenario.
CLIENT_PIN=(taskset -c "$CLIENT_CPU")
CLIENT_THREADS=1
# The processors whose counts in /proc/stat go with each measurement (lists
# as taskset reads them): the servers' and the client's.
SERVER_CPUS=$SERVER_CPU
CLIENT_CPUS=$CLIENT_CPU
# A reply this late or later counts as late: a last segment that waited for
# the client's delayed acknowledgement (about 40 ms) shows here.
LATE_MS=30
HOST=127.0.0.1
LAST_MODIFIED="Mon, 01 Jan 2024 00:00:00 GMT"

declare -A PORT=([ours]=5500 [nginx]=5501 [h2o]=5502 [lighttpd]=5503 [floor]=5504)
# Ours with the kernel's list of its own threads hidden from it, as some
# sandboxes hide it: measured on the slow disk beside ours. It has ours' one
# port, so only one of the two runs at a time.
HIDDEN=ours-hidden
PORT[$HIDDEN]=${PORT[ours]}
# The floor (bench/floor) is no peer: it is the bound that ours is measured
# against. It sends every reply with one write from memory, which bounds ours
# only where a reply is small; for the large files ours uses sendfile.
FLOOR_SCENARIOS="page asset_1k range_1k not_modified not_found new_connection conn_close pipelined"
declare -A LEADER=()   # server name -> pid of its first process (a process group leader)
read -r -a servers <<<"$BENCH_SERVERS"

log() { printf '[bench %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
is_peer() { [[ $1 != ours && $1 != floor ]]; }

# --- the network namespace ------------------------------------------------

ip link set lo up
# Many short connections: a wide range of client ports, above the servers' ports,
# and reuse of ports in TIME-WAIT (both settings belong to this namespace only).
sysctl -q -w net.ipv4.ip_local_port_range="10000 65535"
sysctl -q -w net.ipv4.tcp_tw_reuse=1
sysctl -q -w net.core.somaxconn=4096
# 10,000 idle connections need descriptors on both sides: as many as the
# hard limit allows, which this process may not be able to raise.
ulimit -Hn 65536 2>/dev/null || true
ulimit -Sn "$(ulimit -Hn)"
FD_LIMIT=$(ulimit -Hn)
if [[ $FD_LIMIT != unlimited && $BENCH_IDLE_CONNECTIONS -gt $((FD_LIMIT - 1000)) ]]; then
  BENCH_IDLE_CONNECTIONS=$((FD_LIMIT - 1000))
  log "descriptor limit $FD_LIMIT: measuring memory with $BENCH_IDLE_CONNECTIONS connections"
fi
[[ $FD_LIMIT == unlimited ]] && FD_LIMIT=65536

# --- stopping what we started --------------------------------------------

stop_servers() {
  local name pid
  for name in "${!LEADER[@]}"; do
    pid=${LEADER[$name]}
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
  for name in "${!LEADER[@]}"; do
    pid=${LEADER[$name]}
    for _ in $(seq 50); do kill -0 -- "-$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
  LEADER=()
}
# The slow disk's file system process and mount point, and the CPU loops of
# the busy desktop, while they exist.
SLOW_FS_PID=""
SLOW_MOUNT=""
CPU_LOOPS=()

stop_cpu_loops() {
  local pid
  for pid in "${CPU_LOOPS[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  CPU_LOOPS=()
}

# Ends the file system process, which unmounts on its way out; a mount that
# is still there (a server still holding a file open on it) is detached.
unmount_slow_disk() {
  if [[ -n $SLOW_FS_PID ]]; then
    kill -TERM -- "-$SLOW_FS_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$SLOW_FS_PID" 2>/dev/null || break; sleep 0.1; done
  fi
  if [[ -n $SLOW_MOUNT ]] && mountpoint -q "$SLOW_MOUNT"; then
    umount "$SLOW_MOUNT" 2>/dev/null || umount -l "$SLOW_MOUNT" 2>/dev/null || true
  fi
  if [[ -n $SLOW_FS_PID ]]; then
    kill -KILL -- "-$SLOW_FS_PID" 2>/dev/null || true
    wait "$SLOW_FS_PID" 2>/dev/null || true
  fi
  SLOW_FS_PID="" SLOW_MOUNT=""
}

cleanup() {
  stop_cpu_loops
  stop_servers
  unmount_slow_disk
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the fixture -----------------------------------------------------------

# make_file PATH BYTES: deterministic text of the given size.
make_file() {
  head -c "$2" <(yes 'velmarin(function bench(fixture) { return fixture.lines.map((l) => l * 2); });') >"$1"
}

lay_out_fixture() {
  rm -rf "$fixture"
  mkdir -p "$fixture/assets" "$fixture/docroot"
  make_file "$fixture/assets/p1k.js" 1024
  make_file "$fixture/assets/p4k.js" 4096
  make_file "$fixture/assets/p16k.js" 16384
  make_file "$fixture/assets/framework.js" 500000
  make_file "$fixture/assets/big.bin" 10485760
  touch -d "2024-01-01 00:00:00 UTC" "$fixture"/assets/*
  chmod -R a+rX "$fixture"
}

# --- starting servers --------------------------------------------------------

# The pids of a server: its first process and all of its descendants.
tree_pids() {
  local pid=$1 child
  echo "$pid"
  for child in $(pgrep -P "$pid" 2>/dev/null); do tree_pids "$child"; done
}

# CPU ticks (user + system, all threads, those ended included) used so far
# by a server's processes.
cpu_ticks() {
  local pids
  mapfile -t pids < <(tree_pids "$1")
  task_ticks "${pids[@]}"
}

# Resident memory of a server, in KiB, over all its processes.
rss_kib() {
  local total=0 pid kb
  for pid in $(tree_pids "$1"); do
    kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || continue
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

# expand_cpus LIST: the processors of a list as taskset reads it ("0-3,6"),
# one a line.
expand_cpus() {
  tr ',' '\n' <<<"$1" | awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }'
}

# processor_ticks CPUS...: for each list of processors, the clock ticks they
# have been busy so far (/proc/stat: user, nice, system, irq and softirq,
# whoever's work it was) and, of those, the ticks in softirq. Prints
# "BUSY SOFTIRQ" per list, all on one line.
processor_ticks() {
  local lists=() list
  for list in "$@"; do lists+=("$(expand_cpus "$list" | paste -sd, -)"); done
  awk -v lists="${lists[*]}" '
    $1 ~ /^cpu[0-9]+$/ { cpu = substr($1, 4); busy[cpu] = $2 + $3 + $4 + $7 + $8; soft[cpu] = $8 }
    END {
      n = split(lists, L, " ")
      for (i = 1; i <= n; i++) {
        b = s = 0; m = split(L[i], C, ",")
        for (j = 1; j <= m; j++) { b += busy[C[j]]; s += soft[C[j]] }
        printf "%s%d %d", (i > 1 ? " " : ""), b, s
      }
      print ""
    }' /proc/stat
}

# The kernel's softirq threads of a list of processors (ksoftirqd/N): softirq
# work that waits for a thread of its own runs there, on the same processor.
softirq_threads() {
  local cpu
  for cpu in $(expand_cpus "$1"); do pgrep -x "ksoftirqd/$cpu" || true; done
}

# task_ticks PID...: CPU ticks (user + system) of these tasks, each alone.
task_ticks() {
  local total=0 pid stat fields
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    read -r -a fields <<<"${stat##*) }"
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}

wait_listening() {
  local name=$1 port=$2
  for _ in $(seq 100); do
    if curl -s -o /dev/null --max-time 1 "http://$HOST:$port/"; then return 0; fi
    kill -0 "${LEADER[$name]}" 2>/dev/null || break
    sleep 0.1
  done
  log "$name did not start listening on port $port; its log, and what listens:"
  cat "$logs/$name.out" >&2 || true
  ss -ltnp >&2 || true
  return 1
}

# The package defaults of the peers' connection tables, and the size used
# for everything else (the idle connections plus room).
declare -A DEFAULT_CONNECTIONS=([nginx]=512 [h2o]=1024 [lighttpd]=1024)
sized_connections() { echo $((BENCH_IDLE_CONNECTIONS + 1024)); }

# conf_file NAME: a peer's configuration for SERVER_WORKERS workers; the
# one-worker file keeps the plain name. CONF_TAG, where set, names a site other
# than the fixture (demo: the demo's files).
conf_file() {
  local base=$out/$1${CONF_TAG:+-$CONF_TAG}
  if [[ $SERVER_WORKERS == 1 ]]; then echo "$base.conf"; else echo "$base-$SERVER_WORKERS-workers.conf"; fi
}

# start_server NAME [MAX_CONNECTIONS]
start_server() {
  local name=$1 port=${PORT[$1]} connections=${2:-$(sized_connections)} conf
  conf=$(conf_file "$name")
  case $name in
    ours)
      (cd "$fixture" && BROWSER=true exec setsid "${SERVER_PIN[@]}" "$BENCH_SERVER") \
        >>"$logs/ours.out" 2>&1 </dev/null &
      ;;
    "$HIDDEN")
      # An empty tmpfs over /proc/PID/task, mounted in a mount namespace of
      # the server's own before it starts (the shell's pid becomes the
      # server's at exec): /proc/self/task reads as empty for the server
      # alone, the run still sees its threads, and the mount ends with it.
      (cd "$fixture" && BROWSER=true exec setsid "${SERVER_PIN[@]}" unshare -m --propagation private \
        sh -c 'mount -t tmpfs -o ro none "/proc/$$/task" && exec "$@"' hide-task-list "$BENCH_SERVER") \
        >>"$logs/$HIDDEN.out" 2>&1 </dev/null &
      ;;
    nginx)
      write_nginx_conf "$conf" "$out" "$fixture" "$port" "$fixture/docroot/page.html" "$FD_LIMIT" \
        "$connections" "$SERVER_WORKERS"
      setsid "${SERVER_PIN[@]}" nginx -c "$conf" >"$logs/nginx.out" 2>&1 </dev/null &
      ;;
    h2o)
      write_h2o_conf "$conf" "$out" "$fixture" "$port" "$connections" "$SERVER_WORKERS"
      setsid "${SERVER_PIN[@]}" h2o -c "$conf" >"$logs/h2o.out" 2>&1 </dev/null &
      ;;
    floor)
      setsid "${SERVER_PIN[@]}" "$BENCH_FLOOR" "$port" "$fixture/docroot/page.html" \
        "$fixture/assets" >"$logs/floor.out" 2>&1 </dev/null &
      ;;
    lighttpd)
      write_lighttpd_conf "$conf" "$out" "$fixture" "$port" "$FD_LIMIT" "$connections" "$SERVER_WORKERS"
      setsid "${SERVER_PIN[@]}" lighttpd -D -f "$conf" \
        >"$logs/lighttpd.out" 2>&1 </dev/null &
      ;;
  esac
  LEADER[$name]=$!
  wait_listening "$name" "$port"
}

stop_server() {
  local pid=${LEADER[$1]}
  kill -TERM -- "-$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 -- "-$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null || true
  unset "LEADER[$1]"
}

# --- scenarios ----------------------------------------------------------------

# name | path | extra header | connections | pipeline depth | HTTP/1.0 | status | unit | body bytes | client
# The client is wrk (8 KiB reads) unless the last field names another:
# "large_reads" is bench/large_buffer_client.py, which reads 1 MiB at a time as
# browsers read large bodies. How often a client reads decides when its
# acknowledgements go out, and so how often a reply's last segment has to wait
# for one of them (the client's delayed acknowledgement, about 40 ms): both
# kinds of reader are measured. "connection_per_request" is
# connection-per-request (bench/tools), which opens a connection for each
# request, reads the whole reply and closes it, as a browser does with a
# connection it will not reuse, and counts a wrong status as an error.
SCENARIOS=(
  "page|/||64|1|0|200|req||"
  "asset_1k|/assets/p1k.js||64|1|0|200|req||"
  "asset_500k|/assets/framework.js||16|1|0|200|MB|500000|"
  "asset_500k_1m_reads|/assets/framework.js||16|1|0|200|MB|500000|large_reads"
  "file_10m|/assets/big.bin||4|1|0|200|MB|10485760|"
  "range_1k|/assets/big.bin|Range: bytes=5242880-5243903|64|1|0|206|req||"
  "not_modified|/assets/p1k.js|If-Modified-Since: $LAST_MODIFIED|64|1|0|304|req||"
  "not_found|/nothing/here||64|1|0|404|req||"
  "new_connection|/||32|1|1|200|req||connection_per_request"
  "conn_close|/assets/p1k.js||16|1|1|200|conn||connection_per_request"
  "pipelined|/||16|16|0|200|req||"
)
# The multi-core scenario: these three, with one and with MULTI_WORKERS workers
# per server (see "several workers" below).
MULTI_SCENARIOS=(
  "multi_page|/||96|1|0|200|req||"
  "multi_asset_1k|/assets/p1k.js||96|1|0|200|req||"
  "multi_new_connection|/||48|1|1|200|req||connection_per_request"
)
# Scenarios with clients of their own, run after the ones above.
OTHER_SCENARIOS="slow_readers slow_disk multi_core busy_desktop busy_machine demo_load"
RUN_SLOW_READERS=1 RUN_SLOW_DISK=1 RUN_MULTI_CORE=1 RUN_BUSY_DESKTOP=1 RUN_BUSY_MACHINE=1 RUN_DEMO_LOAD=1
if [[ -n ${BENCH_SCENARIOS:-} ]]; then
  known=" ${SCENARIOS[*]%%|*} $OTHER_SCENARIOS "
  for s in $BENCH_SCENARIOS; do
    if [[ $known != *" $s "* ]]; then
      log "unknown scenario '$s'; the scenarios are:${known% }"
      exit 2
    fi
  done
  selected=()
  for s in "${SCENARIOS[@]}"; do
    [[ " $BENCH_SCENARIOS " == *" ${s%%|*} "* ]] && selected+=("$s")
  done
  SCENARIOS=("${selected[@]}")
  [[ " $BENCH_SCENARIOS " == *" slow_readers "* ]] || RUN_SLOW_READERS=0
  [[ " $BENCH_SCENARIOS " == *" slow_disk "* ]] || RUN_SLOW_DISK=0
  [[ " $BENCH_SCENARIOS " == *" multi_core "* ]] || RUN_MULTI_CORE=0
  [[ " $BENCH_SCENARIOS " == *" busy_desktop "* ]] || RUN_BUSY_DESKTOP=0
  [[ " $BENCH_SCENARIOS " == *" busy_machine "* ]] || RUN_BUSY_MACHINE=0
  [[ " $BENCH_SCENARIOS " == *" demo_load "* ]] || RUN_DEMO_LOAD=0
fi

declare -A CHECK_OK=()

check_scenario() {
  local server=$1 scenario=$2 name path header conns depth http10 status unit bytes client got
  IFS='|' read -r name path header conns depth http10 status unit bytes client <<<"$scenario"
  local args=(-s -o /dev/null -w '%{http_code}' --max-time 10)
  [[ -n $header ]] && args+=(-H "$header")
  [[ $http10 == 1 ]] && args+=(--http1.0)
  got=$(curl "${args[@]}" "http://$HOST:${PORT[$server]}$path" || true)
  printf '%s\t%s\t%s\t%s\n' "$server" "$name" "$status" "$got" >>"$out/checks.tsv"
  if [[ $got == "$status" ]]; then
    CHECK_OK[$server/$name]=1
  else
    unset "CHECK_OK[$server/$name]"
    log "check failed: $server $name expected $status, got '$got'; not measured"
  fi
}

# scenario_request PORT SCENARIO: the bytes that the client sends for one batch
# of the scenario (those of bench/wrk/load.lua for wrk).
scenario_request() {
  local port=$1 name path header conns depth http10 status unit bytes client version=HTTP/1.1
  IFS='|' read -r name path header conns depth http10 status unit bytes client <<<"$2"
  [[ $http10 == 1 ]] && version=HTTP/1.0
  for _ in $(seq "$depth"); do
    printf '%s\r\n' "GET $path $version" "Host: $HOST:$port"
    [[ -n $header ]] && printf '%s\r\n' "$header"
    printf '\r\n'
  done
}

# check_floor_bytes SCENARIO: the floor's replies must be ours byte for byte,
# the value of the date field aside, or the floor bounds nothing there.
check_floor_bytes() {
  local scenario=$1 name depth server
  IFS='|' read -r name _ _ _ depth _ <<<"$scenario"
  for server in ours floor; do
    scenario_request "${PORT[$server]}" "$scenario" |
      "$BENCH_EXCHANGE" "$HOST" "${PORT[$server]}" "$depth" 2>>"$logs/exchange.err" |
      LC_ALL=C sed -E 's/^(date: ).{29}\r$/\1(date)\r/' >"$out/bytes-$server-$name.txt" || true
  done
  if [[ -s $out/bytes-ours-$name.txt ]] && cmp -s "$out/bytes-ours-$name.txt" "$out/bytes-floor-$name.txt"; then
    printf 'floor\t%s\tbytes of ours\tsame\n' "$name" >>"$out/checks.tsv"
    log "floor: replies in $name equal ours byte for byte (the date aside)"
    return 0
  fi
  printf 'floor\t%s\tbytes of ours\tdiffer\n' "$name" >>"$out/checks.tsv"
  unset "CHECK_OK[floor/$name]"
  log "!!! CHECK FAILED: the floor's replies in $name differ from ours; the floor is NOT measured in $name"
  log "!!! compare $out/bytes-ours-$name.txt and $out/bytes-floor-$name.txt; first differences:"
  diff <(cat -v "$out/bytes-ours-$name.txt") <(cat -v "$out/bytes-floor-$name.txt") | head -12 >&2 || true
}

# run_load SERVER SCENARIO SECONDS: one run of the scenario's client (wrk, the
# large-buffer client or connection-per-request); prints the RESULT line plus
# what the server's processes and processors did during it: the processes'
# CPU ticks (cpu_ticks); the ticks the server's processors were busy, whoever's
# work it was (busy_ticks), of them in softirq (softirq_ticks) and those of
# the processors' ksoftirqd threads (ksoftirqd_ticks); the client's
# processors' busy and softirq ticks. wrk also counts its replies LATE_MS or
# more after their request (late).
run_load() {
  local server=$1 scenario=$2 seconds=$3 name path header conns depth http10 status unit bytes client
  IFS='|' read -r name path header conns depth http10 status unit bytes client <<<"$scenario"
  local before after result softirq_pids stat_before stat_after softirq_before softirq_after
  mapfile -t softirq_pids < <(softirq_threads "$SERVER_CPUS")
  # Read in the opposite order after the run, so that the processes' count,
  # which takes longest to read, spans the processors' counts.
  before=$(cpu_ticks "${LEADER[$server]}")
  softirq_before=$(task_ticks "${softirq_pids[@]}")
  stat_before=$(processor_ticks "$SERVER_CPUS" "$CLIENT_CPUS")
  if [[ $client == large_reads ]]; then
    result=$(timeout $((seconds + 30)) "${CLIENT_PIN[@]}" python3 "$repo/bench/large_buffer_client.py" \
      -c "$conns" -d "$seconds" ${header:+-H "$header"} "http://$HOST:${PORT[$server]}$path" \
      2>>"$logs/large_buffer_client.err" | grep '^RESULT' || true)
  elif [[ $client == connection_per_request ]]; then
    result=$(scenario_request "${PORT[$server]}" "$scenario" |
      timeout $((seconds + 30)) "${CLIENT_PIN[@]}" "$BENCH_CONNECTION_CLIENT" "$HOST" "${PORT[$server]}" \
        "$conns" "$seconds" "$status" "$CLIENT_THREADS" 2>>"$logs/connection_per_request.err" |
      grep '^RESULT' || true)
  else
    result=$(BENCH_PATH=$path BENCH_HEADER=$header BENCH_PIPELINE=$depth BENCH_HTTP10=$http10 \
      BENCH_LATE_US=$((LATE_MS * 1000)) timeout $((seconds + 30)) "${CLIENT_PIN[@]}" \
      wrk -t"$CLIENT_THREADS" -c"$conns" -d"${seconds}s" -s "$repo/bench/wrk/late_replies.lua" \
      "http://$HOST:${PORT[$server]}" 2>>"$logs/wrk.err" | grep -E '^(RESULT|LATE) ' | paste -sd' ' || true)
  fi
  stat_after=$(processor_ticks "$SERVER_CPUS" "$CLIENT_CPUS")
  softirq_after=$(task_ticks "${softirq_pids[@]}")
  after=$(cpu_ticks "${LEADER[$server]}")
  [[ -n $result ]] || result="RESULT requests=0"
  awk -v r="$result cpu_ticks=$((after - before)) ksoftirqd_ticks=$((softirq_after - softirq_before))" \
    -v b="$stat_before" -v a="$stat_after" 'BEGIN {
      split(b, x, " "); split(a, y, " ")
      printf "%s busy_ticks=%d softirq_ticks=%d client_busy_ticks=%d client_softirq_ticks=%d\n",
        r, y[1] - x[1], y[2] - x[2], y[3] - x[3], y[4] - x[4] }'
}

# The value of key=value in a RESULT line.
field() { sed -n "s/.* $2=\([0-9]*\).*/\1/p" <<<" $1"; }
# The errors of a wrk result line, all kinds together.
wrk_errors() {
  local key value sum=0
  for key in connect_errors read_errors write_errors timeouts status_errors; do
    value=$(field "$1" $key)
    sum=$((sum + ${value:-0}))
  done
  echo "$sum"
}

# record ROUND SERVER SCENARIO RESULT: prints the line of raw.tsv for one measurement.
record() {
  local round=$1 server=$2 scenario=$3 result=$4 name unit bytes
  IFS='|' read -r name _ _ _ _ _ _ unit bytes _ <<<"$scenario"
  local requests duration
  requests=$(field "$result" requests)
  duration=$(field "$result" duration_us)
  [[ ${requests:-0} -gt 0 && ${duration:-0} -gt 0 ]] || {
    log "no result: $server $name round $round"
    return
  }
  # wrk's status errors are every status of 400 or more, the 404 scenario's
  # too; connection-per-request counts a status other than the scenario's as
  # wrong_status.
  local wrong errors
  wrong=$(field "$result" wrong_status)
  errors=$(($(field "$result" connect_errors) + $(field "$result" read_errors) +
    $(field "$result" write_errors) + $(field "$result" timeouts) + ${wrong:-0}))
  # Columns: round, scenario, server, unit; requests/s, or MB/s from the body
  # size for the large files; requests/s; p50, p99; the server processes' CPU
  # seconds and requests per second of them; errors; max; then the requests,
  # the replies LATE_MS or more late (wrk only), the seconds the server's
  # processors were busy, of them in softirq, those of their ksoftirqd
  # threads, the seconds the client's processors were busy and in softirq, and
  # the body bytes per reply (large files only). Ticks are 1/100 s.
  awk -v r="$round" -v s="$server" -v n="$name" -v u="$unit" -v b="${bytes:-0}" \
    -v req="$requests" -v us="$duration" -v p50="$(field "$result" p50_us)" \
    -v p99="$(field "$result" p99_us)" -v max="$(field "$result" max_us)" \
    -v ticks="$(field "$result" cpu_ticks)" -v err="$errors" -v late="$(field "$result" late)" \
    -v busy="$(field "$result" busy_ticks)" -v soft="$(field "$result" softirq_ticks)" \
    -v ksoft="$(field "$result" ksoftirqd_ticks)" -v cbusy="$(field "$result" client_busy_ticks)" \
    -v csoft="$(field "$result" client_softirq_ticks)" \
    'BEGIN {
       rps = req / (us / 1e6); value = (u == "MB") ? rps * b / 1e6 : rps;
       per_cpu = ticks > 0 ? req / (ticks / 100) : 0;
       # wrk reports a p99 of 0 for some pipelined runs: no figure then.
       p99 = (p99 + 0 < p50 + 0) ? "" : p99
       printf "%s\t%s\t%s\t%s\t%.1f\t%.1f\t%d\t%s\t%.2f\t%.0f\t%d\t%d",
              r, n, s, u, value, rps, p50, p99, ticks / 100, per_cpu, err, max
       printf "\t%d\t%s\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%s\n", req, late, busy / 100, soft / 100,
              ksoft / 100, cbusy / 100, csoft / 100, (u == "MB" ? b : "")
     }'
}

# --- memory per idle keep-alive connection -----------------------------------

# hold_idle SERVER: opens the idle connections and, while they are open,
# prints the server's resident memory in KiB (nothing if they could not be opened).
hold_idle() {
  local server=$1 count=$BENCH_IDLE_CONNECTIONS holder ready=""
  : >"$out/hold.out"
  taskset -c $CLIENT_CPU "$BENCH_HOLD" "$HOST" "${PORT[$server]}" "$count" / 120 \
    >"$out/hold.out" 2>>"$logs/hold.err" </dev/null &
  holder=$!
  for _ in $(seq 1200); do
    if grep -q '^ready' "$out/hold.out" 2>/dev/null; then ready=1; break; fi
    kill -0 $holder 2>/dev/null || break
    sleep 0.1
  done
  if [[ -n $ready ]]; then
    sleep 1
    rss_kib "${LEADER[$server]}"
  fi
  kill $holder 2>/dev/null || true
  wait $holder 2>/dev/null || true
}

# measure_memory SERVER: resident memory at rest (after one GET /) against
# the same with the idle connections open. A peer is measured at rest with
# its default connection table and then restarted with a table sized for the
# connections, so that a table allocated at start counts as their cost.
measure_memory() {
  local server=$1 count=$BENCH_IDLE_CONNECTIONS before after
  if is_peer "$server"; then start_server "$server" "${DEFAULT_CONNECTIONS[$server]}"; fi
  curl -s -o /dev/null --max-time 10 "http://$HOST:${PORT[$server]}/" || true
  sleep 0.5
  before=$(rss_kib "${LEADER[$server]}")
  if is_peer "$server"; then
    stop_server "$server"
    start_server "$server" "$(sized_connections)"
  fi
  after=$(hold_idle "$server")
  if [[ -n $after ]]; then
    awk -v s="$server" -v c="$count" -v b="$before" -v a="$after" \
      'BEGIN { printf "%s\t%d\t%d\t%d\t%.0f\n", s, c, b, a, (a - b) * 1024 / c }' >>"$out/memory.tsv"
  else
    log "memory: $server did not take $count connections"
    printf '%s\t%d\t%d\t\t\n' "$server" "$count" "$before" >>"$out/memory.tsv"
  fi
  if is_peer "$server"; then stop_server "$server"; fi
  sleep 1  # let the server see the connections go
}

# --- system calls per request ----------------------------------------------

count_syscalls() {
  local server=$1 scenario=$2 path=$3 n=$BENCH_SYSCALL_REQUESTS pids=() tracer file
  file=$out/strace-$server-$scenario.txt
  for pid in $(tree_pids "${LEADER[$server]}"); do pids+=(-p "$pid"); done
  strace -f -c -o "$file" "${pids[@]}" 2>>"$logs/strace.err" &
  tracer=$!
  sleep 1
  timeout 120 taskset -c $CLIENT_CPU h2load --h1 -n "$n" -c 16 -m 1 \
    "http://$HOST:${PORT[$server]}$path" >"$logs/h2load-$server-$scenario.out" 2>&1 || true
  sleep 0.5
  kill -INT $tracer 2>/dev/null || true
  wait $tracer 2>/dev/null || true
  # Summary rows: % time, seconds, usecs/call, calls, [errors,] name.
  awk -v s="$server" -v sc="$scenario" -v n="$n" '
    $1 ~ /^[0-9.]+$/ && $4 ~ /^[0-9]+$/ {
      if ($NF == "total") { total = $4; next }
      if ($4 / n >= 0.05) top = top sprintf("%s%s %.2f", top == "" ? "" : ", ", $NF, $4 / n)
    }
    END { printf "%s\t%s\t%d\t%d\t%.2f\t%s\n", s, sc, n, total, total / n, top }
  ' "$file" >>"$out/syscalls.tsv"
}

# --- samplers -------------------------------------------------------------------

# pause SECONDS: a sleep that starts no process (a read with a time-out on a
# pipe that never has data), for samplers that wake every few milliseconds.
# Each sampler opens its own pipe, once.
PAUSE_FD=""
pause() {
  if [[ -z $PAUSE_FD ]]; then
    mkfifo "$out/pause-$BASHPID.fifo"
    exec {PAUSE_FD}<>"$out/pause-$BASHPID.fifo"
    rm -f "$out/pause-$BASHPID.fifo"
  fi
  read -r -t "$1" -u "$PAUSE_FD" _ || true
}

# pin_self CPUS: moves the calling shell (a sampler's subshell) to these processors.
pin_self() { taskset -cp "$1" "$BASHPID" >/dev/null; }

# sample_rss SECONDS INTERVAL PID...: the resident memory of these processes
# in KiB (VmRSS), every INTERVAL seconds, one a line, for SECONDS at most (it
# is stopped sooner when the measurement ends). Bash alone: a sampler that
# started processes would add to the load it watches.
sample_rss() {
  local until=$((SECONDS + $1)) interval=$2 pid key value _ total
  shift 2
  while ((SECONDS < until)); do
    total=0
    for pid in "$@"; do
      while read -r key value _; do
        if [[ $key == VmRSS: ]]; then total=$((total + value)); break; fi
      done <"/proc/$pid/status" 2>/dev/null || true
    done
    echo "$total"
    pause "$interval"
  done
}

# --- slow readers ----------------------------------------------------------------

# SLOW_READERS connections download the 10 MiB file through a small receive
# buffer at a slow reader's pace, all starting at once, while one more
# connection fetches a 4 KiB file every few milliseconds (bench/tools/
# slow_readers.cpp, which sets the pace, the buffer and the interval): how long
# the small file waits behind the large ones, and the servers' memory with
# them. Every server but the floor, pinned as in the scenarios above.
SLOW_READERS=200
SLOW_READERS_SECONDS=10
SLOW_READERS_PATH=/assets/big.bin
SLOW_READERS_BYTES=10485760
QUICK_PATH=/assets/p4k.js
QUICK_BYTES=4096
RSS_SAMPLE_SECONDS=0.05
# After each measurement, for the server to see the readers go.
SLOW_READERS_SETTLE=2

# slow_readers_check SERVER: the quick file and the large one, whole, with status 200.
slow_readers_check() {
  local server=$1 quick big
  quick=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' --max-time 10 \
    "http://$HOST:${PORT[$server]}$QUICK_PATH" || true)
  big=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' --max-time 30 \
    "http://$HOST:${PORT[$server]}$SLOW_READERS_PATH" || true)
  printf '%s\tslow_readers\t200 %s, 200 %s\t%s, %s\n' "$server" "$QUICK_BYTES" "$SLOW_READERS_BYTES" \
    "$quick" "$big" >>"$out/checks.tsv"
  [[ $quick == "200 $QUICK_BYTES" && $big == "200 $SLOW_READERS_BYTES" ]] && return 0
  log "check failed: $server slow_readers (got '$quick', '$big'); not measured"
  return 1
}

# The client's figures that slow_readers.tsv keeps, in its order.
SLOW_READERS_FIELDS="readers readers_ok reader_errors reader_bytes quick quick_wrong quick_errors
  quick_skipped p50_us p99_us max_us first_quick first_p50_us first_p99_us first_max_us duration_us
  read_bytes read_period_ms receive_buffer receive_buffer_kernel quick_interval_ms"

# slow_readers_once ROUND SERVER: one measurement, a line of slow_readers.tsv:
# round, server, the client's figures (SLOW_READERS_FIELDS), the server's
# resident memory before the readers and the most sampled while they ran
# (KiB), and the number of samples.
slow_readers_once() {
  local round=$1 server=$2 pids rest sampler samples=$out/slow-readers-rss.txt result peak count key
  local line=()
  mapfile -t pids < <(tree_pids "${LEADER[$server]}")
  rest=$(rss_kib "${LEADER[$server]}")
  (pin_self "$CLIENT_CPUS"; sample_rss $((SLOW_READERS_SECONDS + 30)) "$RSS_SAMPLE_SECONDS" "${pids[@]}") \
    >"$samples" &
  sampler=$!
  result=$(timeout $((SLOW_READERS_SECONDS + 60)) "${CLIENT_PIN[@]}" "$BENCH_SLOW_READERS" "$HOST" \
    "${PORT[$server]}" "$SLOW_READERS_SECONDS" "$SLOW_READERS" "$SLOW_READERS_PATH" "$SLOW_READERS_BYTES" \
    "$QUICK_PATH" "$QUICK_BYTES" 2>>"$logs/slow_readers.err" | grep '^RESULT' || true)
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  peak=$(awk 'BEGIN { m = 0 } $1 > m { m = $1 } END { print m }' "$samples")
  count=$(wc -l <"$samples")
  if [[ -z $result ]]; then
    log "no result: slow_readers on $server, round $round; see logs/slow_readers.err"
  elif [[ $(rfield "$result" reader_errors) != 0 || $(rfield "$result" quick_wrong) != 0 ||
          $(rfield "$result" quick_errors) != 0 ]]; then
    log "slow_readers on $server, round $round: replies not right ($result)"
  fi
  line=("$round" "$server")
  for key in $SLOW_READERS_FIELDS; do line+=("$(rfield "$result" "$key")"); done
  line+=("$rest" "$peak" "$count")
  (IFS=$'\t'; echo "${line[*]}") >>"$out/slow_readers.tsv"
  sleep "$SLOW_READERS_SETTLE"
}

run_slow_readers() {
  local members=() server round order
  for server in "${servers[@]}"; do
    [[ $server == floor ]] && continue  # it sends bodies from memory in one write
    slow_readers_check "$server" && members+=("$server")
  done
  ((${#members[@]} > 0)) || return 0
  # For the report's caption: the client's settings come with its results.
  printf '%s\t%s\n' readers "$SLOW_READERS" seconds "$SLOW_READERS_SECONDS" path "$SLOW_READERS_PATH" \
    bytes "$SLOW_READERS_BYTES" quick_path "$QUICK_PATH" quick_bytes "$QUICK_BYTES" \
    rss_sample_seconds "$RSS_SAMPLE_SECONDS" >"$out/slow_readers_layout.tsv"
  for round in $(seq "$BENCH_ROUNDS"); do
    order=("${members[@]:$(((round - 1) % ${#members[@]}))}" "${members[@]:0:$(((round - 1) % ${#members[@]}))}")
    for server in "${order[@]}"; do
      log "round $round/$BENCH_ROUNDS: slow_readers on $server ($SLOW_READERS readers for $SLOW_READERS_SECONDS s)"
      slow_readers_once "$round" "$server"
    done
  done
}

# --- a slow disk ----------------------------------------------------------------

# The asset files below /assets/disk/ come from a FUSE file system
# (bench/tools/slow_fs.py) that mirrors OUT/slow-disk read-only and sleeps in
# the open of the files of chosen directories: d5/, d20/ and d50/ (5, 20 and
# 50 ms), held/ (3 s) and burst/ (2 s). fast/p1k.js opens at once. The mount
# point lies inside the fixture's asset directory, so every server serves it
# with the configuration it already has.
SLOW_DELAYS=(5 20 50)
SLOW_FILES=60             # a page's modules
SLOW_CONNECTIONS=6        # a browser's connections per host
SLOW_FILE_BYTES=16384
HELD_COUNT=40             # slow opens in flight while the fast file is fetched
HELD_MS=3000
FAST_SECONDS=2            # the fast client's run, well within the held opens
FAST_SETTLE=0.5           # for the server to read the held requests and start their opens
# Many slow opens wanted at once, each file on a connection of its own. Only
# ours runs it, with and without its task list: a server that opens files on
# its event loop takes BURST_FILES x BURST_MS per measurement.
BURST_FILES=200
BURST_CONNECTIONS=$BURST_FILES
BURST_MS=2000
BURST_DIR=burst
BURST_MEMBERS="fs ours $HIDDEN"
SLOW_CONTROL=velmarin-bench-slow-fs-$$
PY=/usr/bin/python3       # Debian's python3-fusepy is installed for it

# slow_disk_name ROUND MEMBER: the directory of one measurement's files below
# a delay's directory; each measurement opens names never opened before.
slow_disk_name() { echo "r$1-$2"; }

# lay_out_slow_disk MEMBER...: the mirrored directory, with fresh names for
# every round, delay and member (a server, or fs for the file system alone).
lay_out_slow_disk() {
  local source=$out/slow-disk templates=$out/slow-disk-templates members=("$@") d r m i
  rm -rf "$source" "$templates"
  mkdir -p "$source/fast" "$source/held" "$source/$BURST_DIR" "$templates/page" "$templates/held" \
    "$templates/burst"
  cp "$fixture/assets/p1k.js" "$source/fast/p1k.js"
  make_file "$templates/file.js" "$SLOW_FILE_BYTES"
  touch -d "2024-01-01 00:00:00 UTC" "$templates/file.js"
  # Every name is a hard link to the one file: the names are what counts, as
  # each opens through the file system afresh.
  for i in $(seq -w 0 $((SLOW_FILES - 1))); do ln "$templates/file.js" "$templates/page/$i.js"; done
  for i in $(seq -w 0 $((HELD_COUNT - 1))); do ln "$templates/file.js" "$templates/held/$i.js"; done
  for i in $(seq -w 0 $((BURST_FILES - 1))); do ln "$templates/file.js" "$templates/burst/$i.js"; done
  for r in $(seq "$BENCH_SLOW_DISK_ROUNDS"); do
    for d in "${SLOW_DELAYS[@]}"; do
      mkdir -p "$source/d$d"
      for m in "${members[@]}"; do
        cp -al "$templates/page" "$source/d$d/$(slow_disk_name "$r" "$m")"
      done
    done
    for m in "${members[@]}"; do
      [[ $m == fs ]] || cp -al "$templates/held" "$source/held/$(slow_disk_name "$r" "$m")"
      [[ " $BURST_MEMBERS " != *" $m "* ]] ||
        cp -al "$templates/burst" "$source/$BURST_DIR/$(slow_disk_name "$r" "$m")"
    done
  done
  chmod -R a+rX "$source"
}

mount_slow_disk() {
  local mount=$fixture/assets/disk rules=() d
  for d in "${SLOW_DELAYS[@]}"; do rules+=(--slow "d$d/*=$d"); done
  rules+=(--slow "held/*=$HELD_MS" --slow "$BURST_DIR/*=$BURST_MS")
  mkdir -p "$mount"
  SLOW_MOUNT=$mount
  setsid taskset -c $CLIENT_CPU "$PY" "$repo/bench/tools/slow_fs.py" "$out/slow-disk" "$mount" \
    "${rules[@]}" --control "$SLOW_CONTROL" >"$logs/slow_fs.out" 2>&1 </dev/null &
  SLOW_FS_PID=$!
  for _ in $(seq 100); do
    mountpoint -q "$mount" && [[ -e $mount/fast/p1k.js ]] && return 0
    kill -0 "$SLOW_FS_PID" 2>/dev/null || break
    sleep 0.1
  done
  log "slow disk: the file system did not mount; its log:"
  cat "$logs/slow_fs.out" >&2 || true
  return 1
}

# check_task_list_hidden: the task list of ours-hidden as it sees it (from its
# mount namespace, where /proc/self/task leads it) must be empty, while the
# run sees its threads there. Written to checks.tsv at every start.
check_task_list_hidden() {
  local pid=${LEADER[$HIDDEN]} inside outside
  inside=$(nsenter -t "$pid" -m ls -A "/proc/$pid/task" 2>&1 | wc -l)
  outside=$(ls -A "/proc/$pid/task" 2>/dev/null | wc -l)
  printf '%s\tslow_disk\ttask list entries: its view / the run'"'"'s\t%s / %s\n' "$HIDDEN" "$inside" "$outside" \
    >>"$out/checks.tsv"
  if ((inside != 0 || outside == 0)); then
    log "!!! CHECK FAILED: $HIDDEN sees $inside entries in /proc/$pid/task, the run $outside: its task list is NOT hidden"
  fi
}

# start_fresh MEMBER: ours and ours-hidden take turns at their port, and each
# is started afresh for each of its measurements, so that neither finds its
# blocking pool grown by the measurement before. Other members keep running.
start_fresh() {
  local member=$1 name
  [[ $member == ours || $member == "$HIDDEN" ]] || return 0
  for name in ours "$HIDDEN"; do
    if [[ -n ${LEADER[$name]:-} ]]; then stop_server "$name"; fi
  done
  start_server "$member" || return 1
  if [[ $member == "$HIDDEN" ]]; then check_task_list_hidden; fi
}

# The value of key=value in a RESULT line, any text.
rfield() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<" $1"; }

# slow_fetch ROUND KIND MEMBER: through a server or (MEMBER fs) through the
# file system alone, the page's files at one open delay (KIND: the delay in
# ms), or (KIND burst) BURST_FILES files at once.
slow_fetch() {
  local round=$1 kind=$2 member=$3 delay dir files conns table result="" i paths=()
  if [[ $kind == burst ]]; then
    delay=$BURST_MS dir=$BURST_DIR files=$BURST_FILES conns=$BURST_CONNECTIONS table=slow_burst.tsv
  else
    delay=$kind dir=d$kind files=$SLOW_FILES conns=$SLOW_CONNECTIONS table=slow_disk.tsv
  fi
  dir=$dir/$(slow_disk_name "$round" "$member")
  if [[ $member == fs ]]; then
    for i in $(seq -w 0 $((files - 1))); do paths+=("$SLOW_MOUNT/$dir/$i.js"); done
    result=$(timeout 300 taskset -c $CLIENT_CPU "$PY" "$repo/bench/slow_disk_client.py" \
      --control "$SLOW_CONTROL" open --threads "$conns" --size "$SLOW_FILE_BYTES" \
      "${paths[@]}" 2>>"$logs/slow_disk_client.err" | grep '^RESULT' || true)
  elif start_fresh "$member"; then
    for i in $(seq -w 0 $((files - 1))); do paths+=("/assets/disk/$dir/$i.js"); done
    result=$(timeout 300 taskset -c $CLIENT_CPU "$PY" "$repo/bench/slow_disk_client.py" \
      --control "$SLOW_CONTROL" fetch "$HOST" "${PORT[$member]}" --connections "$conns" \
      --size "$SLOW_FILE_BYTES" "${paths[@]}" 2>>"$logs/slow_disk_client.err" | grep '^RESULT' || true)
  fi
  if [[ -z $(rfield "$result" seconds_us) || $(rfield "$result" errors) != 0 ]]; then
    log "slow disk: $member, $files files at $delay ms, round $round: failed ($result); see logs/slow_disk_client.err"
  elif [[ $(rfield "$result" slept) != "$files" ]]; then
    # Every file has a fresh name: each must have cost one slow open.
    log "slow disk: $member at $delay ms, round $round: $(rfield "$result" slept) slow opens for $files files"
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$delay" "$member" "$(rfield "$result" seconds_us)" \
    "$(rfield "$result" ok)" "$(rfield "$result" errors)" "$(rfield "$result" peak)" \
    "$(rfield "$result" slept)" >>"$out/$table"
}

# slow_fast ROUND SERVER MODE: the fast file in sequence on an idle disk, or
# (MODE busy) while HELD_COUNT slow opens are in flight on other connections.
# Ours is started afresh for the idle run; the busy one follows on the same.
slow_fast() {
  local round=$1 server=$2 mode=$3 result="" i held=()
  if [[ $mode == busy ]]; then
    held=(--held-size "$SLOW_FILE_BYTES" --settle "$FAST_SETTLE" --held)
    for i in $(seq -w 0 $((HELD_COUNT - 1))); do
      held+=("/assets/disk/held/$(slow_disk_name "$round" "$server")/$i.js")
    done
  fi
  if [[ $mode == busy ]] || start_fresh "$server"; then
    result=$(timeout 300 taskset -c $CLIENT_CPU "$PY" "$repo/bench/slow_disk_client.py" \
      --control "$SLOW_CONTROL" fast "$HOST" "${PORT[$server]}" /assets/disk/fast/p1k.js --size 1024 \
      --seconds "$FAST_SECONDS" "${held[@]}" 2>>"$logs/slow_disk_client.err" | grep '^RESULT' || true)
  fi
  if [[ -z $(rfield "$result" p50_us) || $(rfield "$result" errors) != 0 ]]; then
    log "slow disk: fast file on $server ($mode), round $round: failed ($result); see logs/slow_disk_client.err"
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$server" "$mode" \
    "$(rfield "$result" fetches)" "$(rfield "$result" p50_us)" "$(rfield "$result" p99_us)" \
    "$(rfield "$result" max_us)" "$(rfield "$result" held)" "$(rfield "$result" held_ok)" \
    "$(rfield "$result" sleeping)" "$(rfield "$result" peak)" "$(rfield "$result" errors)" >>"$out/slow_fast.tsv"
}

run_slow_disk() {
  local candidates=() members=(fs) server round delay order burst got
  # Ours with its task list hidden is measured right after ours.
  for server in "${servers[@]}"; do
    candidates+=("$server")
    if [[ $server == ours ]]; then candidates+=("$HIDDEN"); fi
  done
  lay_out_slow_disk fs "${candidates[@]}"
  # For the report's captions.
  printf '%s\t%s\n' page_files "$SLOW_FILES" page_connections "$SLOW_CONNECTIONS" \
    page_delays "$(printf '%s, ' "${SLOW_DELAYS[@]}" | sed 's/, $//; s/\(.*\), /\1 or /')" \
    held_count "$HELD_COUNT" held_ms "$HELD_MS" fast_seconds "$FAST_SECONDS" \
    burst_files "$BURST_FILES" burst_connections "$BURST_CONNECTIONS" burst_ms "$BURST_MS" \
    >"$out/slow_disk_layout.tsv"
  if ! mount_slow_disk; then
    log "!!! the slow disk could not be mounted (is /dev/fuse there?): slow_disk NOT measured"
    unmount_slow_disk
    return 0
  fi
  for server in "${candidates[@]}"; do
    got=""
    if start_fresh "$server"; then
      got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' --max-time 10 \
        "http://$HOST:${PORT[$server]}/assets/disk/fast/p1k.js" || true)
    fi
    printf '%s\tslow_disk\t200 1024\t%s\n' "$server" "$got" >>"$out/checks.tsv"
    if [[ $got == "200 1024" ]]; then
      members+=("$server")
    else
      log "check failed: $server does not serve the slow disk (got '$got'); not measured there"
    fi
  done
  for round in $(seq "$BENCH_SLOW_DISK_ROUNDS"); do
    order=("${members[@]:$(((round - 1) % ${#members[@]}))}" "${members[@]:0:$(((round - 1) % ${#members[@]}))}")
    for delay in "${SLOW_DELAYS[@]}"; do
      log "round $round/$BENCH_SLOW_DISK_ROUNDS: slow_disk, $SLOW_FILES files with $delay ms opens: ${order[*]}"
      for server in "${order[@]}"; do slow_fetch "$round" "$delay" "$server"; done
    done
    log "round $round/$BENCH_SLOW_DISK_ROUNDS: slow_disk, the fast file with $HELD_COUNT slow opens in flight"
    for server in "${order[@]}"; do
      [[ $server == fs ]] && continue
      slow_fast "$round" "$server" idle
      slow_fast "$round" "$server" busy
    done
    burst=()
    for server in "${order[@]}"; do
      [[ " $BURST_MEMBERS " != *" $server "* ]] || burst+=("$server")
    done
    # The file system alone has nothing to compare with where ours is not measured.
    ((${#burst[@]} > 1)) || continue
    log "round $round/$BENCH_SLOW_DISK_ROUNDS: slow_disk, $BURST_FILES files at once with $BURST_MS ms opens: ${burst[*]}"
    for server in "${burst[@]}"; do slow_fetch "$round" burst "$server"; done
  done
  # The run goes on with ours as it was started, before the disk goes.
  if [[ -z ${LEADER[ours]:-} ]]; then start_fresh ours || true; fi
  unmount_slow_disk
}

# --- several workers ----------------------------------------------------------------

# Each server with one worker and with MULTI_WORKERS, on processors away from
# CPUs 0 and 1 of the other scenarios: with 9 processors or more, servers on
# CPUs 2-5 (4 workers) and the client with 3 threads on CPUs 6-8; smaller machines
# compare 2 workers with 1. The one-worker case runs on the first of the
# servers' processors, with the same client, so only the server's share differs.
NPROC=$(nproc)
if ((NPROC >= 9)); then
  MULTI_WORKERS=4 MULTI_CLIENT_THREADS=3 MULTI_FIRST_CPU=2
elif ((NPROC >= 6)); then
  MULTI_WORKERS=2 MULTI_CLIENT_THREADS=2 MULTI_FIRST_CPU=2
elif ((NPROC >= 4)); then
  MULTI_WORKERS=2 MULTI_CLIENT_THREADS=2 MULTI_FIRST_CPU=0
else
  MULTI_WORKERS=0   # too few processors: not run
fi
MULTI_CLIENT_FIRST_CPU=$((MULTI_FIRST_CPU + MULTI_WORKERS))
# The floor serves on one thread: it has no second worker to measure.
MULTI_SERVERS="ours nginx h2o lighttpd"

# cpu_list FIRST COUNT: COUNT processors from FIRST, as taskset reads them.
cpu_list() { if (($2 == 1)); then echo "$1"; else echo "$1-$(($1 + $2 - 1))"; fi; }

# cpu_busy FIRST COUNT: clock ticks busy, and in all, so far on COUNT
# processors from FIRST (/proc/stat: user, nice, system, idle, iowait, irq,
# softirq, steal).
cpu_busy() {
  awk -v first="$1" -v last=$(($1 + $2 - 1)) '
    $1 ~ /^cpu[0-9]+$/ && substr($1, 4) + 0 >= first && substr($1, 4) + 0 <= last {
      busy += $2 + $3 + $4 + $7 + $8; all += $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9
    }
    END { print busy + 0, all + 0 }' /proc/stat
}

# event_loops SERVER WANTED: the threads of all the server's processes that
# wait in epoll_wait, which is where an idle worker waits: a thread named
# velmarin-worker of ours (its blocking pool's threads carry that name too,
# but wait on a futex), a worker process of nginx or lighttpd, a thread of
# h2o; their masters and helpers wait elsewhere. Counted again until it
# reaches WANTED, for up to 3 s, as workers may still be starting.
event_loops() {
  local server=$1 wanted=$2 count pid task
  for _ in $(seq 30); do
    count=0
    for pid in $(tree_pids "${LEADER[$server]}"); do
      for task in /proc/"$pid"/task/*; do
        [[ $(cat "$task/wchan" 2>/dev/null) == do_epoll_wait ]] || continue
        [[ $server != ours || $(cat "$task/comm" 2>/dev/null) == velmarin-worker ]] || continue
        count=$((count + 1))
      done
    done
    ((count == wanted)) && break
    sleep 0.1
  done
  echo "$count"
}

# start_multi_core WORKERS: every server of the scenario, afresh, pinned to
# WORKERS processors with as many workers; checks their event loops and one
# reply of each scenario.
start_multi_core() {
  local workers=$1 server loops scenario
  SERVER_WORKERS=$workers
  SERVER_CPUS=$(cpu_list "$MULTI_FIRST_CPU" "$workers")
  SERVER_PIN=(taskset -c "$SERVER_CPUS")
  for server in "${multi_servers[@]}"; do
    for scenario in "${MULTI_SCENARIOS[@]}"; do unset "CHECK_OK[$server/${scenario%%|*}]"; done
    start_server "$server" || continue
    loops=$(event_loops "$server" "$workers")
    LOOPS[$server]=$loops
    printf '%s\tmulti_core\t%s event loops\t%s\n' "$server" "$workers" "$loops" >>"$out/checks.tsv"
    if [[ $loops != "$workers" ]]; then
      log "!!! CHECK FAILED: $server was started with $workers workers and runs $loops event loops"
    fi
    for scenario in "${MULTI_SCENARIOS[@]}"; do check_scenario "$server" "$scenario"; done
  done
}

run_multi_core() {
  # Dynamic scope: start_server and run_load see these, and the busy desktop
  # gets the one-worker defaults back.
  local SERVER_PIN=() SERVER_WORKERS=1 CLIENT_PIN=() CLIENT_THREADS=$MULTI_CLIENT_THREADS
  local SERVER_CPUS=$SERVER_CPUS CLIENT_CPUS=$CLIENT_CPUS
  local -A LOOPS=()   # server -> event loops counted at its start
  local multi_servers=() client_cpus server round workers cases order scenario name conns
  local before after result busy
  if ((MULTI_WORKERS == 0)); then
    log "multi_core: not run, it needs 4 processors and this machine has $NPROC"
    return 0
  fi
  for server in "${servers[@]}"; do
    if [[ " $MULTI_SERVERS " == *" $server "* ]]; then
      multi_servers+=("$server")
    else
      log "$server: not run in multi_core (it serves on one thread)"
    fi
  done
  ((${#multi_servers[@]} > 0)) || return 0
  client_cpus=$(cpu_list "$MULTI_CLIENT_FIRST_CPU" "$MULTI_CLIENT_THREADS")
  CLIENT_PIN=(taskset -c "$client_cpus")
  CLIENT_CPUS=$client_cpus
  # For the report's caption: where everything ran, and each scenario's connections.
  {
    printf '%s\t%s\n' processors "$NPROC" workers "$MULTI_WORKERS" \
      one_worker_cpus "$(cpu_list "$MULTI_FIRST_CPU" 1)" workers_cpus "$(cpu_list "$MULTI_FIRST_CPU" "$MULTI_WORKERS")" \
      client_cpus "$client_cpus" client_threads "$MULTI_CLIENT_THREADS"
    for scenario in "${MULTI_SCENARIOS[@]}"; do
      IFS='|' read -r name _ _ conns _ <<<"$scenario"
      printf 'connections_%s\t%s\n' "$name" "$conns"
    done
  } >"$out/multi_core_layout.tsv"
  stop_servers   # ours listens on its one port: a server of each kind at a time
  for round in $(seq "$BENCH_ROUNDS"); do
    order=("${multi_servers[@]:$(((round - 1) % ${#multi_servers[@]}))}" "${multi_servers[@]:0:$(((round - 1) % ${#multi_servers[@]}))}")
    # Each round starts with the other case.
    cases=(1 "$MULTI_WORKERS")
    ((round % 2)) || cases=("$MULTI_WORKERS" 1)
    for workers in "${cases[@]}"; do
      start_multi_core "$workers"
      for scenario in "${MULTI_SCENARIOS[@]}"; do
        for server in "${order[@]}"; do
          [[ -n ${CHECK_OK[$server/${scenario%%|*}]:-} ]] || continue
          # The servers are fresh: each is warmed up before it is measured.
          if [[ $BENCH_WARMUP -gt 0 ]]; then run_load "$server" "$scenario" "$BENCH_WARMUP" >/dev/null; fi
          log "round $round/$BENCH_ROUNDS: ${scenario%%|*} on $server, workers: $workers"
          # How busy the client's processors were: near 100 %, the client is the limit.
          before=$(cpu_busy "$MULTI_CLIENT_FIRST_CPU" "$MULTI_CLIENT_THREADS")
          result=$(run_load "$server" "$scenario" "$BENCH_DURATION")
          after=$(cpu_busy "$MULTI_CLIENT_FIRST_CPU" "$MULTI_CLIENT_THREADS")
          busy=$(awk -v b="$before" -v a="$after" 'BEGIN { split(b, x, " "); split(a, y, " ")
            printf "%.0f", (y[2] > x[2] ? 100 * (y[1] - x[1]) / (y[2] - x[2]) : 0) }')
          record "$round" "$server" "$scenario" "$result" |
            sed "s/^/$workers\t${LOOPS[$server]}\t$busy\t/" >>"$out/multi_core.tsv"
        done
      done
      stop_servers
    done
  done
}

# --- a busy desktop ---------------------------------------------------------------

# A CPU-bound loop of normal priority on every processor this run may use,
# while the servers answer one request at a time. Here the servers and wrk
# run where the scheduler puts them, as on a desktop; the servers are started
# afresh without pinning, so ours starts its workers for every processor.
THREAD_SAMPLE_SECONDS=0.1

# The processors of this process's affinity mask, one a line.
allowed_cpus() {
  expand_cpus "$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)"
}

# count_threads PID...: the threads of these processes, from /proc/PID/task.
count_threads() {
  local pid tasks n=0
  for pid in "$@"; do
    tasks=(/proc/"$pid"/task/[0-9]*)
    [[ -e ${tasks[0]} ]] && n=$((n + ${#tasks[@]}))
  done
  echo "$n"
}

# sample_threads SECONDS INTERVAL PID...: the thread count every INTERVAL
# seconds, one a line, for SECONDS at most (it is stopped sooner when the
# round ends).
sample_threads() {
  local until=$((SECONDS + $1)) interval=$2
  shift 2
  while ((SECONDS < until)); do
    count_threads "$@"
    pause "$interval"
  done
}

# start_cpu_loops CPU...: a tight shell loop of normal priority pinned to
# each of these processors, each in a session of its own, as another
# program's work; stop_cpu_loops ends them.
start_cpu_loops() {
  local cpu
  for cpu in "$@"; do
    setsid taskset -c "$cpu" sh -c 'while :; do :; done' </dev/null >/dev/null 2>&1 &
    CPU_LOOPS+=($!)
  done
}

run_busy_desktop() {
  local cpus server round order result errors key value pids sampler samples end most
  stop_servers
  mapfile -t cpus < <(allowed_cpus)
  start_cpu_loops "${cpus[@]}"
  # For the report's caption.
  printf '%s\t%s\n' loops "${#CPU_LOOPS[@]}" cpus "$(printf '%s\n' "${cpus[@]}" | paste -sd, -)" \
    sample_seconds "$THREAD_SAMPLE_SECONDS" >"$out/desktop_layout.tsv"
  log "busy_desktop: a CPU loop on each of ${#CPU_LOOPS[@]} processors"
  SERVER_PIN=()
  for server in "${servers[@]}"; do start_server "$server"; done
  samples=$out/desktop-threads.txt
  for round in $(seq "$BENCH_DESKTOP_ROUNDS"); do
    order=("${servers[@]:$(((round - 1) % ${#servers[@]}))}" "${servers[@]:0:$(((round - 1) % ${#servers[@]}))}")
    for server in "${order[@]}"; do
      log "round $round/$BENCH_DESKTOP_ROUNDS: busy_desktop on $server"
      # The threads of all the server's processes, sampled during the round
      # and counted again at its end.
      mapfile -t pids < <(tree_pids "${LEADER[$server]}")
      sample_threads $((BENCH_DESKTOP_DURATION + 30)) "$THREAD_SAMPLE_SECONDS" "${pids[@]}" >"$samples" &
      sampler=$!
      result=$(BENCH_PATH=/assets/p1k.js BENCH_HEADER="" BENCH_PIPELINE=1 BENCH_HTTP10=0 \
        timeout $((BENCH_DESKTOP_DURATION + 30)) \
        wrk -t1 -c1 -d"${BENCH_DESKTOP_DURATION}s" -s "$repo/bench/wrk/load.lua" "http://$HOST:${PORT[$server]}" \
        2>>"$logs/wrk.err" | grep '^RESULT' || true)
      kill "$sampler" 2>/dev/null || true
      wait "$sampler" 2>/dev/null || true
      end=$(count_threads "${pids[@]}")
      most=$(awk -v m="$end" '$1 > m { m = $1 } END { print m }' "$samples")
      [[ -n $result ]] || log "no result: busy_desktop on $server, round $round"
      errors=$(wrk_errors "$result")
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$round" "$server" "$(field "$result" requests)" \
        "$(field "$result" duration_us)" "$(field "$result" p50_us)" "$(field "$result" p99_us)" \
        "$(field "$result" max_us)" "$errors" "$end" "$most" >>"$out/desktop.tsv"
    done
  done
  rm -f "$samples"
  stop_cpu_loops
  stop_servers
}

# --- a busy machine ----------------------------------------------------------------

# Other programs hold the server's processors: a CPU-bound loop in a session
# of its own on each of them, started before the server. Ours (with a worker
# for each of those processors) and the peers with as many workers, each
# started afresh pinned to them, take `wrk -c200` on the 1 KiB file for the scenario's
# duration and then a burst of new connections (bench/tools/
# connection_burst.cpp, which checks every reply), from the client's
# processors. The harness counts the server's threads (/proc/PID/task, every
# THREAD_SAMPLE_FAST seconds) through both phases.
#
# The processors: BENCH_BUSY_MACHINE_CPUS for the servers and the loops, and
# BENCH_BUSY_MACHINE_CLIENT_CPUS for wrk (a thread for each) and the burst;
# by default those of the multi-core scenario with 9 processors or more (CPUs
# 2-5 and 6-8), else CPUs 1 to 4 (as many of them as there are) and CPU 0.
BUSY_MACHINE_SERVERS=$MULTI_SERVERS   # the floor has one thread
BUSY_MACHINE_CONNECTIONS=200
BUSY_MACHINE_PATH=/assets/p1k.js
BUSY_MACHINE_BYTES=1024
BUSY_MACHINE_BURST=5000    # new connections at once
BUSY_MACHINE_BURST_REQUESTS=3
THREAD_SAMPLE_FAST=0.01
if [[ -n ${BENCH_BUSY_MACHINE_CPUS:-} ]]; then
  BUSY_MACHINE_CPUS=$BENCH_BUSY_MACHINE_CPUS
elif ((NPROC >= 9)); then
  BUSY_MACHINE_CPUS=$(cpu_list "$MULTI_FIRST_CPU" "$MULTI_WORKERS")
elif ((NPROC >= 2)); then
  BUSY_MACHINE_CPUS=$(cpu_list 1 $((NPROC - 1 < 4 ? NPROC - 1 : 4)))
fi
if [[ -n ${BENCH_BUSY_MACHINE_CLIENT_CPUS:-} ]]; then
  BUSY_MACHINE_CLIENT_CPUS=$BENCH_BUSY_MACHINE_CLIENT_CPUS
elif ((NPROC >= 9)); then
  BUSY_MACHINE_CLIENT_CPUS=$(cpu_list "$MULTI_CLIENT_FIRST_CPU" "$MULTI_CLIENT_THREADS")
else
  BUSY_MACHINE_CLIENT_CPUS=0
fi

# busy_machine_once ROUND SERVER WORKERS: one server, started afresh, through
# both phases; a line of busy_machine.tsv: round, server, workers, event loops
# counted at the start; wrk's requests, duration (us), p50, p99, max (us) and
# errors; the burst's connections, replies read, right, wrong, errors
# (connect, read, write, time-outs), duration, p50, p99, max (us); the most
# threads seen during wrk, during the burst, at the end, and the samples.
busy_machine_once() {
  local round=$1 server=$2 workers=$3 loops pids sampler samples=$out/busy-machine-threads.txt
  local wrk_result burst_result phase end errors key value
  local SERVER_PIN=(taskset -c "$BUSY_MACHINE_CPUS") SERVER_WORKERS=$workers
  start_server "$server" $((BUSY_MACHINE_BURST + BUSY_MACHINE_CONNECTIONS + 1024)) || return 0
  loops=$(event_loops "$server" "$workers")
  printf '%s\tbusy_machine\t%s event loops\t%s\n' "$server" "$workers" "$loops" >>"$out/checks.tsv"
  if [[ $loops != "$workers" ]]; then
    log "!!! CHECK FAILED: $server was started with $workers workers and runs $loops event loops"
  fi
  mapfile -t pids < <(tree_pids "${LEADER[$server]}")
  (pin_self "$BUSY_MACHINE_CLIENT_CPUS"
    sample_threads $((BENCH_DURATION + 120)) "$THREAD_SAMPLE_FAST" "${pids[@]}") >"$samples" &
  sampler=$!
  wrk_result=$(BENCH_PATH=$BUSY_MACHINE_PATH BENCH_HEADER="" BENCH_PIPELINE=1 BENCH_HTTP10=0 \
    timeout $((BENCH_DURATION + 30)) taskset -c "$BUSY_MACHINE_CLIENT_CPUS" \
    wrk -t"$(expand_cpus "$BUSY_MACHINE_CLIENT_CPUS" | wc -l)" -c"$BUSY_MACHINE_CONNECTIONS" \
    -d"${BENCH_DURATION}s" -s "$repo/bench/wrk/load.lua" "http://$HOST:${PORT[$server]}" \
    2>>"$logs/wrk.err" | grep '^RESULT' || true)
  phase=$(wc -l <"$samples")  # the samples before the burst
  burst_result=$(timeout 120 taskset -c "$BUSY_MACHINE_CLIENT_CPUS" "$BENCH_BURST" "$HOST" "${PORT[$server]}" \
    "$BUSY_MACHINE_BURST" "$BUSY_MACHINE_BURST_REQUESTS" "$BUSY_MACHINE_PATH" "$BUSY_MACHINE_BYTES" \
    2>>"$logs/connection_burst.err" | grep '^RESULT' || true)
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  end=$(count_threads "${pids[@]}")
  [[ -n $wrk_result ]] || log "no result: busy_machine, wrk on $server, round $round"
  [[ -n $burst_result ]] || log "no result: busy_machine, the burst on $server, round $round; see logs/connection_burst.err"
  errors=$(wrk_errors "$wrk_result")
  {
    printf '%s\t%s\t%s\t%s' "$round" "$server" "$workers" "$loops"
    for key in requests duration_us p50_us p99_us max_us; do printf '\t%s' "$(field "$wrk_result" $key)"; done
    printf '\t%s' "$errors"
    for key in connections requests right wrong connect_errors read_errors write_errors timeouts \
      duration_us p50_us p99_us max_us; do
      printf '\t%s' "$(field "$burst_result" $key)"
    done
    awk -v phase="$phase" -v end="$end" '
      NR <= phase && $1 > during { during = $1 }
      NR > phase && $1 > burst { burst = $1 }
      END { printf "\t%d\t%d\t%d\t%d\n", during, (burst > end ? burst : end), end, NR }' "$samples"
  } >>"$out/busy_machine.tsv"
  stop_server "$server"
}

run_busy_machine() {
  local members=() server round order workers cpus
  if [[ -z ${BUSY_MACHINE_CPUS:-} ]]; then
    log "busy_machine: not run, it needs 2 processors and this machine has $NPROC"
    return 0
  fi
  for server in "${servers[@]}"; do
    if [[ " $BUSY_MACHINE_SERVERS " == *" $server "* ]]; then members+=("$server"); fi
  done
  ((${#members[@]} > 0)) || return 0
  mapfile -t cpus < <(expand_cpus "$BUSY_MACHINE_CPUS")
  workers=${#cpus[@]}
  stop_servers   # ours listens on its one port: a server of each kind at a time
  start_cpu_loops "${cpus[@]}"
  # For the report's caption.
  printf '%s\t%s\n' cpus "$BUSY_MACHINE_CPUS" workers "$workers" client_cpus "$BUSY_MACHINE_CLIENT_CPUS" \
    loops "${#CPU_LOOPS[@]}" connections "$BUSY_MACHINE_CONNECTIONS" path "$BUSY_MACHINE_PATH" \
    burst "$BUSY_MACHINE_BURST" burst_requests "$BUSY_MACHINE_BURST_REQUESTS" \
    sample_seconds "$THREAD_SAMPLE_FAST" >"$out/busy_machine_layout.tsv"
  log "busy_machine: a CPU loop on each of CPUs $BUSY_MACHINE_CPUS; servers there with $workers workers"
  for round in $(seq "$BENCH_ROUNDS"); do
    order=("${members[@]:$(((round - 1) % ${#members[@]}))}" "${members[@]:0:$(((round - 1) % ${#members[@]}))}")
    for server in "${order[@]}"; do
      log "round $round/$BENCH_ROUNDS: busy_machine on $server"
      busy_machine_once "$round" "$server" "$workers"
    done
  done
  rm -f "$out/busy-machine-threads.txt"
  stop_cpu_loops
}

# --- the demo's first load in a browser ----------------------------------------------

# Headless Chromium loads the demo's root page (bench/demo_load.mjs), a fresh
# browser with an empty profile for every load, so that each load is a first
# load: nothing cached, no connection left from the load before. The page
# times itself (Resource and Navigation Timing): each file's request to its
# last byte, and the end of the load event. Each server serves the demo's
# files as /assets/ and the page shell that ours sends for / at /: ours runs
# in a copy of the demo (OUT/demo-site), the peers' configurations point
# there. Servers pinned as above, one worker; Chromium on DEMO_CPUS. The floor
# knows too few media types for the demo and is not run.
DEMO_SERVERS="ours nginx h2o lighttpd"
DEMO_PATH=/
# What scripts/prepare-demo puts into demo/ (not kept in git).
DEMO_GENERATED="assets/assets/js/vue.global.js assets/assets/js/vue.esm-browser.js
  assets/assets/css/tailwind_3.4.3.js"
DEMO_LOAD_SECONDS=120   # for one load, Chromium's start and end included
if [[ -n ${BENCH_DEMO_CPUS:-} ]]; then
  DEMO_CPUS=$BENCH_DEMO_CPUS
elif ((NPROC >= 5)); then
  DEMO_CPUS=1-4
else
  DEMO_CPUS=$(cpu_list 1 $((NPROC - 1)))
fi

# demo_missing: what the scenario lacks to run (the demo's generated files,
# node, Chromium, playwright-core), one a line; nothing when all is there.
demo_missing() {
  local file absent=()
  for file in $DEMO_GENERATED; do
    [[ -f $repo/demo/$file ]] || absent+=("demo/$file")
  done
  ((${#absent[@]} == 0)) || echo "the demo is not prepared (${absent[*]}): run scripts/prepare-demo"
  command -v node >/dev/null || echo "node (Debian's nodejs)"
  if [[ -n ${VELMARIN_CHROMIUM:-} ]]; then
    [[ -x $VELMARIN_CHROMIUM ]] || echo "$VELMARIN_CHROMIUM (VELMARIN_CHROMIUM)"
  else
    command -v chromium >/dev/null || echo "chromium (Debian's chromium)"
  fi
  [[ -f $repo/node_modules/playwright-core/package.json ]] || echo "playwright-core (npm ci in the repository)"
}

# demo_load SERVER: one first load of the demo from a server; its line of
# bench/demo_load.mjs --tsv (nothing if the load failed).
demo_load() {
  timeout "$DEMO_LOAD_SECONDS" taskset -c "$DEMO_CPUS" node "$repo/bench/demo_load.mjs" --tsv \
    --path "$DEMO_PATH" "http://$HOST:${PORT[$1]}/" 2>>"$logs/demo_load.err" || true
}

# demo_files LINE: the files of a load's line, sorted: path, status and body
# bytes, one file a line.
demo_files() {
  awk -F'\t' '{ for (i = 5; i + 3 <= NF; i += 4) print $i "\t" $(i + 1) "\t" $(i + 2) }' <<<"$1" | sort
}

# demo_check SERVER REFERENCE: one load (which also warms the server); it must
# have no failed request, every status 200, and, given a reference (ours'
# files), the very files of the reference with the same bytes.
demo_check() {
  local server=$1 reference=$2 line files verdict=same
  line=$(demo_load "$server")
  files=$(demo_files "$line")
  if [[ -z $line ]]; then
    verdict="no load"
  elif [[ $(cut -f3 <<<"$line") != 0 ]] || awk -F'\t' '$2 != 200 { bad = 1 } END { exit !bad }' <<<"$files"; then
    verdict="requests failed or not 200"
  elif [[ -n $reference && $files != "$reference" ]]; then
    verdict="other files than ours"
  fi
  printf '%s\tdemo_load\tfiles of ours, all 200\t%s\n' "$server" "$verdict" >>"$out/checks.tsv"
  if [[ $verdict != same ]]; then
    log "!!! CHECK FAILED: demo_load on $server: $verdict; $server is NOT measured in demo_load"
    [[ -z $files || -z $reference ]] || diff <(echo "$reference") <(echo "$files") | head -12 >&2 || true
    return 1
  fi
  echo "$files"
}

run_demo_load() {
  local missing members=() server round order line reference
  missing=$(demo_missing | paste -sd';' | sed 's/;/; /g')
  if [[ -n $missing ]]; then
    log "demo_load: not run; missing: $missing"
    printf 'not_run\tmissing %s\n' "$missing" >"$out/demo_load_layout.tsv"
    return 0
  fi
  stop_servers   # ours is started afresh in the demo's directory, on its one port
  local fixture=$out/demo-site CONF_TAG=demo
  rm -rf "$fixture"
  mkdir -p "$fixture/docroot"
  cp -a "$repo/demo/assets" "$fixture/assets"
  chmod -R a+rX "$fixture"
  # Ours first, as everywhere: the peers serve the page it sends, and the
  # files of its load are the ones every server must send.
  start_server ours || return 0
  curl -s --max-time 10 -o "$fixture/docroot/page.html" "http://$HOST:${PORT[ours]}$DEMO_PATH"
  if ! reference=$(demo_check ours ""); then
    printf 'not_run\tours'"'"' check load failed (checks.tsv, logs/demo_load.err)\n' >"$out/demo_load_layout.tsv"
    stop_servers
    return 0
  fi
  printf '%s\n' "$reference" >"$out/demo_load_files.tsv"
  for server in "${servers[@]}"; do
    if [[ " $DEMO_SERVERS " != *" $server "* ]]; then
      log "$server: not run in demo_load (it knows too few media types for the demo)"
      continue
    fi
    if [[ $server != ours ]]; then
      start_server "$server" || continue
      demo_check "$server" "$reference" >/dev/null || continue
    fi
    members+=("$server")
  done
  [[ " ${servers[*]} " == *" ours "* ]] || stop_server ours
  printf '%s\t%s\n' server_cpus "$SERVER_CPUS" chromium_cpus "$DEMO_CPUS" rounds "$BENCH_DEMO_ROUNDS" \
    path "$DEMO_PATH" >"$out/demo_load_layout.tsv"
  for round in $(seq "$BENCH_DEMO_ROUNDS"); do
    ((${#members[@]} > 0)) || break
    order=("${members[@]:$(((round - 1) % ${#members[@]}))}" "${members[@]:0:$(((round - 1) % ${#members[@]}))}")
    for server in "${order[@]}"; do
      log "round $round/$BENCH_DEMO_ROUNDS: demo_load on $server"
      line=$(demo_load "$server")
      [[ -n $line ]] || log "no result: demo_load on $server, round $round; see logs/demo_load.err"
      printf '%s\t%s\t%s\n' "$round" "$server" "$line" >>"$out/demo_load.tsv"
    done
  done
  stop_servers
}

# --- the run -----------------------------------------------------------------

mkdir -p "$logs"
: >"$out/raw.tsv"
: >"$out/memory.tsv"
: >"$out/syscalls.tsv"
: >"$out/checks.tsv"
: >"$out/slow_disk.tsv"
: >"$out/slow_fast.tsv"
: >"$out/slow_burst.tsv"
: >"$out/slow_disk_layout.tsv"
: >"$out/multi_core.tsv"
: >"$out/multi_core_layout.tsv"
: >"$out/desktop.tsv"
: >"$out/desktop_layout.tsv"
: >"$out/slow_readers.tsv"
: >"$out/slow_readers_layout.tsv"
: >"$out/busy_machine.tsv"
: >"$out/busy_machine_layout.tsv"
: >"$out/demo_load.tsv"
: >"$out/demo_load_files.tsv"
: >"$out/demo_load_layout.tsv"
# For the report's captions of the scenarios above.
printf '%s\t%s\n' server_cpus "$SERVER_CPUS" client_cpus "$CLIENT_CPUS" late_ms "$LATE_MS" >"$out/layout.tsv"
# Ours is started afresh on the slow disk: all its starts of a run in one log.
: >"$logs/ours.out"
: >"$logs/$HIDDEN.out"
lay_out_fixture

# Ours first: the peers' page is the very bytes ours sends for /.
start_server ours
curl -s --max-time 10 -o "$fixture/docroot/page.html" "http://$HOST:${PORT[ours]}/"
log "page: $(wc -c <"$fixture/docroot/page.html") bytes"
# The floor serves the page that ours has just sent, so it never holds a stale copy.
[[ " ${servers[*]} " == *" floor "* ]] && start_server floor

# Memory first, on servers that have served nothing else yet.
if [[ $BENCH_IDLE_CONNECTIONS -gt 0 ]]; then
  for server in "${servers[@]}"; do
    log "memory: $BENCH_IDLE_CONNECTIONS idle connections to $server"
    measure_memory "$server"
  done
fi

for server in "${servers[@]}"; do
  is_peer "$server" || continue
  start_server "$server"
done

for server in "${servers[@]}"; do
  for scenario in "${SCENARIOS[@]}"; do
    if [[ $server == floor ]]; then
      if [[ " $FLOOR_SCENARIOS " != *" ${scenario%%|*} "* ]]; then
        log "floor: not run in ${scenario%%|*} (large bodies: ours sends them with sendfile)"
        continue
      fi
      check_scenario floor "$scenario"
      [[ -n ${CHECK_OK[floor/${scenario%%|*}]:-} ]] && check_floor_bytes "$scenario"
    else
      check_scenario "$server" "$scenario"
    fi
  done
done

# Profile mode: a CPU profile of ours in each scenario instead of the comparison.
if [[ -n ${BENCH_PROFILE:-} ]]; then
  for scenario in "${SCENARIOS[@]}"; do
    name=${scenario%%|*}
    [[ -n ${CHECK_OK[ours/$name]:-} ]] || continue
    log "profile: $name"
    perf record -q -e cpu-clock -F 1999 -g -p "$(tree_pids "${LEADER[ours]}" | paste -sd, -)" \
      -o "$out/perf-$name.data" -- sleep "$BENCH_DURATION" 2>>"$logs/perf.err" &
    profiler=$!
    run_load ours "$scenario" "$BENCH_DURATION" >"$out/perf-$name.load"
    wait $profiler || true
    {
      echo "# $(cat "$out/perf-$name.load")"
      perf report -q -i "$out/perf-$name.data" --stdio --no-children -g none --sort dso 2>/dev/null
      perf report -q -i "$out/perf-$name.data" --stdio --no-children -g none --sort dso,sym \
        --percent-limit 0.5 2>/dev/null | cut -c1-160
    } | grep -v '^$' >"$out/perf-$name.txt" || true
  done
  exit 0
fi

if [[ $BENCH_WARMUP -gt 0 ]]; then
  log "warm-up: ${BENCH_WARMUP}s per server and scenario"
  for scenario in "${SCENARIOS[@]}"; do
    for server in "${servers[@]}"; do
      [[ -n ${CHECK_OK[$server/${scenario%%|*}]:-} ]] || continue
      run_load "$server" "$scenario" "$BENCH_WARMUP" >/dev/null
    done
  done
fi

for round in $(seq "$BENCH_ROUNDS"); do
  for scenario in "${SCENARIOS[@]}"; do
    # Each round starts the scenario with a different server.
    order=("${servers[@]:$(((round - 1) % ${#servers[@]}))}" "${servers[@]:0:$(((round - 1) % ${#servers[@]}))}")
    for server in "${order[@]}"; do
      [[ -n ${CHECK_OK[$server/${scenario%%|*}]:-} ]] || continue
      log "round $round/$BENCH_ROUNDS: ${scenario%%|*} on $server"
      record "$round" "$server" "$scenario" "$(run_load "$server" "$scenario" "$BENCH_DURATION")" >>"$out/raw.tsv"
    done
  done
done

if [[ $BENCH_SYSCALL_REQUESTS -gt 0 ]]; then
  for server in "${servers[@]}"; do
    log "system calls: $server"
    count_syscalls "$server" page /
    count_syscalls "$server" asset_1k /assets/p1k.js
  done
fi
if [[ $RUN_SLOW_READERS == 1 ]]; then
  run_slow_readers
fi
if [[ $RUN_SLOW_DISK == 1 ]]; then
  run_slow_disk
fi
if [[ $RUN_MULTI_CORE == 1 ]]; then
  run_multi_core
fi
if [[ $RUN_BUSY_DESKTOP == 1 ]]; then
  run_busy_desktop
fi
if [[ $RUN_BUSY_MACHINE == 1 ]]; then
  run_busy_machine
fi
if [[ $RUN_DEMO_LOAD == 1 ]]; then
  run_demo_load
fi
log "measurements done"
