#!/usr/bin/env bash
# The Debian package as an operator gets it: built with CPack from this
# build tree, its contents and control fields, lintian without errors,
# apt's resolution of its dependencies, and the unpacked files at work (the
# program runs, the manual renders without warnings, the completion
# completes).
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -B "$work/out" >/dev/null)
deb=("$work"/out/hestrel_*_amd64.deb)
[ -f "${deb[0]}" ] || fail "no hestrel_*_amd64.deb"
deb="${deb[0]}"

contents="$(dpkg-deb -c "$deb")"
for path in ./usr/bin/hestrel ./usr/bin/hestrel-web ./usr/share/man/man1/hestrel.1.gz \
            ./usr/share/man/man1/hestrel-web.1.gz ./usr/share/bash-completion/completions/hestrel \
            ./usr/share/doc/hestrel/README.md ./usr/share/doc/hestrel/README.zh-CN.md \
            ./usr/share/doc/hestrel/copyright ./usr/share/doc/hestrel/changelog.gz; do
  grep -q " $path\( \|$\)" <<<"$contents" || fail "the package lacks $path"
done
depends="$(dpkg-deb -f "$deb" Depends)"
# Computed by dpkg-shlibdeps (libc6, libstdc++6, libssl3, libsodium23) and
# the libraries loaded at run time.
for lib in libc6 libstdc++6 libssl3 libsodium23 libcurl4 libedit2 ca-certificates; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

lintian --fail-on error "$deb" || fail "lintian reports errors"

# apt resolves the dependencies on this machine (nothing is installed).
if [ "$(id -u)" -eq 0 ]; then
  apt-get install --simulate -qq "$deb" >/dev/null || fail "apt cannot install the package"
fi

root="$work/root"
dpkg-deb -x "$deb" "$root"
home="$work/ws"
out="$(HESTREL_HOME="$home" "$root/usr/bin/hestrel" -v)"
grep -q "Hestrel v" <<<"$out" || fail "hestrel -v printed: $out"
help="$(HESTREL_HOME="$home" "$root/usr/bin/hestrel" --help)"
grep -q "用法: hestrel" <<<"$help" || fail "hestrel --help printed: $help"

warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/hestrel.1.gz" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "man reports: $warnings"
LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$root/usr/share/man/man1/hestrel.1.gz" 2>/dev/null | grep -q "backup" || fail "the manual renders empty"

completed="$(bash -c 'source "$1"; COMP_WORDS=(hestrel ba); COMP_CWORD=1; _hestrel; echo "${COMPREPLY[*]}"' _ \
  "$root/usr/share/bash-completion/completions/hestrel")"
[ "$completed" = backup ] || fail "hestrel ba<Tab> gave '$completed'"
echo "package ok: $(basename "$deb")"
