#!/usr/bin/env bash
# Install benchmark: VexaDownloader --console against Debian's nginx on 127.0.0.1 (TLS, HTTP/2), beside what the
# disk and a plain download script can do with the same data.
#
#   bench/install_bench.sh [SIZE]        SIZE in bytes, or with a K, M or G suffix (binary); default 1536M
#
# Environment: SIZE (when no argument), SMALL_FILES (default 3000), PARALLEL (curl pipelines of the plain script,
# default 8), ROUNDS (fresh installs and cp -r runs, taken turn about and compared by their medians; default 3),
# PUBLISH_LEVEL (vx-publish --level; its own default when unset), VX_BUILD_DIR (default build/release; configured
# and built here unless NO_BUILD=1), WORK_PARENT (the folder that holds the temporary folder, default /var/tmp),
# KEEP=1 keeps the temporary folder.
#
# One run: makes a seeded game tree (two large archives, SMALL_FILES small files, 40 % incompressible bytes) and
# publishes it as version 1; serves the release root with nginx; then measures, with the page cache dropped before
# each (when root), a fresh install, `cp -r` of the tree plus `sync`, and a plain script (parallel curl | zstd -d
# of every blob, sync, b3sum of the results); an install killed with SIGKILL halfway and run again; an update to a
# version 2 that changes about 4 % of the tree; and --repair of the intact install with the tree in the page cache.
# Every install is compared file by file with the published tree. The figures end in a table beside their goals.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3
time_bin=/usr/bin/time
nginx_bin=/usr/sbin/nginx
# The store's checkpoint interval: while bytes are being written a commit is due 5 s after the previous one at the
# latest; sooner once 64 MiB were written, though never within 0.5 s (1 s on a drive with a seek penalty). It is
# StoreSettings::checkpoint_interval_ms (core/store/install_store.h): the two must stay equal.
k_checkpoint_interval_s=5

die() {
  echo "install_bench: $*" >&2
  exit 1
}

parse_size() {
  local text=$1 number unit
  number=${text%[KkMmGg]}
  unit=${text#"$number"}
  [[ $number =~ ^[0-9]+$ ]] || die "SIZE must be a number of bytes with an optional K, M or G suffix: $text"
  case $unit in
    "") echo "$number" ;;
    [Kk]) echo $((number * 1024)) ;;
    [Mm]) echo $((number * 1024 * 1024)) ;;
    [Gg]) echo $((number * 1024 * 1024 * 1024)) ;;
  esac
}

size_text=${1:-${SIZE:-1536M}}
tree_size=$(parse_size "$size_text")
small_files=${SMALL_FILES:-3000}
parallel=${PARALLEL:-8}
rounds=${ROUNDS:-3}
build=${VX_BUILD_DIR:-$here/build/release}
(( tree_size >= 16 * 1024 * 1024 )) || die "SIZE must be at least 16M"
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a whole number from 1: $rounds"

missing=()
for tool in "$python" "$time_bin" "$nginx_bin" curl zstd b3sum openssl awk; do
  command -v "$tool" > /dev/null || missing+=("$tool")
