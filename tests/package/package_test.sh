#!/usr/bin/env bash
# Builds the Debian package from the release build and checks it the way Debian checks
# packages: its control data and file list, the systemd unit (systemd-analyze verify), lintian
# (no errors), and an install into a fresh root, where the maintainer scripts create the
# service's user and the README's steps for the digest identity file give a file the service
# accepts, followed by a purge. The unit's exposure figure (systemd-analyze security) must stay
# at or below 2.0.
#
# The release build directory comes from VARNIX_RELEASE_BUILD, or from VARNIX_SHIPPED_BINARY
# (set by scripts/test.sh); without either the test is skipped (exit 77).
set -euo pipefail

build=${VARNIX_RELEASE_BUILD:-}
if [ -z "$build" ] && [ -n "${VARNIX_SHIPPED_BINARY:-}" ]; then
  build=${VARNIX_SHIPPED_BINARY%/reporting/varnix/varnix}
fi
if [ -z "$build" ] || [ ! -f "$build/CPackConfig.cmake" ]; then
  echo "SKIP: no release build (set VARNIX_RELEASE_BUILD or run scripts/test.sh)"
  exit 77
fi
for tool in cpack dpkg-deb dpkg-shlibdeps lintian systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/deps.sh installs it)"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# ---- build ----
ninja -C "$build" varnix varnix-settings varnix-deadletters >/dev/null
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb="$work/out/varnix_${version}_amd64.deb"
[ -f "$deb" ] || { ls -l "$work/out"; fail "no varnix_${version}_amd64.deb"; }
echo "built $(basename "$deb")"

# ---- control data ----
dpkg-deb --info "$deb" | tee "$work/info"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = varnix ] || fail "Package field"
[ "$(field Architecture)" = amd64 ] || fail "Architecture field"
[ "$(field Version)" = "$version" ] || fail "Version field"
depends=$(field Depends)
depnames=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (].*//')
for s in postinst prerm postrm conffiles; do
  grep -q " $s\$" <(dpkg-deb --info "$deb" | sed -n 's/^ *[0-9]* bytes, *[0-9]* lines *[*]* *\([a-z]*\).*/ \1/p') ||
    fail "control member $s missing"
done
# Every shared library the binaries name (NEEDED) comes from a package the Depends field names.
dpkg-deb -x "$deb" "$work/x"
for bin in "$work/x/usr/sbin/varnix" "$work/x/usr/bin/varnix-deadletters"; do
  while read -r lib; do
    pkg=$(dpkg -S "$lib" 2>/dev/null | head -1 | cut -d: -f1) || true
    [ -n "$pkg" ] || pkg=$(dpkg -S "$(readlink -f "$lib")" 2>/dev/null | head -1 | cut -d: -f1)
    [ -n "$pkg" ] || fail "no package owns $lib"
    grep -Fqx "$pkg" <<<"$depnames" || fail "Depends lacks $pkg (for $lib): $depends"
  done < <(ldd "$bin" | awk 'NR==FNR {need[$2]=1; next} ($1 in need) && $3 ~ /^\// {print $3}' \
    <(objdump -p "$bin" | awk '$1=="NEEDED"') -)
done

# ---- file list ----
dpkg-deb --contents "$deb" | tee "$work/contents"
for f in ./usr/sbin/varnix ./usr/bin/varnix-settings ./usr/bin/varnix-deadletters \
  ./lib/systemd/system/varnix.service \
  ./etc/default/varnix ./usr/share/doc/varnix/copyright ./usr/share/doc/varnix/changelog.gz \
  ./usr/share/doc/varnix/README.md ./usr/share/man/man8/varnix.8.gz \
  ./usr/share/man/man1/varnix-settings.1.gz ./usr/share/man/man1/varnix-deadletters.1.gz \
  ./usr/share/doc/varnix/docs/benchmarks.md \
  ./usr/share/doc/varnix/docs/fault-suite.md ./usr/share/varnix/prometheus/varnix-rules.yml \
  ./usr/share/varnix/grafana/varnix-dashboard.json; do
  grep -q " $f\$" "$work/contents" || fail "$f missing from the package"
