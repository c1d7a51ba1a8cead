#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Installs what the build needs on Debian (when missing), then configures
# and builds ulvar into ./build.  Extra arguments go to the configure step,
# e.g.  scripts/setup.sh -DULVAR_SANITIZE=ON  (with BUILD_DIR=build-asan).
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}

PKGS="cmake g++ make pkg-config liblz-dev libisal-dev libfuse3-dev fuse3 par2 googletest libgtest-dev libbenchmark-dev python3"
missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
    else
        echo "missing packages:$missing" >&2
        # A minimal Debian has no sudo: the line is then one for root to run.
        if command -v sudo >/dev/null 2>&1; then
            echo "run: sudo apt-get install -y$missing" >&2
        else
            echo "run as root: apt-get install -y$missing" >&2
        fi
        exit 1
    fi
fi

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$BUILD_DIR" -j "$(nproc)"