done
[ ${#missing[@]} -eq 0 ] || die "missing: ${missing[*]} (scripts/install-deps.sh installs them)"

if [ "${NO_BUILD:-0}" != 1 ]; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-/work}
  [ -f "$build/build.ninja" ] || cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$build" -j2 --target VexaDownloader vx-publish > /dev/null || die "the release build failed"
fi
launcher=$build/app/VexaDownloader
publisher=$build/tools/publish/vx-publish
[ -x "$launcher" ] && [ -x "$publisher" ] || die "$launcher or $publisher is missing"

work=$(mktemp -d "${WORK_PARENT:-/var/tmp}/vx-install-bench.XXXXXX")
nginx_pid=
launcher_pid=
cleanup() {
  if [ -n "$launcher_pid" ]; then
    kill -9 "$launcher_pid" 2> /dev/null || true
  fi
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2> /dev/null || true
    wait "$nginx_pid" 2> /dev/null || true
  fi
  if [ "${KEEP:-0}" = 1 ]; then
    echo "kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
trap 'echo "install_bench: a command failed at line $LINENO" >&2' ERR

now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
calc() { awk "BEGIN { printf \"$1\", ($2) }"; }
sum_sizes() { awk '{ s += $1 } END { printf "%d", s }'; }
tree_bytes() { find "$1" -type f -printf '%s\n' | sum_sizes; }

caches_dropped=yes
drop_caches() {
  sync
  if [ "$(id -u)" -ne 0 ] || ! echo 3 2> /dev/null > /proc/sys/vm/drop_caches; then caches_dropped=no; fi
}

# "<b3 hash>  ./<path>" for every file below $1 except the launcher's working folder, sorted by path.
tree_hashes() {
  (cd "$1" && find . -path ./.vxupdate -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0 -r b3sum)
}

engine_log=$work/home/.local/share/Vexaworks/Launcher/test-server/logs/engine.log
show_failure() {
  echo "--- output of $1:" >&2
  tail -n 20 "$work/$1.out" >&2 || true
  echo "--- last lines of $engine_log:" >&2
  tail -n 40 "$engine_log" >&2 || true
}

check_tree() {  # run name, install folder, expected hashes file
  tree_hashes "$2" > "$work/$1.hashes"
  if ! cmp -s "$3" "$work/$1.hashes"; then
    show_failure "$1"
    diff "$3" "$work/$1.hashes" | head -n 20 >&2
    die "$1: the installed tree differs from the published one"
  fi
}

# --- 1. the game tree, version 1 ---------------------------------------------------------------------------
echo "making a game tree of $tree_size bytes ($small_files small files) in $work"
"$python" "$here/bench/make_game_tree.py" make "$work/game" "$tree_size" --small-files "$small_files" > /dev/null
key_line=$("$publisher" keygen --kid 1 "$work/publisher.key")
trusted_key=$(grep -Eo '[0-9]+:[0-9a-f]{64}' <<< "$key_line" | head -n 1)
[ -n "$trusted_key" ] || die "vx-publish keygen printed no key: $key_line"
"$publisher" publish --key "$work/publisher.key" --version 1 ${PUBLISH_LEVEL:+--level "$PUBLISH_LEVEL"} \
  "$work/game" "$work/root" > "$work/publish-1.out" 2>&1 ||
  die "vx-publish publish failed: $(cat "$work/publish-1.out")"
(cd "$work/root" && find c -type f -printf '%s %p\n' | LC_ALL=C sort) > "$work/blobs-1.txt"
v1_stored=$(sum_sizes < "$work/blobs-1.txt")
v1_blobs=$(wc -l < "$work/blobs-1.txt")
v1_bytes=$(tree_bytes "$work/game")
v1_files=$(find "$work/game" -type f | wc -l)
tree_hashes "$work/game" > "$work/game-1.hashes"
echo "version 1: $v1_files files, $v1_bytes bytes; $v1_blobs blobs, $v1_stored bytes stored"

# --- 2. nginx over TLS and HTTP/2 on 127.0.0.1 -------------------------------------------------------------
tls=$work/tls
mkdir -p "$tls" "$work/nginx/temp"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tls/ca.key" -out "$tls/ca.pem" \
  -days 2 -subj "/CN=vx install bench CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2> /dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tls/server.key" -subj "/CN=127.0.0.1" \
  -out "$tls/server.csr" 2> /dev/null
printf '%s\n' "subjectAltName=IP:127.0.0.1,DNS:localhost" "basicConstraints=critical,CA:FALSE" \
  "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" > "$tls/server.ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
  -extfile "$tls/server.ext" -out "$tls/server.pem" 2> /dev/null

access_log=$work/nginx/access.log
start_nginx() {
  local port=$1
  cat > "$work/nginx/nginx.conf" << EOF
$([ "$(id -u)" -eq 0 ] && echo "user root;")
master_process off;
pid "$work/nginx/nginx.pid";
error_log "$work/nginx/error.log" info;
events { worker_connections 1024; }
http {
  log_format bench '\$uri \$status \$body_bytes_sent \$connection \$server_protocol \$msec';
  access_log "$access_log" bench;
  client_body_temp_path "$work/nginx/temp/client";
  proxy_temp_path "$work/nginx/temp/proxy";
  fastcgi_temp_path "$work/nginx/temp/fastcgi";
  uwsgi_temp_path "$work/nginx/temp/uwsgi";
  scgi_temp_path "$work/nginx/temp/scgi";
  types { application/json json; application/octet-stream bin; }
  default_type application/octet-stream;
  # The blobs are read cold from the disk the install writes to. Read in nginx's one event loop, each read
  # stopped every stream of the install (about 40 % of the time in a profile); a thread pool reads them instead.
  aio threads;
  output_buffers 2 256k;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate "$tls/server.pem";
    ssl_certificate_key "$tls/server.key";
    root "$work/root";
    location / { }
  }
}
EOF
  "$nginx_bin" -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g "daemon off;" \
    > "$work/nginx/output.log" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 200); do
    kill -0 "$nginx_pid" 2> /dev/null || break
    if (exec 3<> "/dev/tcp/127.0.0.1/$port") 2> /dev/null; then return 0; fi
    sleep 0.1
  done
  kill "$nginx_pid" 2> /dev/null && wait "$nginx_pid" 2> /dev/null
  nginx_pid=
  return 1
}
free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port=
for _ in 1 2 3 4 5; do
  candidate=$(free_port)
  if start_nginx "$candidate"; then
    port=$candidate
    break
  fi
  grep -q "Address already in use" "$work/nginx/error.log" 2> /dev/null || break
