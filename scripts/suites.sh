# Sourced by scripts/test and scripts/stress-tests (from the source root): how the two test suites
# are configured, built and run.
#   release: build/, RelWithDebInfo; unit, e2e, interop and valgrind constant-time tests
#   asan:    build-asan/, Debug with ASan+UBSan at -O1, the sanitizers' own advice: the tests run
#            twice as fast as at -O0 for an eighth more build time, and a fuzz target does more
#            runs in 12 s than it did in 20 s at -O0; unit tests and fuzz targets (the labels in
#            ASAN_EXCLUDE_LABELS, a ctest regex, default "slow", are left out)
# JOBS is the parallelism of builds and test runs.
# The suites keep line tables only (file and line in backtraces and sanitizer reports, no variable
# locations): full debug info costs about a fifth of the build time. Configure a build of your own
# for a debugger.

configure_release() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DPELUN_UNIT_ONLY=OFF -DPELUN_SANITIZE=OFF -DPELUN_FUZZ=OFF -DPELUN_BENCH=ON -DPELUN_TESTS=ON >/dev/null
}

configure_asan() {
  CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" \
    -DPELUN_SANITIZE=ON -DPELUN_FUZZ=ON -DPELUN_UNIT_ONLY=ON -DPELUN_BENCH=OFF \
    -DPELUN_FUZZ_SECONDS="${PELUN_FUZZ_SECONDS:-12}" >/dev/null
}

build_suite() {  # release | asan
  "configure_$1"
  cmake --build "$(suite_dir "$1")" -j "$JOBS"
}

# Seconds as 12m05s.
fmt_time() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

suite_dir() { if [ "$1" = release ]; then echo build; else echo build-asan; fi; }

# Runs one suite's tests in its build directory; extra arguments go to ctest.
run_suite() {  # release | asan [ctest arguments...]
  local suite=$1
  shift
  if [ "$suite" = release ]; then
    (cd build && ctest -j "$JOBS" --output-on-failure --timeout 1200 "$@")
  else
    (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest -j "$JOBS" --output-on-failure --timeout 1200 -LE "${ASAN_EXCLUDE_LABELS:-slow}" "$@")
  fi
}
