#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer into
# a venv of its own (.venv-sanitize) and runs the whole test suite under them
# against the ordinary python3.13. Fails on any sanitizer report, including one
# from a child process that a test starts. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")/shims:$PATH"

venv=.venv-sanitize
python3.13 -m venv "$venv"
"$venv/bin/pip" install -q -C cmake.define.ORVANE_SANITIZE=ON '.[test]'

# The interpreter is not instrumented, so the ASan runtime has to be loaded
# before anything else; libstdc++ too, or ASan cannot intercept the C++ runtime
# and aborts at the first C++ exception the module throws.
compiler=${CXX:-c++}
asan=$("$compiler" -print-file-name=libasan.so)
stdcxx=$("$compiler" -print-file-name=libstdc++.so)
for lib in "$asan" "$stdcxx"; do
  [[ -f $lib ]] || { echo "sanitize: $lib not found" >&2; exit 2; }
done

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT

# PYTHONMALLOC=malloc sends every object allocation through the instrumented
# malloc. Leak detection is off: the interpreter leaves objects behind at exit
# by design. Reports go to files, so that one from a child process counts too.
# ORVANE_SANITIZED tells tests with a wall-clock bound meant for the ordinary
# build that this one is slower.
run() {
  LD_PRELOAD="$asan:$stdcxx" \
  PYTHONMALLOC=malloc \
  ORVANE_SANITIZED=1 \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    "$venv/bin/python" "$@"
}

# A run without the runtimes in the process would pass without checking
# anything: the installed module must have brought both in.
run -c 'import bittensor_orvane.orvane
maps = open("/proc/self/maps").read()
assert "libasan" in maps and "libubsan" in maps, "the sanitizer runtimes are not loaded"'

# Tests that count allocated blocks mean nothing without the interpreter's own
# allocator: they are deselected here (and run in the ordinary pass), as are
# those that build an install, a wheel or an image of their own, which the
# sanitizers do not instrument. The
# instrumented build runs several times slower, so each test gets a longer
# time-out than in the ordinary pass (ORVANE_SANITIZE_TIMEOUT seconds; a
# --timeout among the arguments wins too). The test workers inherit the
# preloaded runtimes and the report paths.
status=0
run -m pytest -q -p no:cacheprovider -m "not leakcheck and not install" --timeout="${ORVANE_SANITIZE_TIMEOUT:-120}" "$@" || status=$?

if compgen -G "$reports/*" >/dev/null; then
  echo "sanitize: sanitizer reports:" >&2
  cat "$reports"/* >&2
  exit 1
fi
exit "$status"