done
grep -Eq '^-rwxr-xr-x root/root .* ./usr/sbin/varnix$' "$work/contents" || fail "binary mode/owner"
grep -Eq '^-rwxr-xr-x root/root .* ./usr/bin/varnix-settings$' "$work/contents" ||
  fail "settings tool mode/owner"
grep -Eq '^-rwxr-xr-x root/root .* ./usr/bin/varnix-deadletters$' "$work/contents" ||
  fail "dead-letter tool mode/owner"
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)" = /etc/default/varnix ] ||
  fail "/etc/default/varnix is not a conffile"

# ---- the unit ----
unit="$work/x/lib/systemd/system/varnix.service"
for line in 'Restart=on-failure' 'EnvironmentFile=/etc/default/varnix' 'User=varnix' \
  'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ReadOnlyPaths=-/etc/opt/pravik/zelt' \
  'TimeoutStopSec=90s' 'UMask=0027' 'MemoryDenyWriteExecute=yes'; do
  grep -qx "$line" "$unit" || fail "unit lacks $line"
done
grep -Eq '^SystemCallFilter=@system-service( |$)' "$unit" || fail "unit lacks the @system-service allow list"
# verify resolves ExecStart and the units the unit depends on, so it runs inside a copy of the
# unpacked package with this system's units beside the package's one. It reports problems on
# its output (unknown keys, bad values, a missing binary) even where its status stays 0.
cp -a "$work/x" "$work/verifyroot"
cp -an /lib/systemd/system/. "$work/verifyroot/lib/systemd/system/"
SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --root="$work/verifyroot" \
  /lib/systemd/system/varnix.service >"$work/verify" 2>&1 || { cat "$work/verify"; fail "systemd-analyze verify"; }
[ ! -s "$work/verify" ] || { cat "$work/verify"; fail "systemd-analyze verify complained"; }

# The exposure figure of the unit as systemd rates it (0 best, 10 worst), from the file alone.
systemd-analyze security --offline=true "$unit" >"$work/security" 2>&1 ||
  { cat "$work/security"; fail "systemd-analyze security"; }
exposure=$(sed -n 's/^.*Overall exposure level for varnix.service: \([0-9.]*\) .*$/\1/p' "$work/security")
[ -n "$exposure" ] || { cat "$work/security"; fail "no exposure figure"; }
echo "exposure level of the unit: $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
  { grep '✗' "$work/security"; fail "exposure $exposure is above 2.0"; }

# ---- lintian ----
lintian --allow-root --info --tag-display-limit 0 "$deb" | tee "$work/lintian" || true
if grep -q '^E: ' "$work/lintian"; then fail "lintian reported errors"; fi

