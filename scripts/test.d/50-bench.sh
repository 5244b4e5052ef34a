# Every benchmark once, with tiny counts, so that none of them rots. The figures of such
# a short run mean nothing and are not judged; bench/run without --quick measures.
# It reuses the build of the Linux stage, which has the benchmarks in it.
set -euo pipefail
# scripts/test sets these; a stage run by itself finds its own.
: "${LIRVO_ROOT:=$(cd "$(dirname "$0")/../.." && pwd)}"
: "${LIRVO_JOBS:=$(nproc)}"
cd "$LIRVO_ROOT"
bench/run --build "${LIRVO_BENCH_BUILD:-build}" --quick
