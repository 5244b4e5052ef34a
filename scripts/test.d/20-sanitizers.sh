# The same tests built with clang under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the threaded ones under ThreadSanitizer.
set -euo pipefail
cd "$LIRVO_ROOT"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DLIRVO_WERROR=ON -DLIRVO_SANITIZE=address,undefined
cmake --build build-asan -j "$LIRVO_JOBS"
ctest --test-dir build-asan --output-on-failure -j "$LIRVO_JOBS"

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DLIRVO_WERROR=ON -DLIRVO_SANITIZE=thread
cmake --build build-tsan -j "$LIRVO_JOBS"
ctest --test-dir build-tsan --output-on-failure -j "$LIRVO_JOBS" -L threaded
