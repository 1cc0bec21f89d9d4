#!/bin/bash
# Peer check: GIMP opens every file of the command-line tests' manifest (the tube files they wrote, and the
# real PSP files krent opened) and must show the source picture (what was saved, or what krent opened) pixel
# for pixel, colour under alpha 0 included, and the file's grid in its brush-pipe parameters ("- -": no tube
# block, so no parameters). The layered files they opened (the "layered" list: file, krent's picture, and
# whether krent merged the layers or took the file's composite) are compared with GIMP's merge of the visible
# layers where krent merged them (within 1 in a channel: GIMP blends in floating point), and with the file's
# own composite, read by COMPOSITE_BANK, where it is stored losslessly (exactly where krent took it, within 1
# where krent merged). The cells that krent join made of a layered file's layers (the "layer_cells" list) are
# each, where the layer stands centred in its cell, the layer as GIMP loads it, pixel for pixel. The tube
# values of settings_manifest must be GIMP's parameters too. GIMP loads krent's hoses (hose_manifest) as one
# layer per brush, the cells in order; hoses that GIMP saves from tubes (gimp_hose_manifest) become, through
# krent save, the very same tube files. One GIMP start for all files, bounded in time.
# Usage: peer_test.sh TEST_PNG COMPOSITE_BANK WORK KRENT      (exit 77: GIMP is not installed)
set -u
test_png=$1 composite_bank=$2 work=$3 krent=$4
gimp=$(command -v gimp-console-2.10 || command -v gimp-console || true)
[ -n "$gimp" ] || { echo "GIMP is not installed: skipped"; exit 77; }
[ -s "$work/manifest" ] || { echo "no manifest in $work: run the krent_cli test first" >&2; exit 1; }
work=$(realpath "$work")
peer=$work/peer
rm -rf "$peer" && mkdir -p "$peer/home" "$peer/png" "$peer/hose"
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

# Loads a layered file, merges its visible layers within the canvas and exports the result.
merged() {
  cat <<SCHEME
(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE "$1" "$1")))
       (d (car (gimp-image-merge-visible-layers img CLIP-TO-IMAGE))))
  (gimp-layer-resize-to-image-size d)
  (file-png-save2 RUN-NONINTERACTIVE img d "$2" "$2" 0 9 0 0 0 0 0 0 1)
  (gimp-image-delete img))
SCHEME
}

# Loads a layered file and exports each of its layers, bottom first, at its own size.
layers() {
  cat <<SCHEME
(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE "$1" "$1")))
       (layers (cadr (gimp-image-get-layers img)))
       (n (vector-length layers)))
  (do ((k 0 (+ k 1))) ((= k n))
    (let ((out (string-append "$2" (number->string (+ k 1)) ".png")))
      (file-png-save2 RUN-NONINTERACTIVE img (vector-ref layers (- n 1 k)) out out 0 9 0 0 0 0 0 0 1)))
  (gimp-image-delete img))
SCHEME
}

args=()
n=0
while read -r tube source columns rows; do
  n=$((n + 1))
  args+=(-b "$(expression "$tube" "$peer/png/$n.png")")
done <"$work/manifest"
m=0
while read -r file picture how; do
  m=$((m + 1))
  [ "$how" = merged ] && args+=(-b "$(merged "$file" "$peer/png/layered-$m.png")")
done < <(cat "$work/layered" 2>/dev/null)
m=0
while read -r file cells count; do
  m=$((m + 1))
  args+=(-b "$(layers "$file" "$peer/png/layer-$m-")")
done < <(cat "$work/layer_cells" 2>/dev/null)
# Loads a hose and exports each layer, top first, as PNG; prints the count of layers.
hose_expression() {
  cat <<SCHEME
(let* ((img (car (file-gih-load RUN-NONINTERACTIVE "$1" "$1")))
       (layers (gimp-image-get-layers img)))
  (let loop ((i 0))
    (if (< i (car layers))
        (let ((l (vector-ref (cadr layers) i)))
          (file-png-save2 RUN-NONINTERACTIVE img l (string-append "$2-" (number->string (+ i 1)) ".png") "x"
                          0 9 0 0 0 0 0 0 1)
          (loop (+ i 1)))))
  (gimp-message (string-append "krent-hose $1 " (number->string (car layers))))
  (gimp-image-delete img))
SCHEME
}
# Loads a tube and saves it as a hose of its grid, its cells in use and their selection.
gimp_hose_expression() {
  cat <<SCHEME
(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE "$1" "$1")))
       (d (car (gimp-image-get-active-drawable img)))
       (ranks (cons-array 1 'byte)))
  (aset ranks 0 $7)
  (file-gih-save RUN-NONINTERACTIVE img d "$8" "$8" 100 "gimp" $2 $3 $4 $5 1 ranks 1 '("$6"))
  (gimp-image-delete img))
SCHEME
}
n=0
while read -r hose cells brushes; do
  n=$((n + 1))
  args+=(-b "$(hose_expression "$hose" "$peer/hose/$n")")
done <"$work/hose_manifest"
n=0
while read -r tube width height columns rows cells selection; do
  n=$((n + 1))
  args+=(-b "$(gimp_hose_expression "$tube" "$width" "$height" "$columns" "$rows" "$selection" "$cells" "$peer/hose/gimp-$n.gih")")
done <"$work/gimp_hose_manifest"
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

m=0
while read -r file picture how; do
  m=$((m + 1))
  n=$((n + 1))
  if [ "$how" = merged ]; then
    out=$peer/png/layered-$m.png
    if [ ! -s "$out" ]; then
      echo "FAIL: GIMP could not merge the layers of $file" >&2
      failures=$((failures + 1))
    elif ! "$test_png" near "$picture" "$out" 1 >/dev/null; then
      echo "FAIL: GIMP's merge of $file differs from krent's by more than 1" >&2
      failures=$((failures + 1))
    fi
  fi
  composite=$peer/png/composite-$m.png
  coding=$("$composite_bank" "$file" "$composite")
  case "$?:$coding:$how" in
    3:*) ;;
    0:JPEG:merged) ;; # a lossy composite says nothing about a merge to within 1
    0:*:composite) "$test_png" near "$picture" "$composite" 0 >/dev/null ||
      { echo "FAIL: krent's picture of $file is not its composite" >&2; failures=$((failures + 1)); } ;;
    0:*:merged) "$test_png" near "$picture" "$composite" 1 >/dev/null ||
      { echo "FAIL: krent's merge of $file differs from its composite by more than 1" >&2; failures=$((failures + 1)); } ;;
    *) echo "FAIL: the composite of $file cannot be read" >&2; failures=$((failures + 1)) ;;
  esac
