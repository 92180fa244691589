# The set-up the side-by-side bench scripts share, sourced by them: a scratch folder in `work`,
# every server whose pid a script adds to `pids` stopped and the folder removed on exit, and
# `free_port` for a loopback port nobody holds.
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
