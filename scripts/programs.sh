# shellcheck shell=bash
# Sourced by the run-* scripts: builds the deliverables against the simulated
# driver in a tree of the scripts' own, with only what they need (no tests,
# no GoogleTest), saying so in one line the first time and quietly after
# that, and runs one of them: the terminal shows the program alone.
# HALVO_RUN_TREE and HALVO_RUN_WINDOWS_TREE name other trees.

source scripts/packages.sh

SCRIPT=scripts/${0##*/}
# The scripts work from the top of the tree; the programs run where the
# script was started.
CALLER_DIR=${OLDPWD:-$PWD}
RUN_TREE=${HALVO_RUN_TREE:-build/run}
WINDOWS_RUN_TREE=${HALVO_RUN_WINDOWS_TREE:-build/run-windows}
# Debian's Wine loader for Windows x64 programs (not on PATH).
WINE_LOADER=/usr/lib/wine/wine64
WINDOWS=false
# Every run script builds them all the first time, so that a second script
# finds its program built, and the halvo-sim the driver's texts name is there.
DELIVERABLES=(sample-stream hotplug-watch halvo-sim halvo-record)
# Whether this script has said what it does the first time: one line at most.
SAID=false

# say TEXT: TEXT on standard error, unless this script said something already.
say() {
  $SAID || echo "$SCRIPT: $1" >&2
  SAID=true
}

# refuse TEXT: a wrong command line, in one line, before anything is built.
refuse() {
  echo "$SCRIPT: $1 ($SCRIPT --help tells more)" >&2
  exit 2
}

# take_windows_option ARG...: --windows, first, picks the Windows build;
# anything else first but nothing is refused when the script takes no
# other arguments (OTHERS=false).
take_windows_option() {
  local others=$1
  shift
  if [[ ${1-} == --windows ]]; then
    WINDOWS=true
    shift
  fi
  if [[ $others == false && $# -gt 0 ]]; then
    refuse "there is no argument \"$1\"; it takes --windows alone"
  fi
}

# quietly COMMAND...: its output only when it fails, then exit status 1.
# Into a file: what it starts may outlive it and hold a pipe open.  The
# file goes however the script ends, Ctrl+C included.
quietly() {
  QUIET_LOG=$(mktemp)
  trap 'rm -f "$QUIET_LOG"' EXIT
  trap 'rm -f "$QUIET_LOG"; trap - INT; kill -INT $$' INT
  trap 'rm -f "$QUIET_LOG"; trap - TERM; kill -TERM $$' TERM
  if ! "$@" </dev/null >"$QUIET_LOG" 2>&1; then
    cat "$QUIET_LOG" >&2
    echo "$SCRIPT: this failed: $*" >&2
    exit 1
  fi
  rm -f "$QUIET_LOG"
  trap - EXIT INT TERM
}

# build_program NAME: the deliverables and libhalvo in the tree's bin/, the
# Linux build, or with --windows the mingw-w64 one.  PROGRAM is then NAME's
# path.
build_program() {
  local tree=$RUN_TREE configure exe='' target absent=false
  if $WINDOWS; then
    exe=.exe
    ensure_packages "CMake 3.25 or later, Ninja, mingw-w64 g++ (posix threads), nlohmann-json 3, CLI11 and 64-bit Wine" \
      cmake ninja-build g++-mingw-w64-x86-64-posix nlohmann-json3-dev libcli11-dev wine64
    tree=$WINDOWS_RUN_TREE
    # A person's build: warnings stay warnings.
    configure=(cmake --preset mingw -B "$tree" -DHALVO_WERROR=OFF)
  else
    ensure_packages "CMake 3.25 or later, Ninja, a C++17 compiler, nlohmann-json 3 and CLI11" \
      cmake ninja-build g++ nlohmann-json3-dev libcli11-dev
    configure=(cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  fi
  mkdir -p "$tree"
  # The scripts may start at once, from several terminals, on one tree.
  exec {lock}>"$tree/run.lock"
  if command -v flock >/dev/null && ! flock -n "$lock"; then
    say "waiting for another script's build in $tree"
    flock "$lock"
  fi
  for target in "${DELIVERABLES[@]}"; do
    [[ -f $tree/bin/$target$exe ]] || absent=true
  done
  if [[ ! -f $tree/build.ninja ]] || $absent; then
    local time="about a minute"
    $WINDOWS && time="about 2 minutes"
    say "building $tree, once ($time)"
    [[ -f $tree/build.ninja ]] || quietly "${configure[@]}"
    quietly cmake --build "$tree" --target "${DELIVERABLES[@]}"
  elif [[ $(ninja -C "$tree" -n "${DELIVERABLES[@]}" 2>&1) != *"ninja: no work to do."* ]]; then
    # Quietly after the first time: only what changed.
    quietly cmake --build "$tree" --target "${DELIVERABLES[@]}"
  fi
  exec {lock}>&-
  PROGRAM=$(realpath "$tree/bin/$1$exe")
}

# The bench the Linux halvo-sim uses, as the simulated driver picks it.
linux_bench() {
  if [[ -n ${HALVO_SIM_BENCH:-} ]]; then
    echo "$HALVO_SIM_BENCH"
  elif [[ ${XDG_RUNTIME_DIR:-} == /* ]]; then
    echo "$XDG_RUNTIME_DIR/halvo-sim"
  else
    # The C++ library's temporary folder.
    echo "${TMPDIR:-${TMP:-${TEMP:-${TEMPDIR:-/tmp}}}}/halvo-sim-$EUID"
  fi
}

# run_program ARG...: the program build_program built, in place of this
# script, in the folder the script was started from (a relative path it is
# given names a file there); a Windows one under Wine, in a prefix of the
# scripts' own, on the Linux bench (Wine takes its path as one on drive Z:).
run_program() {
  local prefix
  prefix=$(realpath -m "$WINDOWS_RUN_TREE")/wine-prefix
  cd "$CALLER_DIR" || exit 1
  if ! $WINDOWS; then
    exec "$PROGRAM" "$@"
  fi
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=
  WINEPREFIX=$prefix
  HALVO_SIM_BENCH=$(linux_bench)
  export HALVO_SIM_BENCH
  local made=$WINEPREFIX/drive_c/windows/system32/kernel32.dll
  if [[ ! -f $made ]]; then
    # Scripts started at once on a fresh tree make it once, one at a time.
    exec {lock}>"$prefix.lock"
    if command -v flock >/dev/null && ! flock -n "$lock"; then
      say "waiting for another script to make the Wine prefix"
      flock "$lock"
    fi
    if [[ ! -f $made ]]; then
      say "making the Wine prefix, once (about half a minute)"
      # Wine's server outlives wineboot: it must not keep the lock.
      quietly "$WINE_LOADER" wineboot -i {lock}>&-
    fi
    exec {lock}>&-
  fi
  exec "$WINE_LOADER" "$PROGRAM" "$@"
}