done < <(cat "$work/layered" 2>/dev/null)

m=0
while read -r file cells count; do
  m=$((m + 1))
  for k in $(seq "$count"); do
    n=$((n + 1))
    layer=$peer/png/layer-$m-$k.png
    read -r cw ch _ <<<"$("$test_png" size "$cells$k.png")"
    read -r lw lh _ <<<"$("$test_png" size "$layer" 2>/dev/null)"
    if [ -z "${lw:-}" ]; then
      echo "FAIL: GIMP could not export layer $k of $file" >&2
      failures=$((failures + 1))
      continue
    fi
    "$test_png" crop "$cells$k.png" $(((cw - lw) / 2)) $(((ch - lh) / 2)) "$lw" "$lh" "$peer/png/cell-$m-$k.png" &&
      "$test_png" same "$layer" "$peer/png/cell-$m-$k.png" ||
      { echo "FAIL: cell $k joined from $file is not its layer $k as GIMP loads it" >&2; failures=$((failures + 1)); }
  done
done < <(cat "$work/layer_cells" 2>/dev/null)
# The tube values as GIMP's brush-pipe parameters.
while read -r tube cells step placement selection; do
  n=$((n + 1))
  line=$(grep -F "krent-peer $tube " "$peer/gimp.log" | head -1)
  for expected in "ncells:$cells " "step:$step " "placement:$placement " "sel0:$selection"; do
    case "$line" in
      *"$expected"*) ;;
      *) echo "FAIL: GIMP's parameters for $tube lack '$expected': $line" >&2; failures=$((failures + 1)) ;;
    esac
  done
done <"$work/settings_manifest"

# krent's hoses in GIMP: one layer per brush, the cells in use first and in order.
k=0
while read -r hose cells brushes; do
  k=$((k + 1))
  n=$((n + 1))
  grep -qF "krent-hose $hose $brushes" "$peer/gimp.log" ||
    { echo "FAIL: GIMP does not load $hose as $brushes layers" >&2; failures=$((failures + 1)); continue; }
  i=0
  for cell in "$cells"/*.png; do
    i=$((i + 1))
    "$test_png" same "$cell" "$peer/hose/$k-$i.png" ||
      { echo "FAIL: layer $i of $hose in GIMP is not $cell" >&2; failures=$((failures + 1)); }
  done
done <"$work/hose_manifest"

# GIMP's hoses of krent's tubes, made into tubes by krent: the same files.
k=0
while read -r tube width height columns rows cells selection; do
  k=$((k + 1))
  n=$((n + 1))
  hose=$peer/hose/gimp-$k.gih
  if [ ! -s "$hose" ]; then
    echo "FAIL: GIMP could not save $tube as a hose" >&2
    failures=$((failures + 1))
    continue
  fi
  "$krent" save "$hose" "$peer/hose/gimp-$k.tub" 2>"$peer/hose/gimp-$k.err" ||
    { echo "FAIL: krent did not make a tube of GIMP's $hose: $(cat "$peer/hose/gimp-$k.err")" >&2; failures=$((failures + 1)); continue; }
  cmp -s "$peer/hose/gimp-$k.tub" "$tube" ||
    { echo "FAIL: GIMP's hose of $tube became a different tube ($(head -2 "$hose" | tail -1))" >&2; failures=$((failures + 1)); }
done <"$work/gimp_hose_manifest"

if [ "$failures" -ne 0 ]; then
  echo "$failures of $n files failed the peer check" >&2
  grep -v '^$' "$peer/gimp.log" | head -40 >&2
  exit 1
fi
echo "GIMP read all $n files as krent does (tubes pixel-exactly with their grids and values, layered files merged alike, joined layers as it loads them, hoses both ways)"
