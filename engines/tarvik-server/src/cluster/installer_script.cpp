// The installer script that GET /install.sh serves and the install command of an invitation
// checks by its SHA-256. Its bytes are exactly the text between the delimiters.

#include "cluster/build_handover.hpp"
#include "runtime/log.hpp"

namespace tarvik::server {

namespace {

constexpr std::string_view kScript = R"tarvik_installer(#!/usr/bin/env bash
# Tarvik installer: sets up, upgrades, rolls back or removes a Tarvik server on Linux.
#
#   sudo bash install.sh (--url <base URL> | --from <dir>) [--version <v>] [--port 7900]
#        [--public-url <url>] [--tls-cert <pem> --tls-key <pem>] [--no-encrypt] [--no-firewall]
#        [--backup-every <hours>] [--backup-keep <n>] [--pg-port <p>] [--redis-port <p>]
#        [--kafka-port <p>] [--join '<invitation>' [--mesh-port 7960]]
#        With --join and no --url/--from the build comes from the inviting server, checked
#        against the SHA-256 the invitation carries; no release source is needed.
#   sudo bash install.sh --upgrade (--url <base URL> | --from <dir>) [--version <v>]
#   sudo bash install.sh --rollback
#   sudo bash install.sh --uninstall [--purge]
#
# A release is tarvik-<version>-<arch>-linux.tar.gz with SHA256SUMS and SHA256SUMS.sig. The
# signature over SHA256SUMS is checked against the built-in Tarvik release key (or
# --trust-key <pem> for your own builds) before anything is installed, then the archive's
# checksum; nothing unverified is run.
#
set -euo pipefail

RELEASE_KEY='-----BEGIN PUBLIC KEY-----
MCowBQYDK2VwAyEAqIuoGrZTvXqJ9TL2AFke3UawuENmiHPzZzXTHn1maZo=
-----END PUBLIC KEY-----'

BIN=/usr/local/bin/tarvik
ETC=/etc/tarvik
VAR=/var/lib/tarvik
ENV_FILE="$ETC/tarvik.env"
SERVICE_USER=tarvik
SERVICE=tarvik
UNIT=/etc/systemd/system/tarvik.service
RUN_DIR=/run/tarvik
PID_FILE="$RUN_DIR/tarvik.pid"

URL=""
FROM=""
VERSION="latest"
PORT=7900
PG_PORT=""
REDIS_PORT=""
KAFKA_PORT=""
JOIN=""
MESH_PORT=7960
PUBLIC_URL=""
TLS_CERT=""
TLS_KEY=""
ENCRYPT=1
FIREWALL=1
BACKUP_EVERY=24
BACKUP_KEEP=7
TRUST_KEY=""
MODE=install
PURGE=0

say()  { printf '\033[1m==>\033[0m %s\n' "$*"; }
warn() { printf '\033[33mwarning:\033[0m %s\n' "$*" >&2; }
die()  { printf '\033[31merror:\033[0m %s\n' "$*" >&2; exit 1; }

while [ $# -gt 0 ]; do
  case "$1" in
    --url) URL="$2"; shift 2 ;;
    --from) FROM="$2"; shift 2 ;;
    --version) VERSION="$2"; shift 2 ;;
    --port) PORT="$2"; shift 2 ;;
    --pg-port) PG_PORT="$2"; shift 2 ;;
    --redis-port) REDIS_PORT="$2"; shift 2 ;;
    --kafka-port) KAFKA_PORT="$2"; shift 2 ;;
    --join) JOIN="$2"; shift 2 ;;
    --mesh-port) MESH_PORT="$2"; shift 2 ;;
    --public-url) PUBLIC_URL="$2"; shift 2 ;;
    --tls-cert) TLS_CERT="$2"; shift 2 ;;
    --tls-key) TLS_KEY="$2"; shift 2 ;;
    --no-encrypt) ENCRYPT=0; shift ;;
    --no-firewall) FIREWALL=0; shift ;;
    --backup-every) BACKUP_EVERY="$2"; shift 2 ;;
    --backup-keep) BACKUP_KEEP="$2"; shift 2 ;;
    --trust-key) TRUST_KEY="$2"; shift 2 ;;
    --upgrade) MODE=upgrade; shift ;;
    --rollback) MODE=rollback; shift ;;
    --uninstall) MODE=uninstall; shift ;;
    --purge) PURGE=1; shift ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done

