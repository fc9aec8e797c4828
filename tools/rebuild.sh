#!/usr/bin/env bash
# The inner loop after a C++ edit: builds the module incrementally in
# build/dev (configured on the first run) and puts it into .venv, where the
# tests import it from. Seconds instead of a whole `pip install`. Host Python
# files need no step: the tests import them from the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
python=.venv/bin/python
[[ -x $python ]] || { echo "rebuild: no .venv yet; run the README's test command once" >&2; exit 2; }
if [[ ! -f build/dev/CMakeCache.txt ]]; then
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S . -B build/dev "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$PWD/$python" >/dev/null
fi
cmake --build build/dev
target=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')/bittensor_orvane
cp build/dev/orvane.*.so "$target/"
echo "rebuild: $(ls build/dev/orvane.*.so) -> $target"
