#!/usr/bin/env bash
# The first command: installs what is missing, builds, and runs the headless
# analysis of the example board, writing the HTML report and the CSV tables
# into an output folder (./example-output, or the folder given).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(mkdir -p "${1:-$PWD/example-output}" && cd "${1:-$PWD/example-output}" && pwd)
bash "$top/scripts/setup.sh"
# Only the two programs the example runs and the sparse LU module beside
# them (the core depends on it); the test command builds the rest.
BUILD_TARGETS="ostrilo ostrilo-imprint ostrilo_superlu" bash "$top/scripts/build.sh"
build=${BUILD_DIR:-$top/build}
"$build/src/apps/ostrilo" "$top/examples/railvane_demo.kicad_pcb" \
  --config "$top/examples/railvane_demo.kitrel.json" \
  --report "$out/railvane_demo_report.html" \
  --csv "$out/railvane_demo_cells.csv" > "$out/railvane_demo_stats.json"
echo "Report, tables and statistics written to $out:"
ls -1 "$out"