# ---- checks before any mode ----------------------------------------------------------------
[ "$(id -u)" -eq 0 ] || die "run as root (sudo bash install.sh …)"
[ "$(uname -s)" = "Linux" ] || die "Tarvik servers run on Linux"
case "$(uname -m)" in
  x86_64|amd64) ARCH=x86_64 ;;
  aarch64|arm64) ARCH=aarch64 ;;
  *) die "unsupported CPU $(uname -m); x86_64 and aarch64 are supported" ;;
esac
OS_NAME="Linux"
if [ -r /etc/os-release ]; then
  OS_NAME="$(. /etc/os-release && printf '%s' "${PRETTY_NAME:-Linux}")"
fi
HAVE_SYSTEMD=0
if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then HAVE_SYSTEMD=1; fi

need() {
  local missing=() c
  for c in "$@"; do command -v "$c" >/dev/null 2>&1 || missing+=("$c"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  if command -v apt-get >/dev/null 2>&1; then
    say "installing ${missing[*]}"
    local pkgs=() m
    for m in "${missing[@]}"; do
      case "$m" in sha256sum|base64|install|id|uname|df) pkgs+=(coreutils) ;; *) pkgs+=("$m") ;; esac
    done
    DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${pkgs[@]}" >/dev/null
  elif command -v dnf >/dev/null 2>&1; then
    say "installing ${missing[*]}"
    dnf install -y -q "${missing[@]}" >/dev/null
  else
    die "please install: ${missing[*]}"
  fi
}

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# ---- service control ------------------------------------------------------------------------
service_start() {
  if [ "$HAVE_SYSTEMD" = 1 ]; then
    systemctl start "$SERVICE"
  else
    mkdir -p "$RUN_DIR"
    chown "$SERVICE_USER:$SERVICE_USER" "$RUN_DIR"
    local envs=() line
    while IFS= read -r line; do
      case "$line" in ''|'#'*) continue ;; *=*) envs+=("$line") ;; esac
    done < "$ENV_FILE"
    runuser -u "$SERVICE_USER" -- env "${envs[@]}" "$BIN" serve >> "$VAR/tarvik.log" 2>&1 &
    echo $! > "$PID_FILE"
  fi
}

service_stop() {
  if [ "$HAVE_SYSTEMD" = 1 ]; then
    systemctl stop "$SERVICE" 2>/dev/null || true
  elif [ -f "$PID_FILE" ]; then
    local pid i
    pid="$(cat "$PID_FILE")"
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    rm -f "$PID_FILE"
  fi
}

healthy() {
  for _ in $(seq 1 60); do
    if curl -fsk --max-time 2 "https://127.0.0.1:$PORT/v1/health" >/dev/null 2>&1; then return 0; fi
    sleep 0.5
  done
  return 1
}

show_log() {
  if [ "$HAVE_SYSTEMD" = 1 ]; then
    journalctl -u "$SERVICE" -n 20 --no-pager || true
  elif [ -f "$VAR/tarvik.log" ]; then
    tail -n 20 "$VAR/tarvik.log" || true
  fi
}

current_port() {
  local p=""
  [ -f "$ENV_FILE" ] && p="$(sed -n 's/^TARVIK_LISTEN=.*:\([0-9]*\)$/\1/p' "$ENV_FILE" | head -n 1)"
  printf '%s' "${p:-7900}"
}