done
[ -n "$port" ] || die "nginx did not start: $(cat "$work/nginx/error.log" "$work/nginx/output.log" 2> /dev/null)"
base_url=https://127.0.0.1:$port/
echo "nginx serves $work/root at $base_url (TLS, HTTP/2)"

log_lines() { wc -l < "$access_log"; }
# Body bytes nginx sent for the log lines after line $1 (blobs only when $2 is "blobs").
bytes_since() {
  awk -v from="$1" -v only="${2:-all}" \
    'NR > from && (only != "blobs" || $1 ~ /^\/c\//) { s += $3 } END { printf "%d", s }' "$access_log"
}
# Body bytes of the blobs that the paths file $2 lists, for the log lines after line $1.
listed_bytes_since() {
  awk -v from="$1" 'FNR == NR { listed["/" $2] = 1; next } FNR > from && ($1 in listed) { s += $3 }
    END { printf "%d", s }' "$2" "$access_log"
}
# nginx logs a request when it ends, which can be a moment after its client has gone: wait until the log stays still.
settle_log() {
  local before after
  after=$(log_lines)
  while :; do
    before=$after
    sleep 0.3
    after=$(log_lines)
    [ "$before" = "$after" ] && return 0
  done
}

# Processor time in clock ticks: the server's (user and system) and the machine's unused (idle or waiting for I/O).
clock_ticks=$(getconf CLK_TCK)
processors=$(nproc)
server_ticks() { awk '{ print $14 + $15 }' "/proc/$nginx_pid/stat"; }
unused_ticks() { awk '/^cpu / { print $5 + $6 }' /proc/stat; }

# Runs the launcher as run $1 into folder $2 with further arguments; sets run_wall, run_rss_kib, run_fetched,
# run_fetched_blobs and the processor seconds run_cpu (the launcher's), run_server_cpu (nginx's) and run_unused
# (the machine's, summed over its processors). Any exit code other than 0 (ready) ends the benchmark.
run_launcher() {
  local name=$1 folder=$2 from start rc server_from unused_from
  shift 2
  from=$(log_lines)
  server_from=$(server_ticks)
  unused_from=$(unused_ticks)
  start=$(now)
  set +e
  "$time_bin" -v -o "$work/$name.time" env -u XDG_DATA_HOME -u LOCALAPPDATA HOME="$work/home" \
    SSL_CERT_FILE="$tls/ca.pem" "$launcher" --console --base-url "$base_url" --trusted-key "$trusted_key" \
    --install-dir "$folder" "$@" > "$work/$name.out" 2>&1
  rc=$?
  set -e
  run_wall=$(seconds_since "$start")
  run_server_cpu=$(calc "%.2f" "($(server_ticks) - $server_from) / $clock_ticks")
  run_unused=$(calc "%.2f" "($(unused_ticks) - $unused_from) / $clock_ticks")
  if [ "$rc" -ne 0 ]; then
    show_failure "$name"
    die "$name: VexaDownloader exited with $rc after $run_wall s"
  fi
  run_rss_kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/$name.time")
  run_cpu=$(awk -F': ' '/(User|System) time \(seconds\)/ { s += $2 } END { printf "%.2f", s }' "$work/$name.time")
  settle_log
  run_fetched=$(bytes_since "$from")
  run_fetched_blobs=$(bytes_since "$from" blobs)
}

