# shellcheck shell=bash
# Sourced by the scripts that need Debian packages: one way to install what is missing.
#
# install_missing [--recommends] PACKAGE...: installs those of the packages that are not installed
# yet (without their recommended packages unless --recommends), through sudo when not root.
# Another apt or dpkg run that holds the package manager's locks is waited for, ten minutes at
# most: apt-get waits for dpkg's lock itself (DPkg::Lock::Timeout), but not for the lock of the
# package lists that "apt-get update" takes, so the update is tried again while that one is held.
install_missing() {
  local recommends=(--no-install-recommends) missing=() sudo="" p out
  if [ "${1:-}" = --recommends ]; then
    recommends=()
    shift
  fi
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "installing: ${missing[*]}" >&2
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  local deadline=$((SECONDS + 600))
  until out=$($sudo apt-get -q update 2>&1); do
    if [[ $out != *"Could not get lock"* ]] || ((SECONDS >= deadline)); then
      echo "$out" >&2
      return 1
    fi
    sleep 5
  done
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=$((deadline - SECONDS)) \
    install -y -q "${recommends[@]}" "${missing[@]}"
}
