#!/usr/bin/env bash
# Builds and runs the benchmarks: the core, the report journal, the lab's
# records and Fund export, the records through random kills (Linux), the
# real window offscreen (its journal in build-bench/home on this disk) and
# the lab server (a private PostgreSQL).
# Usage: tools/bench.sh [extra Google Benchmark flags, e.g. --benchmark_filter=Tick]
# Figures are medians of 5 repetitions; RATIO lines judge the targets that
# compare two figures. Printing runs against a private CUPS scheduler under
# build-bench/cups, started here and stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
build=build-bench

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOVERKA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_core bench_window bench_journal bench_records bench_agreement bench_fund bench_server

cups="$PWD/$build/cups"
trap 'bash tools/cups-env.sh stop "$cups" >/dev/null 2>&1 || true' EXIT
eval "$(bash tools/cups-env.sh start "$cups")"
unset LPDEST PRINTER
export CUPS_SERVER HOME="$PWD/$build/home"
mkdir -p "$HOME"

flags=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true "$@")
status=0
"$build/bench/bench_core" "${flags[@]}" || status=1
"$build/bench/bench_journal" "${flags[@]}" || status=1
"$build/bench/bench_records" "${flags[@]}" --benchmark_enable_random_interleaving=true || status=1
# 200 runs with random kills and database failures (Linux; POVERKA_SEED).
"$build/bench/bench_agreement" || status=1
QT_QPA_PLATFORM=offscreen "$build/bench/bench_window" "${flags[@]}" || status=1
QT_QPA_PLATFORM=offscreen "$build/bench/bench_fund" "${flags[@]}" || status=1
# Starts and stops its own private PostgreSQL under POVERKA_BENCH_DIR (/var/tmp).
env -u PGHOST -u PGSERVICE "$build/bench/bench_server" "${flags[@]}" || status=1
exit $status
