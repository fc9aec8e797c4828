#!/usr/bin/env bash
# Builds the image from the repository's Containerfile with podman on a local
# Debian 13 base and checks it: `--version`, the demo, `serve --demo` answering
# /healthz with 200 on the host, the image's own health check, and that it runs
# as its non-root user on a read-only root. Prints the image's size, what the
# runtime stage adds to its base and how long the build took.
#
# The base (Debian 13's python3.13, made with debootstrap and `podman import`)
# is kept as localhost/orvane-base:debian13 and made only when missing
# (ORVANE_BASE_IMAGE names another). The checked image and its containers are
# removed at the end.
#
# On a machine like CI's, podman runs with --runtime runc --cgroup-manager
# cgroupfs, explicit ulimits and the host's network; where podman cannot run
# at all this says so in one line and exits 0.
set -euo pipefail
cd "$(dirname "$0")/.."

podman=(podman --runtime runc --cgroup-manager cgroupfs)
# Podman's defaults would raise the limits beyond what runc may set here: the
# containers get this shell's open files and a few thousand processes (this
# shell's own process limit is refused too).
limits=(--ulimit "nofile=$(ulimit -Sn):$(ulimit -Hn)" --ulimit nproc=4096:4096)
base=${ORVANE_BASE_IMAGE:-localhost/orvane-base:debian13}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
image=localhost/orvane-check:$$
say() { echo "container-check: $*"; }
fail() { echo "container-check: FAILED: $*" >&2; exit 1; }

if ! command -v podman >/dev/null; then
  say "skipped: podman is not installed"; exit 0
fi
if ! probe=$("${podman[@]}" info 2>&1 >/dev/null); then
  say "skipped: podman cannot run here (${probe//$'\n'/ })"; exit 0
fi

containers=()
work=$(mktemp -d)
cleanup() {
  # -v: with the anonymous volume the image's VOLUME gave it.
  for c in "${containers[@]}"; do "${podman[@]}" rm -f -v -t 0 "$c" >/dev/null 2>&1 || true; done
  "${podman[@]}" rmi -f "$image" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# The base: Debian 13 with its own python3.13, without apt's caches.
if ! "${podman[@]}" image exists "$base"; then
  command -v debootstrap >/dev/null || fail "debootstrap is needed to make the Debian 13 base (apt-get install debootstrap)"
  start=$SECONDS
  debootstrap --variant=minbase --include=python3.13,python3.13-venv,ca-certificates trixie "$work/root" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log" >&2; fail "debootstrap of Debian 13"; }
  rm -rf "$work"/root/var/cache/apt/* "$work"/root/var/lib/apt/lists/*
  tar -C "$work/root" -c . | "${podman[@]}" import -q - "$base" >/dev/null
  rm -rf "$work/root"
  say "made the base $base in $((SECONDS - start)) s"
fi

# pip inside the build trusts what the host's pip trusts: its CA bundle, read-only.
bundle=${PIP_CERT:-$(pip3 config get global.cert 2>/dev/null || true)}
bundle=${bundle:-/etc/ssl/certs/ca-certificates.crt}
mounts=()
[[ -f $bundle ]] && mounts=(-v "$bundle:$bundle:ro")

start=$SECONDS
# Docker's format keeps HEALTHCHECK (OCI's has no such field); no layers are
# kept, so nothing of the build stage outlives the run.
"${podman[@]}" build --format docker --layers=false --network host "${limits[@]}" "${mounts[@]}" \
  --build-arg BASE_IMAGE="$base" -t "$image" -f Containerfile . >"$work/build.log" 2>&1 \
  || { tail -40 "$work/build.log" >&2; fail "podman build"; }
build_time=$((SECONDS - start))

# No timer for the health check (it needs systemd): it is run by hand below.
run=("${podman[@]}" run --rm --network host "${limits[@]}" --read-only --health-interval=disable)

# Podman's complaints that it has no systemd to time the health check with go
# to the error files, shown when a step fails: the check is run by hand below.
out=$("${run[@]}" "$image" --version 2>"$work/version.err") || { cat "$work/version.err" >&2; fail "orvane-watch --version"; }
[[ $out == "orvane-watch "* ]] || fail "--version said: $out"
say "ok: --version: ${out%%$'\n'*}"

"${run[@]}" "$image" --demo >"$work/demo.out" 2>"$work/demo.err" \
  || { tail -20 "$work/demo.err" >&2; fail "orvane-watch --demo"; }
grep -q "== Startup snapshot" "$work/demo.out" || fail "the demo showed no startup snapshot"
say "ok: --demo (read-only root)"

# serve --demo on a free port of the host's network, asked from the host.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
name=orvane-check-serve-$$
containers+=("$name")
"${podman[@]}" run -d --name "$name" --network host "${limits[@]}" --read-only --health-interval=disable "$image" \
  serve --demo --bind "127.0.0.1:$port" >/dev/null 2>"$work/serve.err" \
  || { cat "$work/serve.err" >&2; fail "serve --demo did not start"; }
status=
for _ in $(seq 60); do
  status=$(python3 - "$port" <<'PY' || true
import sys, urllib.error, urllib.request
try:
    print(urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/healthz", timeout=2).status)
except urllib.error.HTTPError as e:
    print(e.code)
except OSError:
    pass
PY
)
  [[ $status == 200 ]] && break
  sleep 1
done
[[ $status == 200 ]] || { "${podman[@]}" logs "$name" 2>&1 | tail -20 >&2; fail "/healthz answered '${status:-nothing}', not 200"; }
say "ok: serve --demo answers /healthz with 200 on the host"

"${podman[@]}" healthcheck run "$name" >/dev/null || fail "the image's HEALTHCHECK reports serve unhealthy"
say "ok: the image's HEALTHCHECK passes for serve"

configured=$("${podman[@]}" image inspect --format '{{.Config.User}}' "$image")
[[ $configured == 10001:10001 ]] || fail "the image's user is '$configured', not 10001:10001"
user=$("${podman[@]}" exec "$name" sh -c 'id -u; id -g')
[[ $user == $'10001\n10001' ]] || fail "runs as $user, not as 10001:10001"
[[ $("${podman[@]}" inspect --format '{{.HostConfig.ReadonlyRootfs}}' "$name") == true ]] \
  || fail "the container's root is not read-only"
# Not even root may write there (the user could not anyway).
if out=$("${podman[@]}" exec --user 0 "$name" touch /opt/orvane/x 2>&1); then fail "the root file system is writable"; fi
[[ $out == *"Read-only file system"* ]] || fail "writing to the root failed, but not for being read-only: $out"
"${podman[@]}" exec "$name" sh -c 'touch /var/lib/orvane/x && rm /var/lib/orvane/x' || fail "the volume is not writable for the image's user"
say "ok: runs as 10001:10001 (non-root), root read-only, /var/lib/orvane writable"

size() { "${podman[@]}" image inspect --format '{{.Size}}' "$1"; }
image_size=$(size "$image")
base_size=$(size "$base")
say "image $((image_size / 1000000)) MB; the runtime stage adds $(((image_size - base_size) / 1000000)) MB to its base ($((base_size / 1000000)) MB); built in $build_time s"
