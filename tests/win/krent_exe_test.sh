#!/bin/bash
# krent.exe under wine against the native krent: every command, on the sample and on real files, given Windows
# paths (a drive letter, backslashes, spaces, letters outside ASCII), must exit as the native krent does and
# write the same bytes; no temporary file may be left behind. Run by scripts/test-win with wine set up.
# Usage: krent_exe_test.sh FOLDER_WITH_KRENT_EXE NATIVE_KRENT SAMPLE.png SAMPLES_FOLDER WORK
set -uo pipefail
EXE=$1/krent.exe NATIVE=$2 SAMPLE=$3 SAMPLES=$4 WORK=$5
rm -rf "$WORK"
IN="$WORK/Eingänge 管"
mkdir -p "$IN" "$WORK/native" "$WORK/wine"
cp "$SAMPLE" "$IN/sprites ä.png"
# Real files of several versions and codings, and one that holds more layers than a tube.
REAL=(Image3_tube_4x3.pspimage 11_version_six.pspimage 10_rle_comp.pspimage 00_multi_colors.pspimage
  01_quadrants.pspimage)
for name in "${REAL[@]}"; do cp "$SAMPLES/$name" "$IN/"; done
windows() { winepath -w "$1" 2>/dev/null; }
WIN_IN=$(windows "$IN")
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# One word of a command as each side sees it: @IN@/... and @OUT@/... become the native path, or the Windows
# path with backslashes; other words are the same on both sides.
native_word() {
  case $1 in
    @IN@*) echo "$IN${1#@IN@}" ;;
    @OUT@*) echo "$WORK/native${1#@OUT@}" ;;
    *) echo "$1" ;;
  esac
}
windows_word() {
  local rest
  case $1 in
    @IN@*) rest=${1#@IN@} && echo "$WIN_IN${rest//\//\\}" ;;
    @OUT@*) rest=${1#@OUT@} && echo "$WIN_OUT${rest//\//\\}" ;;
    *) echo "$1" ;;
  esac
}
WIN_OUT=$(windows "$WORK/wine")

# Runs one command on both sides from the input folder, or with IN_OUT set from each side's output folder
# (KRENT_FONT set from FONT_NATIVE and FONT_WINE when given); their exit statuses and standard outputs must
# agree.
runs=0
both() {
  local native=() wine=() word
  for word in "$@"; do
    native+=("$(native_word "$word")")
    wine+=("$(windows_word "$word")")
  done
  runs=$((runs + 1))
  local log=$WORK/run-$runs native_status=0 wine_status=0
  local native_folder=$IN wine_folder=$IN
  [ -z "${IN_OUT:-}" ] || native_folder=$WORK/native wine_folder=$WORK/wine
  (cd "$native_folder" && env ${FONT_NATIVE:+KRENT_FONT="$FONT_NATIVE"} "$NATIVE" "${native[@]}") \
    >"$log.native.out" 2>"$log.native.err" || native_status=$?
  (cd "$wine_folder" && env ${FONT_WINE:+KRENT_FONT="$FONT_WINE"} timeout -k 10 300 wine "$EXE" "${wine[@]}") \
    >"$log.wine.out" 2>"$log.wine.err" || wine_status=$?
  echo "--- krent $* : native $native_status, krent.exe $wine_status"
  if [ "$native_status" -ne "$wine_status" ]; then
    fail "krent $*: exit status $native_status natively, $wine_status from krent.exe"
    tr -d '\r' <"$log.wine.err"
  fi
  if ! cmp -s "$log.native.out" "$log.wine.out"; then
    fail "krent $*: standard output differs"
    diff "$log.native.out" "$log.wine.out" | head -20
  fi
}

