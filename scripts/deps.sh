#!/usr/bin/env bash
# Installs the Debian packages that hestrel needs to build (and, with
# --tests, to run its test suite; with --bench, the benchmarks), skipping what is already there.
set -euo pipefail
pkgs=(g++ cmake pkg-config libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libedit-dev ca-certificates libboost-dev libsodium-dev zlib1g-dev scdoc)
case "${1:-}" in
  --tests) pkgs+=(libgtest-dev libgmock-dev libcpp-httplib-dev default-jdk-headless tmux strace chromium fonts-wqy-microhei systemd lintian restic openssh-server) ;;
  --bench) pkgs+=(libgtest-dev libgmock-dev libcpp-httplib-dev default-jdk-headless curl time python3) ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
# The browser tests drive chromium with playwright-core from the npm registry
# (never a downloaded browser); Node.js and npm come from Debian when missing.
if [ "${1:-}" = "--tests" ]; then
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq nodejs npm
  fi
  here="$(cd "$(dirname "$0")/.." && pwd)"
  (cd "$here/testsupport/browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
fi
