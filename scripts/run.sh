#!/usr/bin/env bash
# Installs what is missing and builds the launcher (release configuration).
#
# With arguments: runs VexaDownloader with them.
#
# Without: shows the launcher's main job on this machine. It builds vx-publish too, makes a sample game in a
# temporary folder (seeded bytes, VX_DEMO_MB MiB, default 200), publishes it as version 1, serves the release on
# 127.0.0.1 with nginx over TLS and HTTP/2 (a test CA of its own, a free port), installs it with
# `VexaDownloader --console`, publishes version 2 (a few files changed, one dropped, one added), updates to it, and
# prints what each run did: files, requests and bytes fetched (from nginx's access log), time. Then nginx is
# stopped and the temporary folder removed; VX_DEMO_KEEP=1 keeps the folder and says where it is.
# Runs as an unprivileged user: nothing outside the temporary folder and the build folder is written.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$build" --target VexaDownloader -j"$(nproc)" >/dev/null
  exec "$build/app/VexaDownloader" "$@"
fi

echo "Building VexaDownloader and vx-publish (release) in $build ..."
cmake --build "$build" --target VexaDownloader vx-publish -j"$(nproc)" >/dev/null
launcher="$build/app/VexaDownloader"
publisher="$build/tools/publish/vx-publish"
python=/usr/bin/python3
megabytes=${VX_DEMO_MB:-200}
case "$megabytes" in '' | *[!0-9]*) echo "VX_DEMO_MB must be a number of MiB" >&2; exit 1 ;; esac
[ "$megabytes" -ge 8 ] || megabytes=8

