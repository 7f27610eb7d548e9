#!/usr/bin/env bash
# The installed tree: `cmake --install` of this build into a temporary prefix, then every program
# run from there (and from copies elsewhere), the completion files sourced by bash and the manual
# pages rendered.
#   install_test.sh SOURCE_DIR BUILD_DIR SAMPLES_PROGRAM
# Every check runs; the ones that fail are listed and the test exits 1.
set -uo pipefail
source_dir=$1
build=$2
samples_program=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/ov-install-test.XXXXXX")
prefix="$work/prefix"
service=""
cleanup() {
  if [ -n "$service" ]; then
    kill -TERM "$service" 2>/dev/null
    wait "$service" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
# The environment of every program run: nothing of the user's, no resources named.
unset OV_RESOURCES_DIR DBUS_SESSION_BUS_ADDRESS
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/share"
export XDG_STATE_HOME="$work/home/state" TMPDIR="$work/tmp" LANGUAGE="" LC_ALL=C.UTF-8
mkdir -p "$HOME" "$TMPDIR"

echo "-- cmake --install $build --prefix $prefix"
if ! "${CMAKE:-cmake}" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "FAILED: cmake --install" >&2
  exit 1
fi
resources="$prefix/share/orvane-gallery-export/resources"
for f in bin/gallery-export bin/gallery-service bin/nifexif bin/nifexif-convert \
         share/orvane-gallery-export/resources/Info.plist \
         share/orvane-gallery-export/resources/en.lproj/Localizable.strings \
         share/man/man1/gallery-export.1 share/man/man1/gallery-service.1 share/man/man1/nifexif.1 \
         share/bash-completion/completions/gallery-export share/bash-completion/completions/nifexif; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
for f in bin/gallery-export bin/gallery-service bin/nifexif bin/nifexif-convert; do
  [ -x "$prefix/$f" ] || fail "not executable: $f"
done

# The window's desktop entry (checked by desktop-file-validate), icon, manual page and completion
# go with the window program, and only with it; the programs checked below include it when built.
entry=share/applications/com.orvane.GalleryExport.desktop
icon=share/icons/hicolor/scalable/apps/com.orvane.GalleryExport.svg
window_files=("$entry" "$icon" share/man/man1/gallery-export-gtk.1 share/bash-completion/completions/gallery-export-gtk)
programs=(gallery-export gallery-service nifexif)
out=$(desktop-file-validate "$source_dir/$entry" 2>&1) || fail "desktop-file-validate $entry: $out"
if [ -x "$build/bin/gallery-export-gtk" ]; then
  programs+=(gallery-export-gtk)
  for f in bin/gallery-export-gtk "${window_files[@]}"; do
    [ -e "$prefix/$f" ] || fail "not installed with the window program: $f"
  done
else
  for f in "${window_files[@]}"; do
    [ ! -e "$prefix/$f" ] || fail "installed without the window program: $f"
  done
fi

echo "-- each installed program prints its usage"
for p in "${programs[@]}"; do
  out=$("$prefix/bin/$p" --help 2>&1)
  status=$?
  [ "$status" -eq 0 ] || fail "$p --help exited $status: $out"
  grep -q "Usage: .*$p" <<<"$out" || fail "$p --help printed no usage: $out"
done

echo "-- nifexif info and convert (through nifexif-convert beside it) on generated pictures"
"$samples_program" "$work/samples" >"$work/samples.txt" || fail "the sample pictures could not be made"
jpeg=$(grep -m1 '\.jpg$' "$work/samples.txt")
png=$(grep -m1 '\.png$' "$work/samples.txt")
out=$("$prefix/bin/nifexif" info "$jpeg" 2>&1) || fail "nifexif info exited $?: $out"
for key in type: width: height: orientation:; do
  grep -q "^$key" <<<"$out" || fail "nifexif info printed no '$key' line: $out"
done
out=$("$prefix/bin/nifexif" convert "$png" "$work/converted.jpg" 2>&1) || fail "nifexif convert exited $?: $out"
out=$("$prefix/bin/nifexif" info "$work/converted.jpg" 2>&1)
grep -q '^width: [1-9]' <<<"$out" || fail "the converted copy is not a picture nifexif reads: $out"

echo "-- the installed gallery-service, and gallery-export with its texts"
mkdir -p "$work/data"
email=ann@example.com
echo "right-password" | "$prefix/bin/gallery-service" add-account "$email" --password-stdin --data "$work/data" \
  >/dev/null || fail "gallery-service add-account failed"
"$prefix/bin/gallery-service" --listen 127.0.0.1:0 --data "$work/data" >"$work/service.out" 2>"$work/service.err" &
service=$!
locator=""
for _ in $(seq 1 600); do  # waits for the locator line, or for the service to end
  locator=$(sed -n 's/^locator: //p' "$work/service.out")
  [ -n "$locator" ] && break
  kill -0 "$service" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$locator" ]; then
  cat "$work/service.err" >&2
  echo "FAILED: the installed gallery-service printed no locator address" >&2
  exit 1
fi

# export PROGRAM PASSWORD: stdout in $work/out, stderr in $work/err, the exit status in $status.
export_with() {
  echo "$2" | "$1" --locator "$locator" --account "$email" --password-stdin --no-remember-password \
    --album "Installed" --no-view --yes -- "$jpeg" >"$work/out" 2>"$work/err"
  status=$?
}
# The sign-in refused for its password is shown with the string table's text, not its key.
key=eUploadLoginFailedInvalidPassword
text=$(sed -n "s/^\"$key\" = \"\(.*\)\";$/\1/p" "$resources/en.lproj/Localizable.strings")
[ -n "$text" ] || fail "the installed string table has no $key"
export_with "$prefix/bin/gallery-export" right-password
[ "$status" -eq 0 ] || fail "the installed gallery-export exited $status: $(cat "$work/err")"
grep -q '^http://127\.0\.0\.1:[0-9]*/album/' "$work/out" || fail "no album address printed: $(cat "$work/out")"
mkdir -p "$work/copy"
cp "$prefix/bin/gallery-export" "$work/copy/"
cp -r "$resources" "$work/copy/resources"
for program in "$prefix/bin/gallery-export" "$work/copy/gallery-export"; do
  export_with "$program" wrong-password
  [ "$status" -eq 1 ] || fail "$program with a wrong password exited $status"
  grep -qF "$text" "$work/err" || fail "$program did not show '$text': $(cat "$work/err")"
  ! grep -q "$key" "$work/err" || fail "$program showed the key $key: $(cat "$work/err")"
done

echo "-- a copied gallery-export without its resources says what is missing"
mkdir -p "$work/alone"
cp "$prefix/bin/gallery-export" "$work/alone/"
export_with "$work/alone/gallery-export" right-password
[ "$status" -ne 0 ] || fail "gallery-export without its resources exited 0"
grep -q "resources are missing: no Info.plist and en.lproj/Localizable.strings in .*$work/alone/resources" "$work/err" ||
  fail "gallery-export without its resources did not name them and where it looked: $(cat "$work/err")"
[ ! -s "$work/out" ] || fail "gallery-export without its resources printed an address: $(cat "$work/out")"

echo "-- bash completion"
# complete COMPLETION_FILE WORD...: the completion function's replies for the last word.
complete_words() {
  local file=$1
  shift
  bash --norc --noprofile -c '
    file=$1; shift
    source "$file" || exit 3
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    func=$(complete -p "$1" | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
    [ -n "$func" ] || exit 4
    "$func" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' bash "$file" "$@"
}
completions="$prefix/share/bash-completion/completions"
sample_dir=$(dirname "$jpeg")
# file | words on the line | a reply expected | a reply not expected
while IFS='|' read -r file words want unwanted; do
  read -r -a line <<<"$words"
  [ "${words: -1}" = " " ] && line+=("")
  replies=$(complete_words "$completions/$file" "${line[@]}")
  status=$?
  [ "$status" -eq 0 ] || fail "completion of '$words' exited $status"
  grep -qxF -- "$want" <<<"$replies" || fail "completion of '$words' lacks '$want': $(tr '\n' ' ' <<<"$replies")"
  if [ -n "$unwanted" ] && grep -qxF -- "$unwanted" <<<"$replies"; then
    fail "completion of '$words' offers '$unwanted'"
  fi
done <<EOF
gallery-export|gallery-export --alb|--album|--account
gallery-export|gallery-export --no-v|--no-view|--view
gallery-export|gallery-export --min-rating |4|--album
gallery-export|gallery-export --items $work/sam|$work/samples|
gallery-export|gallery-export --album A $sample_dir/|$jpeg|--album
nifexif|nifexif ro|rotate|info
nifexif|nifexif |thumbnail|--rotation
nifexif|nifexif rotate --r|--rotation|--no-trim
nifexif|nifexif rotate --rotation |3|--no-trim
nifexif|nifexif audio |extract|rotate
nifexif|nifexif extended c|create|extract
nifexif|nifexif info $sample_dir/|$jpeg|info
nifexif|nifexif rotate --no-trim $jpeg $sample_dir/|$png|--rotation
EOF

if [[ " ${programs[*]} " == *" gallery-export-gtk "* ]]; then
  while IFS='|' read -r words want unwanted; do
    read -r -a line <<<"$words"
    [ "${words: -1}" = " " ] && line+=("")
    replies=$(complete_words "$completions/gallery-export-gtk" "${line[@]}")
    grep -qxF -- "$want" <<<"$replies" || fail "completion of '$words' lacks '$want': $(tr '\n' ' ' <<<"$replies")"
    if [ -n "$unwanted" ] && grep -qxF -- "$unwanted" <<<"$replies"; then
      fail "completion of '$words' offers '$unwanted'"
    fi
  done <<EOF
gallery-export-gtk --lo|--locator|--help
gallery-export-gtk --locator |http://|--locator
gallery-export-gtk $sample_dir/|$jpeg|--locator
gallery-export-gtk -- $sample_dir/|$jpeg|--locator
EOF
fi

# Every option of gallery-export's (and gallery-export-gtk's) help is offered, and every command
# of nifexif's.
for p in gallery-export gallery-export-gtk; do
  [[ " ${programs[*]} " == *" $p "* ]] || continue
  replies=$(complete_words "$completions/$p" "$p" --)
  for option in $("$prefix/bin/$p" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    grep -qxF -- "$option" <<<"$replies" || fail "the $p completion does not offer $option"
  done
done
replies=$(complete_words "$completions/nifexif" nifexif "")
for sub in $("$prefix/bin/nifexif" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z-]*\) .*/\1/p'); do
  grep -qxF -- "$sub" <<<"$replies" || fail "the nifexif completion does not offer $sub"
done

echo "-- manual pages"
for p in "${programs[@]}"; do
  page="$prefix/share/man/man1/$p.1"
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff warns about $p.1: $warnings"
  rendered=$(MANWIDTH=80 man -l "$page" 2>&1)
  grep -q "^NAME" <<<"$rendered" && grep -q "^EXIT STATUS" <<<"$rendered" && grep -q "^FILES" <<<"$rendered" ||
    fail "man -l $p.1 shows no NAME, EXIT STATUS and FILES: $(head -5 <<<"$rendered")"
  # Every option and subcommand the program's help names is in its page.
  text=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null)
  help=$("$prefix/bin/$p" --help 2>&1)
  case $p in
    gallery-service) help+=$'\n'$("$prefix/bin/$p" add-account --help 2>&1) ;;
    nifexif)
      for sub in info tags rotate thumbnail convert audio screennail extended; do
        help+=$'\n'$("$prefix/bin/$p" "$sub" --help 2>&1)
      done ;;
  esac
  for option in $(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
    grep -q -- "$option\b" <<<"$text" || fail "$p.1 does not describe $option"
  done
  for sub in $(sed -n '/^Subcommands:/,/^$/s/^  \([a-z-]*\) .*/\1/p' <<<"$help" | sort -u); do
    grep -q "\b$sub\b" <<<"$text" || fail "$p.1 does not describe the subcommand $sub"
  done
done

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "every check passed"
