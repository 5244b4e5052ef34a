# Every benchmark once, with tiny counts, so that none of them rots. The figures of such
# a short run mean nothing and are not judged; bench/run without --quick measures.
set -euo pipefail
cd "$LIRVO_ROOT"
build="${LIRVO_BENCH_BUILD:-build}"
if [ ! -x "$build/bench/poll_bench" ] || [ ! -x "$build/bench/parser_bench" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
    -DLIRVO_WERROR=ON -DLIRVO_BENCH=ON
  cmake --build "$build" -j "$LIRVO_JOBS" --target poll_bench parser_bench talvane Lirvo_MPD
fi
bench/run --build "$build" --quick
