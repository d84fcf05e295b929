# Sourced by the scripts here: installs the Debian packages a machine lacks.

# ensure_packages NAME...: apt-get installs those not installed yet, as root
# or through sudo; a machine that has them all is left alone, and quickly.
ensure_packages() {
  local missing=() name
  for name in "$@"; do
    dpkg-query -W -f='${Status}\n' "$name" 2>/dev/null | grep -qx 'install ok installed' ||
      missing+=("$name")
  done
  ((${#missing[@]} > 0)) || return 0

  local as_root=()
  if ((EUID != 0)); then
    as_root=(sudo)
  fi
  echo "Installing ${missing[*]}"
  "${as_root[@]}" apt-get update
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}
