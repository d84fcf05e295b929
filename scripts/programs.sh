# shellcheck shell=bash
# Sourced by the run-* scripts: builds one program against the simulated
# driver in a tree of the scripts' own, with only what that needs (no tests,
# no GoogleTest).  HALVO_RUN_TREE names another tree.

source scripts/packages.sh

RUN_TREE=${HALVO_RUN_TREE:-build/run}

# build_program NAME: NAME and libhalvo, in $RUN_TREE/bin.
build_program() {
  ensure_packages "CMake 3.25 or later, Ninja, a C++17 compiler, nlohmann-json 3 and CLI11" \
    cmake ninja-build g++ nlohmann-json3-dev libcli11-dev
  mkdir -p "$RUN_TREE"
  # Both scripts may start at once, from two terminals, on one tree.
  exec {lock}>"$RUN_TREE/run.lock"
  if command -v flock >/dev/null; then
    flock "$lock"
  fi
  if [[ ! -f $RUN_TREE/CMakeCache.txt ]]; then
    cmake -S . -B "$RUN_TREE" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  fi
  cmake --build "$RUN_TREE" --target "$1"
  exec {lock}>&-
}