work=$(mktemp -d "${TMPDIR:-/tmp}/vexaworks-demo.XXXXXX")
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  if [ "${VX_DEMO_KEEP:-0}" = 1 ]; then
    echo "Kept $work (game, release, install, nginx logs, launcher home)."
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The sample game: large files (one incompressible, one half text), music, and a few hundred small files. The same
# VX_DEMO_MB always gives the same bytes. "update" turns version 1 into version 2.
make_game() {
  "$python" - "$@" <<'PY'
import os, random, sys
game, mode, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
M = 1 << 20

def write(path, data):
    full = os.path.join(game, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)

def noise(size, seed):
    return random.Random(seed).randbytes(size)

def half_text(size, seed):
    rng, out, line = random.Random(seed), bytearray(), 0
    while len(out) < size:
        out += rng.randbytes(64 * 1024)
        text = bytearray()
        while len(text) < 64 * 1024:
            text += b"ironvale record %08d: terrain tile, lighting, spawn table\n" % line
            line += 1
        out += text[:64 * 1024]
    return bytes(out[:size])

if mode == "v1":
    big = max(2, mib * 3 // 10)
    write("bin/ironvale.bin", noise(big * M + 123, 1))
    write("rez/world.pak", half_text(max(2, mib * 4 // 10) * M, 2))
    for i in range(8):
        write("rez/music/track%02d.ogg" % i, noise(max(1, mib // 40) * M + i, 10 + i))
    for i in range(400):
        write("data/%02d/item%03d.json" % (i % 20, i), half_text(random.Random(i).randrange(200, 40000), 100 + i))
    write("data/empty.flag", b"")
else:
    for i in (3, 77, 150, 222, 399):
        write("data/%02d/item%03d.json" % (i % 20, i), half_text(9000 + i, 5000 + i))
    write("rez/music/track05.ogg", noise(max(1, mib // 40) * M + 99, 5100))
    os.remove(os.path.join(game, "data/11/item011.json"))
    write("data/new/patch-notes.txt", b"Version 2: new lighting in the north valley.\n" * 40)
    # One MiB in the middle of the world file changes; the rest of it is reused.
    path = os.path.join(game, "rez/world.pak")
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(path) // 2)
        f.write(noise(M, 5200))
PY
}

echo "Making a sample game of about $megabytes MiB in $work/game ..."
make_game "$work/game" v1 "$megabytes"
key=$("$publisher" keygen --kid 1 "$work/publisher.key")
publish() {
  "$publisher" publish --key "$work/publisher.key" --version "$1" --level 3 --threads "$(nproc)" \
    "$work/game" "$work/release" 2>/dev/null
}
echo -n "Publishing version 1: "
publish 1

# A test CA and a certificate for 127.0.0.1 signed by it; the launcher trusts the CA through SSL_CERT_FILE.
certs="$work/certs"
mkdir -p "$certs"
openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout "$certs/ca.key" \
  -out "$certs/ca.pem" -days 2 -subj "/CN=Vexaworks demo CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout "$certs/server.key" \
  -out "$certs/server.csr" -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  >"$certs/server.ext"
openssl x509 -req -in "$certs/server.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" -CAcreateserial \
  -out "$certs/server.pem" -days 2 -extfile "$certs/server.ext" 2>/dev/null

# nginx in the foreground, one process, everything it writes in $work/nginx. The port is one that was free a
# moment ago; when another program takes it first, nginx fails and the next port is tried.
srv="$work/nginx"
mkdir -p "$srv/temp"
free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=""
for _ in 1 2 3 4 5; do
  try=$(free_port)
  {
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    cat <<CONF
master_process off;
pid $srv/nginx.pid;
error_log $srv/error.log notice;
events { worker_connections 256; }
http {
  log_format demo '\$server_protocol \$status \$body_bytes_sent \$uri';
  access_log $srv/access.log demo;
  client_body_temp_path $srv/temp/client;
  proxy_temp_path $srv/temp/proxy;
  fastcgi_temp_path $srv/temp/fastcgi;
  uwsgi_temp_path $srv/temp/uwsgi;
  scgi_temp_path $srv/temp/scgi;
  types { application/json json; application/octet-stream bin; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$try ssl http2;
    ssl_certificate $certs/server.pem;
    ssl_certificate_key $certs/server.key;
    root $work/release;
    location / { }
  }
}
CONF
  } >"$srv/nginx.conf"
  /usr/sbin/nginx -e "$srv/error.log" -p "$srv" -c "$srv/nginx.conf" -g "daemon off;" >>"$srv/output.log" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 100); do
    if accepts "$try" || ! kill -0 "$nginx_pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  if kill -0 "$nginx_pid" 2>/dev/null && accepts "$try"; then
    port=$try
    break
  fi
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
done
if [ -z "$port" ]; then
  echo "nginx did not start:" >&2
  cat "$srv/error.log" "$srv/output.log" >&2 2>/dev/null || true
  exit 1
fi
base_url="https://127.0.0.1:$port/"
echo "Serving $work/release at $base_url (nginx, TLS, HTTP/2)"

home="$work/home"
mkdir -p "$home/data" "$work/run"
chmod 700 "$work/run"
: >"$srv/access.log"
summary=()
failed=0
# Runs the launcher once and adds a line to the summary: the requests nginx logged during the run, the blobs
# among them and the body bytes it sent.
install_run() {
  local name=$1 logged start end code
  logged=$(wc -l <"$srv/access.log")
  echo
  echo "== $name: VexaDownloader --console --base-url $base_url --trusted-key ${key:0:10}... --install-dir $work/install"
  start=$(date +%s.%N)
  set +e
  env -u LOCALAPPDATA -u SSL_CERT_DIR \
    HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$work/run" SSL_CERT_FILE="$certs/ca.pem" \
    "$launcher" --console --base-url "$base_url" --trusted-key "$key" --install-dir "$work/install"
  code=$?
  set -e
  end=$(date +%s.%N)
  sleep 0.2  # nginx writes a request's line once it has finished sending it
  local stats files same
  stats=$(tail -n +"$((logged + 1))" "$srv/access.log" | awk '
    { requests++; bytes += $3; if ($4 ~ /^\/c\//) blobs++; if ($1 == "HTTP/2.0") h2++ }
    END { printf "%d requests (%d over HTTP/2), %d blobs, %.1f MiB", requests, h2, blobs, bytes / 1048576 }')
  files=$(find "$work/install" -path "$work/install/.vxupdate" -prune -o -type f -print 2>/dev/null | wc -l)
  if diff -r --exclude=.vxupdate -q "$work/game" "$work/install" >/dev/null 2>&1; then
    same="same as the published game"
  else
    same="DIFFERS from the published game"
  fi
  summary+=("$(printf '%-22s exit %d  %6.1f s  %s fetched; %d files installed, %s' "$name" "$code" \
    "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" "$stats" "$files" "$same")")
  if [ "$code" -ne 0 ]; then failed=$code; fi
  return 0
}

install_run "install version 1"
if [ "$failed" -eq 0 ]; then
  echo
  echo "Version 2 changes five small files, one music track and 1 MiB in the middle of rez/world.pak, drops"
  echo "data/11/item011.json and adds data/new/patch-notes.txt."
  echo -n "Publishing version 2: "
  make_game "$work/game" v2 "$megabytes"
  publish 2
  install_run "update to version 2"
  install_run "check (nothing to do)"
fi

echo
echo "Summary (nginx's access log for the bytes fetched):"
printf '  %s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
  echo "The launcher ended with exit code $failed (see VexaDownloader --help); its log: $home/data/Vexaworks/Launcher/test-server/logs/engine.log"
  echo "Set VX_DEMO_KEEP=1 to keep the temporary folder for a look."
  exit "$failed"
fi