# --- 3a/3b. fresh install, and cp -r + sync on the same file system, taken turn about -----------------------------
# Both move with what else the machine does (cp's time alone varies by a quarter from run to run here), so each is
# measured `rounds` times, alternating, and the medians are compared.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
install_walls=()
install_cpus=()
server_cpus=()
unused_cpus=()
cp_walls=()
install_rss_kib=0
for round in $(seq "$rounds"); do
  echo "fresh install ($round of $rounds)"
  # The last round's install stays for the update and the repair below.
  folder=$work/install
  [ "$round" -lt "$rounds" ] && folder=$work/install-$round
  drop_caches
  run_launcher install "$folder"
  check_tree install "$folder" "$work/game-1.hashes"
  install_walls+=("$run_wall")
  install_cpus+=("$run_cpu")
  server_cpus+=("$run_server_cpu")
  unused_cpus+=("$run_unused")
  (( run_rss_kib > install_rss_kib )) && install_rss_kib=$run_rss_kib
  install_fetched=$run_fetched
  install_fetched_blobs=$run_fetched_blobs
  [ "$folder" = "$work/install" ] || rm -rf "$folder"

  echo "cp -r and sync ($round of $rounds)"
  drop_caches
  start=$(now)
  cp -r "$work/game" "$work/copy"
  sync
  cp_walls+=("$(seconds_since "$start")")
  rm -rf "$work/copy"
done
install_wall=$(printf '%s\n' "${install_walls[@]}" | median)
cp_wall=$(printf '%s\n' "${cp_walls[@]}" | median)
install_cpu=$(printf '%s\n' "${install_cpus[@]}" | median)
server_cpu=$(printf '%s\n' "${server_cpus[@]}" | median)
unused_cpu=$(printf '%s\n' "${unused_cpus[@]}" | median)

# --- 3c. the plain script: parallel curl | zstd -d, sync, b3sum -------------------------------------------------
echo "plain script (curl | zstd -d, $parallel at a time; sync; b3sum)"
mkdir "$work/script"
script_from=$(log_lines)
drop_caches
start=$(now)
awk '{ print $2 }' "$work/blobs-1.txt" |
  xargs -P "$parallel" -I '{}' bash -c \
    'set -o pipefail; curl -sS --fail --cacert "$1" "$2$4" | zstd -dq -o "$3/$(basename "$4" .bin)"' \
    _ "$tls/ca.pem" "$base_url" "$work/script" '{}'
script_fetch_wall=$(seconds_since "$start")
sync
script_sync_wall=$(seconds_since "$start")
find "$work/script" -type f -print0 | xargs -0 b3sum > "$work/script.b3"
script_wall=$(seconds_since "$start")
settle_log
script_fetched=$(bytes_since "$script_from" blobs)
script_bytes=$(tree_bytes "$work/script")
[ "$script_fetched" -eq "$v1_stored" ] || die "plain script: nginx sent $script_fetched blob bytes of $v1_stored"
rm -rf "$work/script"

