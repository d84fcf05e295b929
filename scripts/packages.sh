# shellcheck shell=bash
# Sourced by the scripts here: installs the Debian packages a machine lacks.

source scripts/help.sh

# ensure_packages "WHAT, IN WORDS" NAME...: apt-get installs the Debian
# packages NAME not installed yet, as root or through sudo; a machine that has
# them all is left alone, and quickly.  A machine without apt-get gets one
# line saying what to install by hand, and the script goes on with what is
# there.
ensure_packages() {
  local by_hand=$1 script=${0##*/}
  shift
  if ! command -v apt-get >/dev/null || ! command -v dpkg-query >/dev/null; then
    echo "$script: no apt-get here; if the build fails, install by hand: $by_hand" >&2
    return 0
  fi

  local missing=() name
  for name in "$@"; do
    dpkg-query -W -f='${Status}\n' "$name" 2>/dev/null | grep -qx 'install ok installed' ||
      missing+=("$name")
  done
  ((${#missing[@]} > 0)) || return 0

  local as_root=()
  if ((EUID != 0)); then
    if ! command -v sudo >/dev/null; then
      echo "$script: not root and no sudo: as root, run apt-get install ${missing[*]}" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  echo "Installing ${missing[*]}"
  "${as_root[@]}" apt-get update
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}