both save --columns 4 --rows 3 "@IN@/sprites ä.png" "@OUT@/Stämpel 1.tub"
both save "@IN@/sprites ä.png" "@OUT@/Rahmen 管.rfr"
both save --frame --add-alpha --out-dir "@OUT@/neue Rahmen" "@IN@/sprites ä.png" "@IN@/fehlt.png"
both open "@OUT@/Stämpel 1.tub" "@OUT@/zurück.png"
both open "@OUT@/Rahmen 管.rfr" "@OUT@/Rahmen.png"
both open "@OUT@/Stämpel 1.tub" -
# info prints the names as given.
IN_OUT=1 both info "Stämpel 1.tub" "Rahmen 管.rfr"
both info "${REAL[@]}"
args=()
for name in "${REAL[@]}"; do args+=("@IN@/$name"); done
both open --out-dir "@OUT@/geöffnet" "${args[@]}"
both thumbnail "@OUT@/Stämpel 1.tub" "@OUT@/Vorschau.png"
both thumbnail --size 256 --out-dir "@OUT@/Vorschau 256" "@OUT@/Stämpel 1.tub" "${args[@]}"
both thumbnail --size 40 "@IN@/Image3_tube_4x3.pspimage" "@OUT@/klein.png"
both gih "@OUT@/Stämpel 1.tub" "@OUT@/Schläuche/Stämpel.gih"
both gih --out-dir "@OUT@/Schläuche" "@OUT@/Rahmen 管.rfr" "@IN@/Image3_tube_4x3.pspimage"
both save "@OUT@/Schläuche/Stämpel.gih" "@OUT@/vom Schlauch.tub"
both split --out-dir "@OUT@/Zellen ö" "@OUT@/Stämpel 1.tub" "@IN@/Image3_tube_4x3.pspimage"
both split --trim --out-dir "@OUT@/Zellen getrimmt" "@OUT@/Rahmen 管.rfr"
cells=()
for cell in "$WORK/native/Zellen ö/Stämpel 1-"*.png; do cells+=("@OUT@/Zellen ö/${cell##*/}"); done
[ "${#cells[@]}" -eq 12 ] || fail "split wrote ${#cells[@]} cells of the 4 x 3 tube"
both join "${cells[@]}" "@OUT@/wieder.tub"
# The shell expands a pattern natively; krent.exe expands it itself, as Windows leaves that to programs.
(cd "$IN" && "$NATIVE" join "$WORK/native/Zellen ö/Stämpel 1-"*.png "$WORK/native/gemustert.tub") ||
  fail "native join of the cells"
(cd "$IN" && wine "$EXE" join "$WIN_OUT\\Zellen ö\\Stämpel 1-*.png" "$WIN_OUT\\gemustert.tub") ||
  fail "krent.exe join of a pattern"
both join --frame "${cells[@]:0:9}" "@OUT@/neun.rfr"
both sheet "@OUT@/Stämpel 1.tub" "@OUT@/Rahmen 管.rfr" "@IN@/Image3_tube_4x3.pspimage" "@OUT@/Blatt.png"
# The font beside krent.exe, or the one KRENT_FONT names by its Windows path.
FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
FONT_NATIVE=$FONT FONT_WINE=$(windows "$FONT") both sheet "@OUT@/Stämpel 1.tub" "@OUT@/Blatt mit Schrift.png"
# A forward-slash path with its drive letter, and an output that exists already.
both thumbnail "@IN@/Image3_tube_4x3.pspimage" "@OUT@/Vorschau.png"
(cd "$IN" && wine "$EXE" info "${WIN_OUT//\\//}/Stämpel 1.tub" >/dev/null) || fail "a path with forward slashes"
# info names a Windows path with its folders' backslashes as they are.
first=$(cd "$IN" && wine "$EXE" info "$WIN_OUT\\Stämpel 1.tub" | head -1)
case $first in *'\x5C'* | '') fail "info printed the path as: $first" ;; esac
# A PNG on standard input, and the null device as an output (written in place, never replaced).
"$NATIVE" save --columns 2 --rows 2 - "$WORK/native/Eingabe.tub" <"$SAMPLE" || fail "native save from standard input"
(cd "$IN" && wine "$EXE" save --columns 2 --rows 2 - "$WIN_OUT\\Eingabe.tub" <"$SAMPLE") ||
  fail "krent.exe save from standard input"
(cd "$IN" && wine "$EXE" open "$WIN_OUT\\Eingabe.tub" NUL) || fail "krent.exe open into NUL"
# A write-protected file is refused and left as it is.
cp "$SAMPLE" "$WORK/native/geschützt.png"
cp "$SAMPLE" "$WORK/wine/geschützt.png"
chmod a-w "$WORK/native/geschützt.png" "$WORK/wine/geschützt.png"
both open "@OUT@/Stämpel 1.tub" "@OUT@/geschützt.png"
chmod u+w "$WORK/native/geschützt.png" "$WORK/wine/geschützt.png"
cmp -s "$SAMPLE" "$WORK/wine/geschützt.png" || fail "krent.exe changed a write-protected file"
# A folder is no output.
both open "@OUT@/Stämpel 1.tub" "@OUT@/Zellen ö"

if ! diff -r "$WORK/native" "$WORK/wine"; then
  fail "krent.exe and native krent wrote different files"
fi
leftovers=$(find "$WORK" -name '.krent*')
[ -z "$leftovers" ] || fail "temporary files left behind: $leftovers"
[ "$failed" -eq 0 ] || exit 1
echo "krent.exe under wine: $runs commands exit and write as native krent does, byte for byte"