# --- 6. resume after SIGKILL at about half of the bytes ----------------------------------------------------------
echo "install killed at about 50 % and resumed"
drop_caches
from=$(log_lines)
resume_start=$(now)
env -u XDG_DATA_HOME -u LOCALAPPDATA HOME="$work/home" SSL_CERT_FILE="$tls/ca.pem" "$launcher" --console \
  --base-url "$base_url" --trusted-key "$trusted_key" --install-dir "$work/resume" > "$work/resume-1.out" 2>&1 &
launcher_pid=$!
half=$((install_fetched_blobs / 2))
while :; do
  kill -0 "$launcher_pid" 2> /dev/null || {
    show_failure resume-1
    die "resume: the first run ended before it had fetched half of the blobs"
  }
  # nginx logs a blob when it has been sent whole; the progress lines count bytes as they arrive.
  [ "$(bytes_since "$from" blobs)" -lt "$half" ] || break
  percent=$(tail -c 400 "$work/resume-1.out" | { grep -Eo '[0-9]+%' || true; } | tail -n 1 | tr -d %)
  [ "${percent:-0}" -lt 50 ] || break
  sleep 0.05
done
kill_at=$(now)
kill -9 "$launcher_pid"
wait "$launcher_pid" 2> /dev/null || true
launcher_pid=
settle_log
resume_first=$(bytes_since "$from" blobs)
# Blob bytes of the killed run's log lines that nginx logged after time $1 and, when given, up to time $2 (the
# line ends with the time it was logged).
sent_between() {
  awk -v from="$from" -v after="$1" -v upto="${2:-}" \
    'NR > from && $1 ~ /^\/c\// && $NF > after && (upto == "" || $NF <= upto) { s += $3 } END { printf "%d", s }' \
    "$access_log"
}
# The fetch rate just before the kill (blobs nginx finished sending in the last second), which the install's
# average rate understates.
kill_rate=$(sent_between "$(calc "%.6f" "$kill_at - 1")" "$kill_at")
# The killed run's commits: the store logs "blob <key> committed" for each blob a commit covers, with the commit's
# time. What nginx sent between the last two commits before the kill is the commits' spacing in bytes; of what was
# fetched again, the bytes sent after the last commit were never covered, the rest had been sent before it but was
# still on its way through the fetch window (bodies arriving, blobs decoded but waiting for their turn in the file).
read -r prev_commit last_commit < <(tr -d '\r' < "$engine_log" | "$python" -c '
import datetime, re, sys
start, kill = float(sys.argv[1]), float(sys.argv[2])
times = set()
for line in sys.stdin:
    m = re.match(r"(\S+) \[info\] blob [0-9a-f]+ committed$", line)
    if m:
        t = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%fZ")
        t = t.replace(tzinfo=datetime.timezone.utc).timestamp()
        if start <= t <= kill:
            times.add(t)
commits = []  # the lines of one commit can take a few milliseconds to write: the first of a run is its time
for t in sorted(times):
    if not commits or t - commits[-1] > 0.1:
        commits.append(t)
last = commits[-2:]
print(*(["0"] * (2 - len(last)) + ["%.3f" % t for t in last]))
' "$resume_start" "$kill_at")
if [ "$prev_commit" != 0 ]; then
  commit_gap=$(calc "%.3f" "$last_commit - $prev_commit")
  last_interval=$(sent_between "$prev_commit" "$last_commit")
  sent_after_commit=$(sent_between "$last_commit")
  kill_after_commit=$(calc "%.3f" "$kill_at - $last_commit")
fi
run_launcher resume-2 "$work/resume"
check_tree resume-2 "$work/resume" "$work/game-1.hashes"
resume_second=$run_fetched_blobs
resume_wall=$run_wall
resume_again=$((resume_first + resume_second - install_fetched_blobs))
resume_killed_at=$(calc "%.0f" "100 * $resume_first / $install_fetched_blobs")
rm -rf "$work/resume"

# --- 4. update to version 2 --------------------------------------------------------------------------------------
echo "update to version 2"
changed=$("$python" "$here/bench/make_game_tree.py" change "$work/game" 0.04)
"$publisher" publish --key "$work/publisher.key" --version 2 ${PUBLISH_LEVEL:+--level "$PUBLISH_LEVEL"} \
  "$work/game" "$work/root" > "$work/publish-2.out" 2>&1 ||
  die "vx-publish publish failed: $(cat "$work/publish-2.out")"
(cd "$work/root" && find c -type f -printf '%s %p\n' | LC_ALL=C sort) > "$work/blobs-2.txt"
new_blob_bytes=$(LC_ALL=C comm -13 "$work/blobs-1.txt" "$work/blobs-2.txt" | sum_sizes)
new_blobs=$(LC_ALL=C comm -13 "$work/blobs-1.txt" "$work/blobs-2.txt" | wc -l)
tree_hashes "$work/game" > "$work/game-2.hashes"
v2_bytes=$(tree_bytes "$work/game")
drop_caches
update_from=$(log_lines)
run_launcher update "$work/install"
update_old_blobs=$(listed_bytes_since "$update_from" "$work/blobs-1.txt")
check_tree update "$work/install" "$work/game-2.hashes"
update_wall=$run_wall
update_fetched=$run_fetched
update_fetched_blobs=$run_fetched_blobs

# --- 5. repair of the intact install, tree in the page cache -----------------------------------------------------
echo "repair of the intact install"
find "$work/install" -type f -print0 | xargs -0 cat > /dev/null
run_launcher repair "$work/install" --repair
check_tree repair "$work/install" "$work/game-2.hashes"
repair_wall=$run_wall
repair_fetched=$run_fetched
# The engine's own verify pass: "verify: <files> files, <bytes> bytes, <n> reader(s)" ... "verify done in <ms> ms".
verify_ms=$(grep -o 'verify done in [0-9]* ms' "$engine_log" | tail -n 1 | awk '{ print $4 }')
verify_readers=$(grep -o '[0-9]* reader(s)' "$engine_log" | tail -n 1 | awk '{ print $1 }')

# --- the table ----------------------------------------------------------------------------------------------------
mb() { calc "%.1f" "$1 / 1e6"; }
rate() { calc "%.0f" "($2) > 0 ? $1 / 1e6 / ($2) : 0"; }
verdict() { awk "BEGIN { print ($1) ? \"met\" : \"missed\" }"; }
install_cp=$(calc "%.2f" "$cp_wall / $install_wall")
install_script=$(calc "%.2f" "$script_wall / $install_wall")
update_ratio=$(calc "%.2f" "$update_fetched / $new_blob_bytes")
# One checkpoint interval in bytes is what the download fetches in that time at the rate before the kill (the
# install's average rate when nothing finished in that second). On a fast download the commits come sooner, paced by
# the 64 MiB volume: what nginx sent between the killed run's last two commits is shown beside it, with the re-fetch
# split into what came after the last commit and what the fetch window held when it was made.
install_fetch_rate=$(calc "%.0f" "$install_fetched_blobs / $install_wall")
interval_rate=$kill_rate
interval_rate_source="fetched in the second before the kill"
if [ "$interval_rate" -eq 0 ]; then
  interval_rate=$install_fetch_rate
  interval_rate_source="the install's average fetch rate"
fi
checkpoint_interval=$(calc "%.0f" "$k_checkpoint_interval_s * $interval_rate")
interval_source="$k_checkpoint_interval_s s at $(mb "$interval_rate") MB/s, $interval_rate_source"

echo
echo "Install benchmark: $v1_files files, $(mb "$v1_bytes") MB ($v1_blobs blobs, $(mb "$v1_stored") MB stored);" \
  "nginx $("$nginx_bin" -v 2>&1 | sed 's/.*\///') on 127.0.0.1, TLS, HTTP/2"
if [ "$caches_dropped" = yes ]; then
  echo "The page cache was dropped before the fresh install, cp -r, the plain script, the killed install and the" \
    "update."
else
  echo "The page cache could NOT be dropped (needs root and a writable /proc/sys/vm/drop_caches): reads may hit it."
fi
echo "The launcher's $(grep -o 'volume: .*' "$engine_log" | head -n 1)"
echo "On a shared machine the figures are noisy: the fresh install and cp -r + sync are medians of $rounds runs" \
  "(${install_walls[*]} s and ${cp_walls[*]} s), the rest come from one run."
echo
fmt="%-40s %-34s %-48s %-9s %s\n"
printf "$fmt" "measure" "figure" "beside" "goal" ""
printf "$fmt" "fresh install (--console), median" "$install_wall s, $(rate "$v1_bytes" "$install_wall") MB/s" \
  "fetched $(mb "$install_fetched_blobs") MB of $(mb "$v1_stored") MB stored" "" ""
printf "$fmt" "  processor time, medians" "launcher $install_cpu s, nginx $server_cpu s" \
  "unused (idle or waiting for I/O): $unused_cpu s of $processors processors" "" ""
printf "$fmt" "  peak memory (max RSS)" "$(calc "%.1f" "$install_rss_kib / 1024") MiB" "" "" ""
printf "$fmt" "cp -r + sync, median" "$cp_wall s, $(rate "$v1_bytes" "$cp_wall") MB/s" "" "" ""
script_phases="$parallel at a time, $(mb "$script_bytes") MB out; sync from $script_fetch_wall s"
printf "$fmt" "plain script (curl|zstd, sync, b3sum)" "$script_wall s, $(rate "$v1_bytes" "$script_wall") MB/s" \
  "$script_phases, b3sum from $script_sync_wall s" "" ""
printf "$fmt" "install / cp (throughput)" "$install_cp" "cp $cp_wall s / install $install_wall s" ">= 0.80" \
  "$(verdict "$install_cp >= 0.8")"
printf "$fmt" "install / script (throughput)" "$install_script" "script $script_wall s / install $install_wall s" \
  ">= 1.80" "$(verdict "$install_script >= 1.8")"
printf "$fmt" "update (about 4 % changed)" "fetched $(mb "$update_fetched") MB in $update_wall s" \
  "new blobs: $new_blobs, $(mb "$new_blob_bytes") MB stored" "" ""
printf "$fmt" "  fetched / new blobs" "$update_ratio" \
  "blobs $(mb "$update_fetched_blobs") MB, $(mb "$update_old_blobs") MB of them in v1" "<= 1.10" \
  "$(verdict "$update_ratio <= 1.1")"
printf "$fmt" "  tree bytes rewritten for version 2" "$(mb "$changed") MB" \
  "$(calc "%.1f" "100 * $changed / $v1_bytes") % of the tree" "" ""
printf "$fmt" "repair of the intact install" "$repair_wall s, $(rate "$v2_bytes" "$repair_wall") MB/s read" \
  "$(mb "$v2_bytes") MB in the page cache; fetched $repair_fetched B" ">= 850" \
  "$(verdict "$v2_bytes / 1e6 / $repair_wall >= 850")"
printf "$fmt" "  the engine's verify pass alone" \
  "${verify_ms:-?} ms, $(rate "$v2_bytes" "${verify_ms:-0} / 1000") MB/s" \
  "${verify_readers:-?} reader(s), from the engine log" "" ""
printf "$fmt" "resume after SIGKILL at ~50 %" "fetched again $(mb "$resume_again") MB" \
  "killed at $resume_killed_at %: $(mb "$resume_first") MB, then $(mb "$resume_second") MB" \
  "<= $(mb "$checkpoint_interval")" "$(verdict "$resume_again <= $checkpoint_interval")"
printf "$fmt" "  one checkpoint interval" "$(mb "$checkpoint_interval") MB" "$interval_source" "" ""
if [ "$prev_commit" != 0 ]; then
  spacing_share=$(calc "%.2f" "$last_interval > 0 ? $resume_again / $last_interval : 0")
  printf "$fmt" "  between the last two commits" "$(mb "$last_interval") MB" \
    "sent in the $commit_gap s between them; fetched again / this: $spacing_share" "" ""
  printf "$fmt" "  sent after the last commit" "$(mb "$sent_after_commit") MB" \
    "killed $kill_after_commit s after it" "" ""
  printf "$fmt" "  sent before it, not yet written" "$(mb "$((resume_again - sent_after_commit))") MB" \
    "in the fetch window when it was made" "" ""
fi
