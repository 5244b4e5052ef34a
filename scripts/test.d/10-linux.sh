# The native build with g++, warnings as errors: every unit and integration test.
set -euo pipefail
cd "$LIRVO_ROOT"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ \
  -DLIRVO_WERROR=ON -DLIRVO_BENCH=ON
cmake --build build -j "$LIRVO_JOBS"
ctest --test-dir build --output-on-failure -j "$LIRVO_JOBS"
