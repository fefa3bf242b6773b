#!/usr/bin/env bash
# Runs the README's shell examples as written, so that they cannot drift from the programs.
#
#   docs/readme_test.sh README.md BIN_FOLDER...
#
# Every ```sh block that follows a line "<!-- ... test ... -->" runs, in the README's order, in
# one bash -e session whose folder is a scratch folder (removed afterwards), with the
# BIN_FOLDERs first on PATH. The machine's places are moved into the scratch folder: /etc/ and
# /srv/ become folders in it, and the group "dictserver" the tester's own group. Blocks marked
# "<!-- walkthrough -->" only (installing packages, systemctl) are left to scripts/package-test.
# Exits 0 when every block succeeded; otherwise names the block and shows what it printed.
# The walkthrough is an administrator's: as another user it is skipped (exit 77).
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "skipped: the README's walkthrough runs as root"; exit 77; }
readme=$1
shift
path=""
for folder in "$@"; do path="$folder:$path"; done

# The marked blocks, each ending with a line "# end of block N".
blocks=$(awk '
  /^<!--.*[[:space:]]test[[:space:]].*-->$/ { marked = 1; next }
  marked && /^```sh$/ { inside = 1; marked = 0; ++n; next }
  inside && /^```$/ { inside = 0; print "# end of block " n; next }
  inside { print; next }
  { marked = 0 }
' "$readme")
[ -n "$blocks" ] || { echo "$readme: no block marked <!-- test -->" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home"
: >"$scratch/ace.ini"  # the engine's defaults, whatever this machine's ace.ini says
group=$(id -gn)
script=$(printf '%s\n' "$blocks" |
  sed -e "s#/etc/#$scratch/etc/#g" -e "s#/srv/#$scratch/srv/#g" \
    -e "s#--group dictserver#--group $group#g" -e "s#chgrp dictserver#chgrp $group#g")
if ! (cd "$scratch" && HOME="$scratch/home" PATH="$path$PATH" ACE_SETTINGS="$scratch/ace.ini" \
  bash -euo pipefail -c "$script" >"$scratch/output" 2>&1); then
  echo "A README block failed; what the blocks printed:" >&2
  cat "$scratch/output" >&2
  exit 1
fi
cat "$scratch/output"
echo "every block marked <!-- test --> in $readme ran"
