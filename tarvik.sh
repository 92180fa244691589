#!/usr/bin/env bash
# Tarvik's one entry point for developers and CI.
#   ./tarvik.sh serve [serve options]   build (optimised) and serve ./data on 127.0.0.1:7900
#   ./tarvik.sh test  [ctest options]   build with ASan+UBSan and run every test, then tsan
#   ./tarvik.sh tsan  [ctest options]   the page store's, commit queue's, a spread share's and the mesh's tests under TSan
#   ./tarvik.sh build                   optimised build with debug info
#   ./tarvik.sh bench [filter]          optimised build, then run the benchmarks in bench/
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
# TARVIK_JOBS=n builds with fewer parallel jobs (a small machine, or one busy with other work).
jobs=${TARVIK_JOBS:-$(nproc)}
# Let ccache share results between checkouts in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

ensure_deps() { scripts/install-deps; }

configure() {
  local dir=$1; shift
  # Thin archives and compressed debug sections: a sanitizer build with full debug info
  # otherwise holds every object twice and takes about 10 GB.
  cmake -S "$root" -B "$dir" -G Ninja \
    -DCMAKE_CXX_ARCHIVE_CREATE="<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>" \
    -DCMAKE_CXX_ARCHIVE_APPEND="<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>" \
    -DCMAKE_C_ARCHIVE_CREATE="<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>" \
    -DCMAKE_C_ARCHIVE_APPEND="<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>" \
    -DCMAKE_EXE_LINKER_FLAGS="-Wl,--compress-debug-sections=zlib" "$@" >/dev/null
}

# With target names, builds only those (serve needs only the executable, not every test).
build_release() {
  configure build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_BENCH=ON
  cmake --build build/release -j "$jobs" ${1:+--target "$@"}
}

# Every libFuzzer target runs briefly on each test run; a crash fails the run.
run_fuzzers() {
  compgen -G "engines/*/fuzz/*_fuzz.cpp" >/dev/null || return 0
  # -O1 with line tables only: quick to build, fast enough to fuzz, readable stack traces.
  configure build/fuzz -DCMAKE_BUILD_TYPE=Debug -DTARVIK_FUZZ=ON \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
  cmake --build build/fuzz -j "$jobs" --target fuzzers
  local seconds=${TARVIK_FUZZ_SECONDS:-20} f seeds work
  for f in build/fuzz/fuzzers/*_fuzz; do
    # New inputs go to a scratch folder; the committed seed corpus is only read.
    seeds=$(dirname "$(compgen -G "engines/*/fuzz/$(basename "$f").cpp" | head -n1)")/corpus/$(basename "$f")
    work=$(mktemp -d)
    echo "== fuzzing $(basename "$f") for ${seconds}s"
    if [ -d "$seeds" ]; then
      "$f" -max_total_time="$seconds" "$work" "$seeds" 2>&1 | tail -n 3
    else
      "$f" -max_total_time="$seconds" "$work" 2>&1 | tail -n 3
    fi
    rm -rf "$work"
  done
}

# The tests whose threads share a store or a mesh member, built with ThreadSanitizer (only those targets).
run_tsan() {
  configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DTARVIK_TSAN=ON \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g"
  cmake --build build/tsan -j "$jobs"
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp} \
    ctest --test-dir build/tsan -j "$jobs" --output-on-failure --timeout 600 "$@"
}

cmd=${1:-help}
[ $# -gt 0 ] && shift
case "$cmd" in
  build)
    ensure_deps
    build_release
    ;;
  serve)
    # The build's steps and warnings go to a log, so that what the server says stays on screen.
    mkdir -p build
    log=build/serve-build.log
    ensure_deps
    echo "tarvik.sh: building (steps in $log)"
    if ! build_release tarvik >"$log" 2>&1; then
      tail -n 40 "$log" >&2
      echo "tarvik.sh: the build failed; the whole log is $log" >&2
      exit 1
    fi
    bin=build/release/engines/tarvik-server/tarvik
    if [ ! -e data/system.tarvik ]; then
      mkdir -p data
      # init prints the admin key and setup link once; a build that cannot initialise yet still serves.
      "$bin" init --data ./data || echo "tarvik.sh: ./data is not initialised; serving what this build has" >&2
    fi
    # Every front listens from the first start, on loopback; options given here override these.
    export TARVIK_PG_LISTEN=${TARVIK_PG_LISTEN:-127.0.0.1:7932}
    export TARVIK_CACHE_LISTEN=${TARVIK_CACHE_LISTEN:-127.0.0.1:7933}
    export TARVIK_KAFKA_LISTEN=${TARVIK_KAFKA_LISTEN:-127.0.0.1:7934}
    exec "$bin" serve --data ./data --listen 127.0.0.1:7900 "$@"
    ;;
  test)
    ensure_deps
    # -O1 keeps the sanitized tests quick enough for CI while still catching what ASan catches.
    configure build/asan -DCMAKE_BUILD_TYPE=Debug -DTARVIK_SANITIZE=ON \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g"
    cmake --build build/asan -j "$jobs"
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    run_fuzzers
    # The tests that run several sanitized servers at once (cluster members, a replica and its
    # primary, a long index build) wait on their peers' answers within set times. Side by side
    # with everything else on a loaded machine they can miss them, so they get a pass of their
    # own at half the parallelism.
    # A choice of tests of the caller's own (-R) runs once as given: ctest keeps only the last
    # -R, so the second pass would run the whole choice again.
    heavy='^(Spread|Cluster|Replication|SearchBuildAtAStop)'
    if printf '%s\n' "$@" | grep -qx -- '-R\|--tests-regex'; then
      ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600 "$@"
    else
      ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 600 -E "$heavy" "$@"
      ctest --test-dir build/asan -j "$(( (jobs + 1) / 2 ))" --output-on-failure --timeout 600 -R "$heavy" "$@"
    fi
    run_tsan
    ;;
  tsan)
    ensure_deps
    run_tsan "$@"
    ;;
  bench)
    scripts/install-deps --bench
    build_release
    for b in build/release/bench/*_bench; do
      [ -x "$b" ] || continue
      if [ $# -gt 0 ] && [[ "$b" != *"$1"* ]]; then continue; fi
      echo "== $(basename "$b")"
      "$b"
    done
    # The side-by-side scripts start their peers (PostgreSQL, nginx, chromium) themselves.
    for b in bench/*/*_bench.sh bench/*/*_bench.py; do
      [ -x "$b" ] || continue
      if [ $# -gt 0 ] && [[ "$b" != *"$1"* ]]; then continue; fi
      echo "== $(basename "$b")"
      "$b" build/release/engines/tarvik-server/tarvik
    done
    ;;
  *)
    sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
    ;;
esac
