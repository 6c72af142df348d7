#!/usr/bin/env bash
# Sets up (packages, configure, build) and runs the tool's main job on example data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
build/src/app/vozOdudoVudi </dev/null
