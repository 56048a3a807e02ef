#!/usr/bin/env bash
# The reliability battery's sanitizer and fuzz stages, run by tests/run-all.sh after
# the three target builds (whose native suite already ran the battery's plain tests:
# signal matrix, lifecycle, concurrency, soak, audio-thread guard, fuzz replays).
#
#   asan  gcc, -fsanitize=address,undefined,float-cast-overflow: the whole native
#         suite once more, the battery included (LeakSanitizer checks the 2000
#         open/close cycles); the soak is left to the native tree.
#   tsan  gcc, -fsanitize=thread: the concurrency test.
#   fuzz  clang, libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer: the
#         chunk loader, the text parser and the dispatcher's pointer-taking requests,
#         each from a freshly generated corpus plus tests/fuzz/regressions, with a
#         fixed seed, for a fixed number of executions each (at least as many as 30 s
#         of a core gave here; VELMORA_FUZZ_RUNS=N overrides), so that a run does the
#         same work however busy the machine is (tests/run-all.sh runs other stages
#         beside this one), within VELMORA_FUZZ_SECONDS each (default 150).
#
# Trees go under build/ (VELMORA_RELIABILITY_BUILD overrides). Exits non-zero when any
# stage fails. Needs: cmake, ninja, g++ (its libasan, libubsan, libtsan), clang,
# libclang-rt-14-dev (libFuzzer), llvm (llvm-symbolizer), python3, doctest-dev.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${VELMORA_RELIABILITY_BUILD:-build}
mkdir -p "$out"
out=$(cd "$out" && pwd)
jobs=$(nproc)
fuzz_seconds=${VELMORA_FUZZ_SECONDS:-150}
# Executions per target: above the most that 30 s gave in any run here (chunk 38,670 to
# 112,449; text 2.09 to 2.83 million; dispatcher 5,513 to 9,042).
declare -A fuzz_runs=([chunk]=120000 [text]=3000000 [dispatcher]=10000)

declare -a names=() results=() times=()
failed=0
record() {  # name status seconds
    names+=("$1"); results+=("$2"); times+=("$3")
    [ "$2" = passed ] || failed=1
}
now() { date +%s; }

# Sanitizer reports end the process with a non-zero status.
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
export LSAN_OPTIONS=report_objects=0
if command -v llvm-symbolizer >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi

common=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1"
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DVELMORA_BUILD_TOOLS=OFF -DVELMORA_BUILD_BENCH=OFF)

configure() {  # tree, flags, extra cmake arguments...
    local tree=$1 flags=$2
    shift 2
    cmake -S "$root" -B "$out/$tree" "${common[@]}" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
        -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" "$@" \
        >"$out/configure-$tree.log" 2>&1 || { cat "$out/configure-$tree.log"; return 1; }
}

# --- ASan + UBSan: the whole native suite.
echo "=== reliability: asan+ubsan tree (whole native suite)"
start=$(now)
asan_flags="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
if configure asan "$asan_flags" && cmake --build "$out/asan" -j "$jobs"; then
    # library_shape and lv2_library_shape check the shipped libraries' dependencies,
    # which a sanitizer build changes by design; the soak runs in the native Release tree.
    if ctest --test-dir "$out/asan" -j "$jobs" --output-on-failure -E '^(library_shape|lv2_library_shape|reliability_soak)$'; then
        record "asan+ubsan suite" passed $(($(now) - start))
    else
        record "asan+ubsan suite" FAILED $(($(now) - start))
    fi
else
    record "asan+ubsan build" FAILED $(($(now) - start))
fi

# --- TSan: the concurrency test.
echo "=== reliability: tsan tree (concurrency)"
start=$(now)
if configure tsan "-fsanitize=thread" && cmake --build "$out/tsan" -j "$jobs" --target test_reliability; then
    if ctest --test-dir "$out/tsan" --output-on-failure -R '^reliability_concurrency$'; then
        record "tsan concurrency" passed $(($(now) - start))
    else
        record "tsan concurrency" FAILED $(($(now) - start))
    fi
else
    record "tsan build" FAILED $(($(now) - start))
fi

# --- libFuzzer targets.
echo "=== reliability: fuzz tree (clang, libFuzzer, asan+ubsan)"
start=$(now)
fuzz_flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
declare -A executions=()
if configure fuzz "$fuzz_flags" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVELMORA_BUILD_FUZZERS=ON \
    && cmake --build "$out/fuzz" -j "$jobs" --target velmora_fuzzers \
    && python3 "$root/tests/fuzz/make_corpus.py" "$out/fuzz/corpus"; then
    record "fuzz build and corpus" passed $(($(now) - start))
    mkdir -p "$out/fuzz/artifacts"
    # The targets run side by side: each is one single-threaded process doing a fixed
    # number of executions, so the work is the same and the wall time shorter.
    declare -A pids=()
    rm -f "$out"/fuzz/fuzz-*.end
    fuzz_start=$(now)
    for target in chunk text dispatcher; do
        # The generated corpus is the working folder; the regression inputs are read
        # (and so run first) but never written. Each notes when it ended, so that its
        # own time is reported whatever order they are collected in.
        (
            "$out/fuzz/tests/fuzz/fuzz_$target" -seed=1 -runs="${VELMORA_FUZZ_RUNS:-${fuzz_runs[$target]}}" \
                -max_total_time="$fuzz_seconds" -print_final_stats=1 \
                -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$out/fuzz/artifacts/$target-" \
                "$out/fuzz/corpus/$target" "$root/tests/fuzz/regressions/$target" >"$out/fuzz/fuzz-$target.log" 2>&1
            status=$?
            now >"$out/fuzz/fuzz-$target.end"
            exit $status
        ) &
        pids[$target]=$!
    done
    for target in chunk text dispatcher; do
        wait "${pids[$target]}"
        status=$?
        log="$out/fuzz/fuzz-$target.log"
        seconds=$(($(cat "$out/fuzz/fuzz-$target.end" 2>/dev/null || now) - fuzz_start))
        executions[$target]=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
        if [ $status -eq 0 ]; then
            record "fuzz $target (${executions[$target]:-?} of ${VELMORA_FUZZ_RUNS:-${fuzz_runs[$target]}} executions)" passed "$seconds"
        else
            tail -40 "$log"
            echo "reproducer: $(ls "$out/fuzz/artifacts/$target-"* 2>/dev/null | head -1)"
            record "fuzz $target" FAILED "$seconds"
        fi
    done
else
    record "fuzz build and corpus" FAILED $(($(now) - start))
fi

echo
echo "=== reliability battery summary"
for i in "${!names[@]}"; do
    printf '  %-44s %-7s %4ss\n' "${names[$i]}" "${results[$i]}" "${times[$i]}"
done
if [ $failed -ne 0 ]; then
    echo "reliability battery: FAILED"
    exit 1
fi
echo "reliability battery: all stages passed"