# ---- fetching a build -----------------------------------------------------------------------
# The invitation's JSON: URL-safe base64 after the prefix, its padding put back.
INV_JSON=""
decode_invitation() {
  local body="${JOIN#tarvik-join:}"
  body="$(printf '%s' "$body" | tr '_-' '/+')"
  while [ $(( ${#body} % 4 )) -ne 0 ]; do body="$body="; done
  INV_JSON="$(printf '%s' "$body" | base64 -d 2>/dev/null)" || die "the invitation is damaged; copy it again from the Wardhall"
}

# The first "name":"text" of the invitation; empty when it has none.
invitation_field() {
  printf '%s' "$INV_JSON" | grep -o "\"$1\":\"[^\"]*\"" | head -n 1 | sed 's/^"[^"]*":"\(.*\)"$/\1/' || true
}

fetch_from_cluster() {
  case "$JOIN" in tarvik-join:*) ;; *) die "--join takes the invitation from the Wardhall (it starts with tarvik-join:)" ;; esac
  decode_invitation
  local api token bin arch
  api="$(invitation_field api)"
  token="$(invitation_field token)"
  bin="$(invitation_field bin)"
  arch="$(invitation_field arch)"
  if [ -z "$api" ] || [ -z "$token" ] || [ -z "$bin" ]; then
    die "this invitation has no download address; install with --url or --from, then run: tarvik join '<invitation>'"
  fi
  if [ -n "$arch" ] && [ "$arch" != "$ARCH" ]; then die "the cluster runs $arch builds; this machine is $ARCH"; fi
  say "downloading this cluster's Tarvik build from $api"
  # The member's certificate is not checked: the download is checked against the invitation.
  curl -fsSLk -o "$WORK/tarvik" "${api%/}/v1/cluster/binary?token=$token" \
    || die "cannot download the build from $api (has the invitation expired?)"
  [ "$(sha256sum "$WORK/tarvik" | awk '{print $1}')" = "$bin" ] \
    || die "the downloaded build does not match the invitation; nothing was installed"
  say "build verified (sha256 ${bin:0:16}…)"
  chmod +x "$WORK/tarvik"
  "$WORK/tarvik" version >/dev/null 2>&1 || die "the downloaded binary does not run on this system"
  NEW_BIN="$WORK/tarvik"
}

fetch_release() {
  if [ -n "$JOIN" ] && [ -z "$URL" ] && [ -z "$FROM" ]; then fetch_from_cluster; return; fi
  local base=""
  if [ -n "$FROM" ]; then
    [ -d "$FROM" ] || die "--from $FROM is not a directory"
    cp "$FROM/SHA256SUMS" "$FROM/SHA256SUMS.sig" "$WORK/" 2>/dev/null || die "$FROM needs SHA256SUMS and SHA256SUMS.sig"
  else
    [ -n "$URL" ] || die "say where releases come from: --url <base URL> or --from <dir>"
    base="${URL%/}"
    [ "$VERSION" = "latest" ] || base="$base/$VERSION"
    curl -fsSL --proto '=https' --tlsv1.2 -o "$WORK/SHA256SUMS" "$base/SHA256SUMS" \
      || curl -fsSL -o "$WORK/SHA256SUMS" "$base/SHA256SUMS" || die "cannot download $base/SHA256SUMS"
    curl -fsSL -o "$WORK/SHA256SUMS.sig" "$base/SHA256SUMS.sig" || die "cannot download the signature"
  fi
  local key="$WORK/release-key.pem"
  if [ -n "$TRUST_KEY" ]; then
    warn "trusting $TRUST_KEY instead of the Tarvik release key"
    cp "$TRUST_KEY" "$key"
  else
    printf '%s\n' "$RELEASE_KEY" > "$key"
  fi
  openssl pkeyutl -verify -pubin -inkey "$key" -rawin -in "$WORK/SHA256SUMS" -sigfile "$WORK/SHA256SUMS.sig" \
    >/dev/null 2>&1 || die "the release signature is invalid; nothing was installed"
  say "release signature verified"
  local name
  name="$(awk -v a="$ARCH" '$2 ~ "^tarvik-[^ ]*-" a "-linux\\.tar\\.gz$" {print $2; exit}' "$WORK/SHA256SUMS")"
  [ -n "$name" ] || die "this release has no build for $ARCH"
  if [ -n "$FROM" ]; then
    cp "$FROM/$name" "$WORK/$name" 2>/dev/null || die "missing $FROM/$name"
  else
    curl -fsSL -o "$WORK/$name" "$base/$name" || die "cannot download $name"
  fi
  (cd "$WORK" && grep "  $name\$" SHA256SUMS | sha256sum -c - >/dev/null 2>&1) \
    || die "$name does not match its signed checksum; nothing was installed"
  say "checksum verified for $name"
  mkdir -p "$WORK/unpacked"
  tar -xzf "$WORK/$name" -C "$WORK/unpacked" --no-same-owner
  local found
  found="$(find "$WORK/unpacked" -maxdepth 2 -type f -name tarvik | head -n 1)"
  [ -n "$found" ] || die "the archive has no tarvik binary"
  chmod +x "$found"
  "$found" version >/dev/null 2>&1 || die "the downloaded binary does not run on this system"
  NEW_BIN="$found"
}

version_of() { "$1" version 2>/dev/null | awk '{print $2}'; }

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") >/dev/null 2>&1; }

# ---- modes ----------------------------------------------------------------------------------
CREATED_USER=0
undo_install() {
  warn "the install failed; removing what it created"
  service_stop
  if [ "$HAVE_SYSTEMD" = 1 ]; then
    systemctl disable "$SERVICE" >/dev/null 2>&1 || true
    rm -f "$UNIT"
    systemctl daemon-reload || true
  fi
  rm -rf "$BIN" "$ETC" "$VAR"
  if [ "$CREATED_USER" = 1 ]; then userdel "$SERVICE_USER" >/dev/null 2>&1 || true; fi
}

write_unit() {
  cat > "$UNIT" <<UNIT
[Unit]
Description=Tarvik data platform
After=network-online.target
Wants=network-online.target

[Service]
User=$SERVICE_USER
Group=$SERVICE_USER
EnvironmentFile=$ENV_FILE
ExecStart=$BIN serve
Restart=on-failure
RestartSec=2
LimitNOFILE=262144
NoNewPrivileges=yes
ProtectSystem=strict
ProtectHome=yes
PrivateTmp=yes
PrivateDevices=yes
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectControlGroups=yes
RestrictSUIDSGID=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX
RestrictNamespaces=yes
RestrictRealtime=yes
ProtectClock=yes
ProtectHostname=yes
ProtectKernelLogs=yes
ProtectProc=invisible
ProcSubset=all
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallFilter=~@privileged @resources
RemoveIPC=yes
KeyringMode=private
DevicePolicy=closed
CapabilityBoundingSet=
AmbientCapabilities=
ReadWritePaths=$VAR
ReadOnlyPaths=$ETC
UMask=0027

[Install]
WantedBy=multi-user.target
UNIT
}

do_install() {
  if [ -x "$BIN" ] && [ -f "$ENV_FILE" ]; then die "Tarvik is already installed; use --upgrade, --rollback or --uninstall"; fi
  need curl tar openssl sha256sum base64 awk sed grep install
  say "installing Tarvik on $OS_NAME ($ARCH)"
  local mem_mb disk_mb
  mem_mb=$(( $(awk '/^MemTotal:/ {print $2}' /proc/meminfo) / 1024 ))
  [ "$mem_mb" -ge 512 ] || warn "only ${mem_mb} MB of memory; 1 GB or more is recommended"
  if port_in_use "$PORT"; then die "port $PORT is already in use; choose another with --port"; fi
  local flag p
  for flag in "pg:$PG_PORT" "redis:$REDIS_PORT" "kafka:$KAFKA_PORT"; do
    p="${flag#*:}"
    [ -n "$p" ] || continue
    case "$p" in *[!0-9]*) die "--${flag%%:*}-port needs a port number" ;; esac
    if port_in_use "$p"; then die "port $p is already in use; choose another with --${flag%%:*}-port"; fi
  done
  # The release is fetched and verified in the scratch folder first, so that a wrong source
  # or invitation is told before the host's own limits.
  fetch_release
  mkdir -p "$(dirname "$VAR")"
  disk_mb=$(df -Pm "$(dirname "$VAR")" | awk 'NR==2 {print $4}')
  [ "$disk_mb" -ge 1024 ] || die "only ${disk_mb} MB free on $(dirname "$VAR"); 1 GB is the minimum"
  trap 'rc=$?; if [ $rc -ne 0 ]; then undo_install; fi; rm -rf "$WORK"' EXIT

  say "creating the $SERVICE_USER service account"
  if ! id "$SERVICE_USER" >/dev/null 2>&1; then
    useradd --system --home-dir "$VAR" --shell /usr/sbin/nologin "$SERVICE_USER"
    CREATED_USER=1
  fi
  install -d -m 0750 -o "$SERVICE_USER" -g "$SERVICE_USER" "$VAR" "$VAR/backups" "$VAR/data"
  install -d -m 0750 -o root -g "$SERVICE_USER" "$ETC" "$ETC/tls"
  install -m 0755 "$NEW_BIN" "$BIN"

  say "configuring TLS"
  if [ -n "$TLS_CERT" ] && [ -n "$TLS_KEY" ]; then
    install -m 0644 "$TLS_CERT" "$ETC/tls/cert.pem"
    install -m 0640 -g "$SERVICE_USER" "$TLS_KEY" "$ETC/tls/key.pem"
  else
    local cn short san a
    short="$(hostname -s 2>/dev/null || hostname)"
    cn="$(hostname -f 2>/dev/null || printf '%s' "$short")"
    san="DNS:$short,DNS:localhost,IP:127.0.0.1"
    for a in $(hostname -I 2>/dev/null || true); do san="$san,IP:$a"; done
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 \
      -subj "/CN=$cn" -addext "subjectAltName=$san" \
      -keyout "$ETC/tls/key.pem" -out "$ETC/tls/cert.pem" >/dev/null 2>&1
    chmod 0644 "$ETC/tls/cert.pem"
    chmod 0640 "$ETC/tls/key.pem"
    chgrp "$SERVICE_USER" "$ETC/tls/key.pem"
    warn "using a self-signed certificate; replace $ETC/tls/cert.pem and key.pem with a real one"
  fi

  if [ -z "$PUBLIC_URL" ]; then
    local first
    first="$(hostname -I 2>/dev/null | awk '{print $1}')"
    PUBLIC_URL="https://${first:-127.0.0.1}:$PORT"
  fi
  PUBLIC_URL="${PUBLIC_URL%/}"

  say "initializing storage"
  local init_args=(init --data "$VAR/data" --public-url "$PUBLIC_URL") out admin_key setup_link
  if [ "$ENCRYPT" = 1 ]; then
    (umask 027; openssl rand -hex 32 > "$ETC/master.key")
    chown "root:$SERVICE_USER" "$ETC/master.key"
    chmod 0640 "$ETC/master.key"
    init_args+=(--encrypt --key-file "$ETC/master.key")
  fi
  out="$(runuser -u "$SERVICE_USER" -- "$BIN" "${init_args[@]}" 2>&1)" || die "init failed: $out"
  admin_key="$(printf '%s\n' "$out" | grep '^Admin key' | head -n 1 | sed 's/^[^:]*: //')"
  setup_link="$(printf '%s\n' "$out" | grep -o 'https\?://[^ ]*/setup#[^ ]*' | head -n 1)"
  [ -n "$admin_key" ] && [ -n "$setup_link" ] || die "init did not finish: $out"
  (umask 077; printf '%s\n' "$admin_key" > "$ETC/admin-key")
  chmod 0600 "$ETC/admin-key"

  {
    echo "# Tarvik settings; restart the service after changing them (systemctl restart tarvik)"
    echo "TARVIK_DATA=$VAR/data"
    echo "TARVIK_PUBLIC_URL=$PUBLIC_URL"
    echo "TARVIK_LISTEN=0.0.0.0:$PORT"
    echo "TARVIK_TLS_CERT=$ETC/tls/cert.pem"
    echo "TARVIK_TLS_KEY=$ETC/tls/key.pem"
    echo "TARVIK_BACKUP_DIR=$VAR/backups"
    echo "TARVIK_BACKUP_EVERY_HOURS=$BACKUP_EVERY"
    echo "TARVIK_BACKUP_KEEP=$BACKUP_KEEP"
    if [ "$ENCRYPT" = 1 ]; then echo "TARVIK_KEY_FILE=$ETC/master.key"; fi
    if [ -n "$PG_PORT" ]; then echo "TARVIK_PG_LISTEN=0.0.0.0:$PG_PORT"; fi
    if [ -n "$REDIS_PORT" ]; then echo "TARVIK_CACHE_LISTEN=0.0.0.0:$REDIS_PORT"; fi
    if [ -n "$KAFKA_PORT" ]; then echo "TARVIK_KAFKA_LISTEN=0.0.0.0:$KAFKA_PORT"; fi
    echo "TARVIK_MESH_LISTEN=0.0.0.0:$MESH_PORT"
  } > "$ENV_FILE"
  chown "root:$SERVICE_USER" "$ENV_FILE"
  chmod 0640 "$ENV_FILE"

  if [ "$HAVE_SYSTEMD" = 1 ]; then
    say "installing the systemd service"
    write_unit
    systemctl daemon-reload
    systemctl enable "$SERVICE" >/dev/null 2>&1
  else
    warn "no systemd here; Tarvik runs in the background but will not start at boot"
  fi

  if [ "$FIREWALL" = 1 ]; then
    local open
    for open in "$PORT" $PG_PORT $REDIS_PORT $KAFKA_PORT "$MESH_PORT"; do
      if command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | grep -q '^Status: active'; then
        ufw allow "$open/tcp" >/dev/null
        say "firewall: opened $open/tcp in ufw"
      elif command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then
        firewall-cmd --permanent --add-port="$open/tcp" >/dev/null
        firewall-cmd --reload >/dev/null
        say "firewall: opened $open/tcp in firewalld"
      else
        say "firewall: none active; make sure port $open/tcp is reachable"
      fi
    done
  fi

  if [ -n "$JOIN" ]; then
    say "joining the cluster"
    local joined
    joined="$(runuser -u "$SERVICE_USER" -- env TARVIK_DATA="$VAR/data" TARVIK_PUBLIC_URL="$PUBLIC_URL" \
      TARVIK_MESH_LISTEN="0.0.0.0:$MESH_PORT" "$BIN" join "$JOIN" 2>&1)" || die "could not join: $joined"
    say "${joined%% Start or restart*}"
  fi

  say "starting Tarvik"
  service_start
  if ! healthy; then show_log; die "Tarvik did not become healthy on port $PORT"; fi
  trap 'rm -rf "$WORK"' EXIT

  say "Tarvik $(version_of "$BIN") is running"
  say "console: $PUBLIC_URL"
  say "setup link (works once, for 7 days; sudo tarvik setup-link makes a new one): $setup_link"
  say "the server admin key is in $ETC/admin-key (readable by root only)"
  if [ -n "$PG_PORT" ]; then say "PostgreSQL over TLS on port $PG_PORT"; fi
  if [ -n "$REDIS_PORT" ]; then say "Redis (rediss) on port $REDIS_PORT"; fi
  if [ -n "$KAFKA_PORT" ]; then say "Kafka (SASL_SSL) on port $KAFKA_PORT"; fi
  if [ "$ENCRYPT" = 1 ]; then say "the master key is $ETC/master.key; keep a copy apart from the backups"; fi
  say "backups every $BACKUP_EVERY hours into $VAR/backups, the last $BACKUP_KEEP kept"
}

do_upgrade() {
  [ -x "$BIN" ] || die "Tarvik is not installed"
  PORT="$(current_port)"
  need curl tar openssl sha256sum awk sed grep install
  fetch_release
  local old new
  old="$(version_of "$BIN")"
  new="$(version_of "$NEW_BIN")"
  say "upgrading $old to $new"
  service_stop
  cp -p "$BIN" "$BIN.previous"
  install -m 0755 "$NEW_BIN" "$BIN"
  service_start
  if healthy; then say "upgraded to $new; the previous version is kept for --rollback"; return; fi
  show_log
  warn "$new did not become healthy; rolling back to $old"
  service_stop
  install -m 0755 "$BIN.previous" "$BIN"
  service_start
  healthy || die "the rollback to $old did not become healthy either; see the log above"
  die "upgrade failed; $old is running again"
}

do_rollback() {
  [ -f "$BIN.previous" ] || die "there is no previous version to roll back to"
  PORT="$(current_port)"
  service_stop
  cp -p "$BIN" "$BIN.rolled-back"
  install -m 0755 "$BIN.previous" "$BIN"
  service_start
  if ! healthy; then show_log; die "the previous version did not become healthy"; fi
  say "rolled back to $(version_of "$BIN")"
}

do_uninstall() {
  service_stop
  if [ "$HAVE_SYSTEMD" = 1 ]; then
    systemctl disable "$SERVICE" >/dev/null 2>&1 || true
    rm -f "$UNIT"
    systemctl daemon-reload || true
  fi
  rm -f "$BIN" "$BIN.previous" "$BIN.rolled-back"
  if [ "$PURGE" = 1 ]; then
    rm -rf "$VAR" "$ETC"
    userdel "$SERVICE_USER" >/dev/null 2>&1 || true
    say "Tarvik, its data, keys and backups are removed"
  else
    say "Tarvik is removed; data and backups remain in $VAR and keys in $ETC (use --purge to delete them)"
  fi
}

case "$MODE" in
  install) do_install ;;
  upgrade) do_upgrade ;;
  rollback) do_rollback ;;
  uninstall) do_uninstall ;;
esac
)tarvik_installer";

}  // namespace

// The view points to static storage and stays valid for the life of the program. A checksum for
// the install command has to cover this whole view, from the shebang to the newline after the
// final esac. Changing even one byte of the script changes the sum, and a command handed out with
// the earlier sum then stops at its sha256sum check instead of running the new text.
std::string_view installer_script() { return kScript; }

}  // namespace tarvik::server
