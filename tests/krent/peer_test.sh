#!/bin/bash
# Peer check: GIMP opens every file of the command-line tests' manifest (the tube files they wrote, and the
# real PSP files krent opened) and must show the source picture (what was saved, or what krent opened) pixel
# for pixel, colour under alpha 0 included, and the file's grid in its brush-pipe parameters ("- -": no tube
# block, so no parameters). One GIMP start for all files, bounded in time.
# Usage: peer_test.sh TEST_PNG WORK      (exit 77: GIMP is not installed)
set -u
test_png=$1 work=$2
gimp=$(command -v gimp-console-2.10 || command -v gimp-console || true)
[ -n "$gimp" ] || { echo "GIMP is not installed: skipped"; exit 77; }
[ -s "$work/manifest" ] || { echo "no manifest in $work: run the krent_cli test first" >&2; exit 1; }
work=$(realpath "$work")
peer=$work/peer
rm -rf "$peer" && mkdir -p "$peer/home" "$peer/png"
export HOME=$peer/home GIMP2_DIRECTORY=$peer/profile

# Loads a file, exports it as PNG keeping the colour of transparent pixels, prints size and grid parameters.
expression() {
  cat <<SCHEME
(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE "$1" "$1")))
       (d (car (gimp-image-get-active-drawable img)))
       (fit (gimp-layer-resize-to-image-size d))
       (names (cadr (gimp-image-get-parasite-list img)))
       (pipe (if (member "gimp-brush-pipe-parameters" names)
                 (caddr (car (gimp-image-get-parasite img "gimp-brush-pipe-parameters"))) "none")))
  (file-png-save2 RUN-NONINTERACTIVE img d "$2" "$2" 0 9 0 0 0 0 0 0 1)
  (gimp-message (string-append "krent-peer $1 " pipe))
  (gimp-image-delete img))
SCHEME
}

args=()
n=0
while read -r tube source columns rows; do
  n=$((n + 1))
  args+=(-b "$(expression "$tube" "$peer/png/$n.png")")
done <"$work/manifest"
args+=(-b '(gimp-quit 0)')
timeout -k 10 300 "$gimp" -i -d -f "${args[@]}" >"$peer/gimp.log" 2>&1
status=$?
[ "$status" -eq 0 ] || { echo "GIMP exited $status" >&2; cat "$peer/gimp.log" >&2; exit 1; }

failures=0
n=0
while read -r tube source columns rows; do
  n=$((n + 1))
  out=$peer/png/$n.png
  # gimp-console exits 0 even when a load fails: the exported PNG is the proof.
  if [ ! -s "$out" ]; then
    echo "FAIL: GIMP could not open $tube" >&2
    failures=$((failures + 1))
    continue
  fi
  "$test_png" same "$source" "$out" || { echo "FAIL: GIMP shows $tube differently from $source" >&2; failures=$((failures + 1)); }
  line=$(grep -F "krent-peer $tube " "$peer/gimp.log" | head -1)
  case "$columns:$line" in
    -:*"krent-peer $tube none") ;;
    -:*) echo "FAIL: GIMP finds a grid in $tube, which has no tube block: $line" >&2; failures=$((failures + 1)) ;;
    *" cols:$columns rows:$rows "* | *" cols:$columns rows:$rows") ;;
    *) echo "FAIL: GIMP's grid for $tube is not $columns x $rows: $line" >&2; failures=$((failures + 1)) ;;
  esac
done <"$work/manifest"

if [ "$failures" -ne 0 ]; then
  echo "$failures of $n files failed the peer check" >&2
  grep -v '^$' "$peer/gimp.log" | head -40 >&2
  exit 1
fi
echo "GIMP read all $n files pixel-exactly with their grids"
