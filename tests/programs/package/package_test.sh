#!/usr/bin/env bash
# Builds the Debian package of a build tree with cpack, unpacks it into a scratch root and
# checks what an operator gets: the three programs run from there, the units pass
# systemd-analyze verify (where it is installed), the settings file is a private conffile.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
debs=("$scratch"/out/lorewell-indexer_*.deb)
[ -f "${debs[0]}" ] || fail "no package in $scratch/out"
deb=${debs[0]}

# Run-time libraries come from dpkg-shlibdeps; git is run by flowkeeper.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in git libpq5 libcurl4 libprometheus-cpp-core1.0 libicu72; do
  [[ ", $depends," == *", $lib"[\ ,]* ]] || fail "Depends lacks $lib: $depends"
done

root=$scratch/root
dpkg-deb -x "$deb" "$root"
for f in usr/bin/syncer usr/bin/flowkeeper usr/bin/lorewell-preview \
         usr/lib/systemd/system/lorewell-syncer@.service usr/lib/systemd/system/lorewell-syncer@.timer \
         usr/lib/systemd/system/lorewell-syncer.service usr/lib/systemd/system/lorewell-syncer.timer \
         usr/lib/systemd/system/lorewell-flowkeeper.service etc/lorewell/indexer.env; do
  [ -e "$root/$f" ] || fail "missing /$f"
done
[ "$(stat -c %a "$root/etc/lorewell/indexer.env")" = 640 ] || fail "indexer.env is not 0640"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/lorewell/indexer.env ||
  fail "indexer.env is not a conffile"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst | sh -n || fail "postinst does not parse"

# The settings file reads the same to systemd and to sh: every line is a comment, blank, or
# NAME=value with the value bare (nothing a shell or systemd would take apart) or in single
# quotes; sourced by sh it gives the values systemd would.
env_file=$root/etc/lorewell/indexer.env
bare="^[A-Za-z_][A-Za-z0-9_]*=[^][[:space:]&;|<>()\$\`\\\"'*?#~]*\$"
quoted="^[A-Za-z_][A-Za-z0-9_]*='[^']*'\$"
while IFS= read -r line; do
  case $line in ''|'#'*) continue ;; esac
  [[ $line =~ $bare || $line =~ $quoted ]] || fail "indexer.env: not valid for both systemd and sh: $line"
done <"$env_file"
sourced=$(env -i sh -euc 'set -a; . "$1"; printf "%s\n" "$FLOWKEEPER_ARGS" "$DATABASE_URL"' sh "$env_file") ||
  fail "indexer.env cannot be sourced by sh"
[[ $(head -n1 <<<"$sourced") == "-kind engine -source-id engine-prod "*" -interval 15m" ]] ||
  fail "FLOWKEEPER_ARGS as sh reads it: $sourced"
[[ $(tail -n1 <<<"$sourced") == "postgres://"*"?sslmode=verify-full" ]] || fail "DATABASE_URL as sh reads it: $sourced"

# Each program answers --help from the scratch root, linked only against system libraries.
declare -A usage=(
  [syncer]="Comma-separated list of Confluence spaces"
  [flowkeeper]="Stable source namespace"
  [lorewell-preview]="Shows the sections and chunks a file turns into"
)
for program in "${!usage[@]}"; do
  bin=$root/usr/bin/$program
  if ldd "$bin" | grep -q "not found"; then fail "$program: $(ldd "$bin" | grep 'not found')"; fi
  out=$("$bin" --help 2>&1) || fail "$program --help exited $?"
  [[ $out == *"${usage[$program]}"* ]] || fail "$program --help: $out"
done
# The two programs name their version and build, and their help the settings they read.
for program in syncer flowkeeper; do
  out=$("$root/usr/bin/$program" --version) || fail "$program --version exited $?"
  [[ $out == "$program $(dpkg-deb -f "$deb" Version) (build "* ]] || fail "$program --version: $out"
  [[ $("$root/usr/bin/$program" --help) == *"DATABASE_URL"*"LOREWELL_METRICS_FILE"* ]] ||
    fail "$program --help does not list the settings"
done

# The units as installed, with ExecStart pointing into the scratch root.
if command -v systemd-analyze >/dev/null; then
  mkdir "$scratch/units"
  for unit in "$root"/usr/lib/systemd/system/*; do
    sed "s|/usr/bin/|$root/usr/bin/|" "$unit" >"$scratch/units/$(basename "$unit")"
  done
  report=$(systemd-analyze verify "$scratch"/units/* 2>&1) || fail "systemd-analyze verify: $report"
  [ -z "$report" ] || fail "systemd-analyze verify: $report"
else
  echo "package test: systemd-analyze not installed, units not verified" >&2
fi
echo "package test: $(basename "$deb") ok"