# ---- install into a fresh root ----
# A root with an empty package database and the account files of a new system; maintainer
# scripts run outside it with DPKG_ROOT pointing at it. The libraries the package depends on
# are not in that root, so dependencies are not enforced there (they are checked above).
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc" "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
printf 'root:x:0:0:root:/root:/bin/bash\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
printf 'root:*:19000:0:99999:7:::\n' >"$root/etc/shadow"
printf 'root:*::\n' >"$root/etc/gshadow"
chmod 0640 "$root/etc/shadow" "$root/etc/gshadow"
dpkg_root() { dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"; }
dpkg_root -i "$deb" || fail "install into a fresh root"
dpkg --root="$root" -s varnix | grep -qx 'Status: install ok installed' || fail "not installed"
grep -Eq '^varnix:x:[0-9]+:[0-9]+:varnix reporting service:/var/lib/varnix:/usr/sbin/nologin$' \
  "$root/etc/passwd" || { cat "$root/etc/passwd"; fail "service user not created"; }
uid=$(awk -F: '$1=="varnix"{print $3}' "$root/etc/passwd")
[ "$uid" -lt 1000 ] || fail "service user is not a system user (uid $uid)"
grep -q '^varnix:x:' "$root/etc/group" || fail "service group not created"
for f in usr/sbin/varnix lib/systemd/system/varnix.service etc/default/varnix; do
  [ -e "$root/$f" ] || fail "$f not installed"
done
# The README's links to its other chapters resolve where it is installed.
links=$(grep -o '](docs/[^)#]*' "$root/usr/share/doc/varnix/README.md" | sed 's/^](//' | sort -u)
[ -n "$links" ] || fail "the installed README links to no chapter under docs/"
for link in $links; do
  [ -f "$root/usr/share/doc/varnix/$link" ] || fail "the installed README links to $link, not installed"
done
# The README's steps for the digest identity file, as written in the installed README (and the
# same lines in /etc/default/varnix), run as root on the fresh root's accounts: its passwd and
# group files are mounted over this system's in a mount namespace, and /etc/varnix is rewritten
# to the fresh root's. The shipped settings tool, run as the service's user, must accept the
# result as the service would, and refuse it once it is open to others.
readme_steps=$(grep -E '^ +install .*/etc/varnix' "$root/usr/share/doc/varnix/README.md" | sed 's/^ *//')
default_steps=$(grep -E '^# +install .*/etc/varnix' "$root/etc/default/varnix" | sed 's/^# *//')
[ -n "$readme_steps" ] || fail "the README names no install step for /etc/varnix"
[ "$readme_steps" = "$default_steps" ] ||
  fail "the README and /etc/default/varnix differ: <$readme_steps> <$default_steps>"
if unshare --mount true 2>/dev/null; then
  chmod 0755 "$work"  # the service's user runs the unpacked tool from here
  sed "s#/etc/varnix#$root/etc/varnix#g" <<<"$readme_steps" >"$work/steps.sh"
  unshare --mount sh -c '
    set -e
    mount --bind "$2/etc/passwd" /etc/passwd
    mount --bind "$2/etc/group" /etc/group
    sh -e "$1/steps.sh"
    printf "%s\n" "zelt-svc:pw:with:colons" >"$2/etc/varnix/digest"
    stat -c "%U:%G %a" "$2/etc/varnix" "$2/etc/varnix/digest"
    check() { runuser -u varnix -- env ZK_DIGEST_FILE="$2/etc/varnix/digest" "$1/x/usr/bin/varnix-settings" identity; }
    check "$1" "$2"
    chmod 0644 "$2/etc/varnix/digest"
    if check "$1" "$2"; then echo "a digest file open to others was accepted"; exit 1; fi
  ' sh "$work" "$root" >"$work/digest.log" 2>&1 || { cat "$work/digest.log"; fail "README's digest file steps"; }
  cat "$work/digest.log"
  grep -qx 'root:varnix 750' "$work/digest.log" || fail "/etc/varnix owner or mode"
  grep -qx 'root:varnix 640' "$work/digest.log" || fail "/etc/varnix/digest owner or mode"
  grep -qx 'digest identity of the user zelt-svc' "$work/digest.log" ||
    fail "the service's user did not accept the digest file"
  grep -q 'its permissions 0644 are too open' "$work/digest.log" || fail "the open file's refusal"
else
  echo "note: no mount namespace here; the README's digest file steps are not run"
fi
# A second configure (reinstall) keeps the one user.
dpkg_root -i "$deb" || fail "reinstall"
[ "$(grep -c '^varnix:' "$root/etc/passwd")" = 1 ] || fail "reinstall duplicated the user"
dpkg_root --purge varnix || fail "purge"
[ ! -e "$root/usr/sbin/varnix" ] && [ ! -e "$root/etc/default/varnix" ] || fail "purge left files"

# ---- the maintainer script on this system's own accounts ----
# A real install runs postinst without DPKG_ROOT (getent, useradd on /etc). It runs here on a
# copy of /etc mounted over /etc in a mount namespace of its own, where that can be made.
if unshare --mount true 2>/dev/null; then
  cp -a /etc "$work/etc"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./postinst >"$work/postinst"
  unshare --mount sh -c '
    set -e
    mount --bind "$1/etc" /etc
    sh "$1/postinst" configure
    sh "$1/postinst" configure
    getent passwd varnix | grep -Eq "^varnix:x:[0-9]+:[0-9]+:varnix reporting service:/var/lib/varnix:/usr/sbin/nologin$"
    getent group varnix >/dev/null
    [ "$(grep -c "^varnix:" /etc/passwd)" = 1 ]
  ' sh "$work" >"$work/postinst.log" 2>&1 || { cat "$work/postinst.log"; fail "postinst on this system's accounts"; }
  [ ! -s "$work/postinst.log" ] || { cat "$work/postinst.log"; fail "postinst wrote to its output"; }
else
  echo "note: no mount namespace here; postinst checked in the fresh root only"
fi

echo "PASS"
