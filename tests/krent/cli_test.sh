#!/bin/bash
# End-to-end tests of krent: round trips exact to the pixel in both formats, several inputs in one call, and
# every error path with its message, exit status and no partial file. Leaves the files it wrote, with a
# manifest, in WORK for the peer test. Opens the real PSP files of SAMPLES and lists those that open too.
# Usage: cli_test.sh KRENT TEST_PNG SAMPLE WORK SAMPLES
set -u
krent=$1 test_png=$2 sample=$3 work=$4 samples=$5
. "$(dirname "$(realpath "$0")")/cli_checks.sh"
rm -rf "$work" && mkdir -p "$work/in" "$work/out" && cd "$work" || exit 1
: >manifest
no_temporaries() {
  local left
  left=$(find "$work" -name '.*.??????' | head -1)
  [ -z "$left" ] || fail "temporary file left behind: $left"
}

grid_text() {
  local c="$1 columns" r="$2 rows"
  [ "$1" -eq 1 ] && c="1 column"
  [ "$2" -eq 1 ] && r="1 row"
  echo "$c x $r"
}

# roundtrip NAME SOURCE OUTPUT COLUMNS ROWS [save options...]: save, open back, compare, check the grid.
roundtrip() {
  local name=$1 source=$2 output=$3 columns=$4 rows=$5; shift 5
  run 0 save "$@" "$source" "$output"
  expect_quiet
  [ -s "$output" ] || { fail "$name: $output not written"; return; }
  run 0 open "$output" "out/$name.png"
  expect_quiet
  "$test_png" same "$source" "out/$name.png" || fail "$name: pixels differ after the round trip"
  run 0 info "$output"
  expect_out "grid       $(grid_text "$columns" "$rows")"
  echo "$work/$output $work/$source $columns $rows" >>manifest
}

cp "$sample" in/sprites.png
"$test_png" make 2 2 4 1 in/tiny.png
"$test_png" make 6 6 4 9 in/six.png
"$test_png" make 13 7 4 2 in/odd.png
"$test_png" make 100 50 4 3 in/wide.png
"$test_png" make 800 800 4 4 in/square.png
"$test_png" make 1001 999 4 5 in/uneven.png
"$test_png" make 250 250 4 6 in/frame.png
"$test_png" make 64 48 3 7 in/opaque.png
"$test_png" make 10 10 4 8 in/ten.png
inputs="in/tiny.png in/six.png in/odd.png in/wide.png in/sprites.png in/square.png in/uneven.png in/frame.png in/opaque.png in/ten.png"
sums_before=$(md5sum $inputs)

# Stamp files at sizes that matter: the smallest cell, odd sizes, a thumbnail from the first cell (80 x 80
# cells) and from the whole picture, remainders that do not divide, the 50 x 50 limit.
roundtrip tiny in/tiny.png out/tiny.tub 1 1 --columns 1 --rows 1
roundtrip odd in/odd.png out/odd.tub 3 2 --columns 3 --rows 2
roundtrip wide in/wide.png out/wide.tub 5 5 --columns 5 --rows 5
roundtrip sprites in/sprites.png out/sprites.tub 4 3 --columns 4 --rows 3
roundtrip square in/square.png out/square.tub 10 10 --columns 10 --rows 10
roundtrip uneven in/uneven.png out/uneven.tub 50 50 --columns 50 --rows 50
roundtrip ten in/ten.png out/ten.tub 5 5 --columns 5 --rows 5
# Frame files: by option and by the .rfr name, any case; always 3 x 3.
roundtrip frame in/frame.png out/frame.rfr 3 3
roundtrip frame-upper in/frame.png out/FRAME.RFR 3 3
roundtrip sprites-frame in/sprites.png out/sprites-frame.tub 3 3 --frame
roundtrip six-frame in/six.png out/six.rfr 3 3
# A picture without transparency, given an opaque one.
roundtrip opaque in/opaque.png out/opaque.tub 2 2 --add-alpha --columns 2 --rows 2

# No grid and no terminal: the module's current grid (3 x 3 at first), reported on stderr.
run 0 save in/square.png out/default.tub
expect_quiet
expect_err "3 columns x 3 rows"
echo "$work/out/default.tub $work/in/square.png 3 3" >>manifest
# One side given: the other makes the squarest cells, said on stderr. Each row: picture, option, grid.
"$test_png" make 800 100 4 3 in/strip.png
"$test_png" make 200 400 4 3 in/tall.png
while read -r name option value columns rows; do
  run 0 save "$option" "$value" "in/$name.png" "out/$name-one-side.tub"
  expect_err "in/$name.png: $(grid_text "$columns" "$rows"), the squarest cells"
  run 0 info "out/$name-one-side.tub"
  expect_out "grid       $(grid_text "$columns" "$rows")"
done <<'EOF'
strip --columns 8 8 1
tall --rows 2 1 2
square --rows 4 4 4
EOF
echo "$work/out/square-one-side.tub $work/in/square.png 4 4" >>manifest
# On a terminal the dialog asks, starting from that grid: two empty answers take it.
printf '\n\n' | script -qec "'$krent' save --columns 8 in/strip.png out/strip-asked.tub" /dev/null >asked.txt 2>&1 ||
  fail "interactive save with one side: $(cat asked.txt)"
grep -qF "Rows: [1]" asked.txt || fail "the dialog did not start from 8 x 1: $(cat asked.txt)"
run 0 info out/strip-asked.tub
expect_out "grid       8 columns x 1 row"

# On a terminal without a grid the module's dialog asks, naming the file, rows then columns; what is not a
# whole number from 1 to 50 is refused at once and asked again.
printf '51\nabc\n2\n3x\n4\n' | script -qec "'$krent' save in/square.png out/asked.tub" /dev/null >asked.txt 2>&1
status=$?
[ "$status" -eq 0 ] || fail "interactive save exited $status: $(cat asked.txt)"
grep -qF "Stamp File Options: in/square.png" asked.txt || fail "the dialog does not name the file: $(cat asked.txt)"
for slip in 51 abc 3x; do
  grep -qF "'$slip' is not a whole number from 1 to 50" asked.txt || fail "'$slip' was not refused: $(cat asked.txt)"
done
[ "$(grep -o 'Rows:' asked.txt | wc -l)" -eq 3 ] || fail "rows were not asked three times: $(cat asked.txt)"
run 0 info out/asked.tub
expect_out "grid       4 columns x 2 rows"
echo "$work/out/asked.tub $work/in/square.png 4 2" >>manifest
# End of input at the prompt cancels the file and the rest of the batch.
printf '' | script -qec "'$krent' save in/square.png out/cancelled.tub" /dev/null >cancelled.txt 2>&1
[ $? -eq 1 ] || fail "a cancelled dialog did not fail: $(cat cancelled.txt)"
grep -qF "not saved: cancelled" cancelled.txt || fail "no cancel message: $(cat cancelled.txt)"
expect_absent out/cancelled.tub
printf '' | script -qec "'$krent' save --out-dir out/ended in/square.png in/wide.png in/odd.png" /dev/null >ended.txt 2>&1
[ $? -eq 1 ] || fail "a batch ended at the prompt did not fail: $(cat ended.txt)"
grep -qF "input ended: 2 more file(s) not saved" ended.txt || fail "the batch went on: $(cat ended.txt)"
[ "$(grep -c 'Stamp File Options' ended.txt)" -eq 1 ] || fail "asked again after the input ended: $(cat ended.txt)"
[ -z "$(ls out/ended)" ] || fail "the ended batch wrote files: $(ls out/ended)"

run 0 info out/sprites.tub out/frame.rfr
expect_out "size       384 x 288"
expect_out "cell       96 x 96"
expect_out "thumbnail  80 x 80"
expect_out "transparency"
run 0 thumbnail out/sprites.tub out/sprites-thumbnail.png
expect_quiet
[ "$("$test_png" size out/sprites-thumbnail.png)" = "80 80 3" ] || fail "thumbnail is not 80 x 80 RGB"
run 0 thumbnail out/wide.tub out/wide-thumbnail.png
[ "$("$test_png" size out/wide-thumbnail.png)" = "80 40 3" ] || fail "thumbnail of 100 x 50 is not 80 x 40"

# "-": a PNG from standard input, PNGs to standard output.
"$krent" save --columns 3 --rows 2 - out/stdin.tub <in/odd.png 2>err.txt || fail "save from standard input: $(cat err.txt)"
"$krent" open out/stdin.tub - >out/stdout.png 2>err.txt || fail "open to standard output: $(cat err.txt)"
"$test_png" same in/odd.png out/stdout.png || fail "standard input and output changed pixels"
echo "$work/out/stdin.tub $work/in/odd.png 3 2" >>manifest
"$krent" thumbnail out/sprites.tub - >out/thumb-stdout.png 2>err.txt || fail "thumbnail to standard output"
[ "$("$test_png" size out/thumb-stdout.png)" = "80 80 3" ] || fail "thumbnail on standard output is not 80 x 80"
run 2 save in/odd.png -
run 2 open - out/x.png

# Several inputs in one call: a bad one in the middle is named, the others are done, the status says so.
mkdir -p batch
echo "not a picture" >in/bad.png
run 1 save --out-dir batch --columns 2 --rows 2 in/odd.png in/bad.png in/wide.png
expect_err "in/bad.png: not a PNG file"
[ -s batch/odd.tub ] && [ -s batch/wide.tub ] || fail "batch save skipped good inputs"
expect_absent batch/bad.tub
run 1 open --out-dir batch batch/odd.tub in/bad.png batch/wide.tub
[ -s batch/odd.png ] && [ -s batch/wide.png ] || fail "batch open skipped good inputs"
"$test_png" same in/odd.png batch/odd.png || fail "batch open changed pixels"
run 0 save --frame --out-dir batch in/frame.png
[ -s batch/frame.rfr ] || fail "--frame --out-dir did not write batch/frame.rfr"
echo "$work/batch/odd.tub $work/in/odd.png 2 2" >>manifest
echo "$work/batch/wide.tub $work/in/wide.png 2 2" >>manifest
echo "$work/batch/frame.rfr $work/in/frame.png 3 3" >>manifest

# Error paths: message, status 1, nothing written.
run 1 save --columns 2 --rows 2 in/bad.png out/e1.tub
expect_err "krent: in/bad.png: not a PNG file"
expect_absent out/e1.tub
run 1 save --columns 2 --rows 2 in/opaque.png out/e2.tub
expect_err "krent: This module can only save RGB images with transparency."
expect_absent out/e2.tub
run 1 save --columns 6 --rows 5 in/ten.png out/e3.tub
expect_err "krent: This image is too small to be saved as a stamp file with those dimensions."
expect_absent out/e3.tub
run 2 save --columns 51 --rows 2 in/square.png out/e4.tub
expect_err "krent: --columns: '51' is not a whole number from 1 to 50"
expect_absent out/e4.tub
run 2 save --columns 0 --rows 2 in/square.png out/e5.tub
expect_err "krent: --columns: '0' is not a whole number from 1 to 50"
expect_absent out/e5.tub
size=$(stat -c %s out/sprites.tub)
head -c $((size / 2)) out/sprites.tub >in/truncated.tub
run 1 open in/truncated.tub out/e6.png
expect_err "krent: in/truncated.tub: truncated: the file ends inside its Layer Bank block"
expect_absent out/e6.png
run 1 info in/truncated.tub
expect_err "in/truncated.tub: truncated: the file ends inside its Layer Bank block"
run 1 thumbnail in/sprites.png out/e7.png
expect_err "in/sprites.png: not a PSP file"
expect_absent out/e7.png
run 1 open out/odd.tub in/sprites.png/x.png
expect_err "cannot write"
cp out/odd.tub in/odd.rfr
run 1 open in/odd.rfr out/e8.png
expect_err "in/odd.rfr: not a frame file"
expect_absent out/e8.png
run 1 save --columns 2 --rows 2 in/odd.png in/sprites.png/out.tub
expect_err "krent: in/sprites.png/out.tub: cannot write: Not a directory"
run 1 save --columns 2 --rows 2 in/odd.png no/such/folder/out.tub
expect_err "cannot write: No such file or directory"
"$test_png" make 32768 1 4 1 in/huge.png
run 1 save in/huge.png out/huge.tub
expect_err "in/huge.png: picture too large: 32768 x 1 pixels is larger than 32767 x 32767"
expect_absent out/huge.tub
run 1 open in/missing.tub out/e9.png
expect_err "krent: in/missing.tub: cannot read: No such file or directory"
run 2 open out/odd.tub out/odd.tub
expect_err "out/odd.tub is a tube file, not an output of this command"
no_temporaries

# Real PSP files written by the editor (formats 4.0, 8.0 and 10.0): one raster layer opens, with or without a
# tube block, and so do several layers, merged or through the file's composite; the peer test compares what
# opens with GIMP (the "layered" list: with GIMP's merge, and with the file's composite).
mkdir -p out/samples
for name in exiftool_PSP.psp 00_multi_colors.pspimage 10_rle_comp.pspimage 11_version_six.pspimage \
  Image3.pspimage Image3_tube_4x3.pspimage; do
  run 0 open "$samples/$name" "out/samples/$name.png"
  expect_quiet
  grid="- -"
  [ "$name" = Image3_tube_4x3.pspimage ] && grid="4 3"
  echo "$samples/$name $work/out/samples/$name.png $grid" >>manifest
done
# Files of the layouts the samples do not show (version 3, palette, greyscale, a saved rectangle).
layouts=$(dirname "$samples")/layouts
for layout in "v3_rle_3x3.psp 3 3" "v3_lz77_opaque.psp - -" "v4_palette_4x1.psp 4 1" "v8_grey_rle.psp - -" \
  "v8_saved_rectangle_2x2.psp 2 2" "v12_raw_thumbnail_second.psp - -"; do
  read -r name columns rows <<<"$layout"
  run 0 open "$layouts/$name" "out/samples/$name.png"
  expect_quiet
  echo "$layouts/$name $work/out/samples/$name.png $columns $rows" >>manifest
done
run 0 info "$layouts/v3_rle_3x3.psp"
expect_out "version    3.0"
expect_out "grid       3 columns x 3 rows"
run 0 info "$samples/Image3_tube_4x3.pspimage" "$samples/exiftool_PSP.psp" "$samples/11_version_six.pspimage"
expect_out "version    8.0"
expect_out "grid       4 columns x 3 rows"
expect_out "cell       16 x 21"
expect_out "version    10.0"
expect_out "size       8 x 8"
expect_out "grid       none: not a tube (opens as one cell)"
expect_out "version    4.0"
run 0 thumbnail "$samples/Image3.pspimage" out/samples/thumbnail.png
: >layered
for layered in "01_quadrants.pspimage 4 merged" "06_game_hex.pspimage 2 merged" "256_layers_04.psp 7 merged" \
  "hexagons.pspimage 5 composite"; do
  read -r name count source <<<"$layered"
  run 0 open "$samples/$name" "out/samples/$name.png"
  expect_quiet
  run 0 info "$samples/$name"
  expect_out "layers     $count"
  expect_out "layer 2    \""
  if [ "$source" = merged ]; then expect_out "picture    merged from $count layers"; else expect_out "picture    the file's composite"; fi
  run 0 thumbnail "$samples/$name" "out/samples/$name-thumbnail.png"
  echo "$samples/$name $work/out/samples/$name.png $source" >>layered
done
# A layered file's layers joined as cells, split back: the peer test compares each cell with the layer as GIMP
# loads it (the "layer_cells" list: file, the cells' names without their number, the count).
run 0 join "$samples/01_quadrants.pspimage" out/samples/layers.tub
mkdir -p out/samples/layers
run 0 split --out-dir out/samples/layers out/samples/layers.tub
echo "$samples/01_quadrants.pspimage $work/out/samples/layers/layers- 4" >layer_cells
run 0 info "$samples/hexagons.pspimage"
expect_out 'layer 3    "Group - L2_green_hex", group, visible'
expect_out 'layer 4    "L2_green_hex", raster, 84 x 96 at 150, 25, visible'
# A refused file still gets every line that could be read, then the reason.
# Here a layer blends in soft light mode and the composite is no longer marked as one.
python3 - "$samples/01_quadrants.pspimage" in/soft-light.psp <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
# The blend mode follows the name, the layer type and two rectangles, and the opacity.
data[data.index(b'green_spectrum') + 14 + 1 + 32 + 1] = 12
# The image type ends the chunk of the bank's second Composite Image Attributes block.
at = -1
for _ in range(2):
    at = data.index(b'~BK\x00\x11\x00', at + 1)
data[at + 10 + 22] = 7
open(sys.argv[2], 'wb').write(data)
PY
# Names are the file's bytes: shown with control characters and quotes escaped, never forging a line.
python3 - "$samples/01_quadrants.pspimage" in/named.psp <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
at = data.index(b'red_spectrum')
data[at:at + 12] = b'red\n\x1b[2J"x\\y'
open(sys.argv[2], 'wb').write(data)
PY
run 0 info in/named.psp
expect_out 'layer 2    "red\x0A\x1B[2J\x22x\x5Cy", raster'
run 1 info in/soft-light.psp
expect_out "layer 3    \"green_spectrum\", raster, 32 x 32 at 0, 32, visible"
expect_out "thumbnail  64 x 64"
expect_err "krent: in/soft-light.psp: layer 3 \"green_spectrum\" blends in soft light mode, and the file holds no composite"
run 1 open in/soft-light.psp out/samples/refused.png
expect_err "krent: in/soft-light.psp: layer 3 \"green_spectrum\" blends in soft light mode"
expect_absent out/samples/refused.png
cp "$samples/Image3.pspimage" in/no-tube.rfr
run 1 open in/no-tube.rfr out/samples/no-tube.png
expect_err "in/no-tube.rfr: not a frame file (a 3 x 3 tube file)"

# The tube block's values: set by save's options, printed by info one a line after the grid, read back by
# GIMP (settings_manifest: TUBE CELLS STEP PLACEMENT SELECTION). Given at their defaults they change no byte.
: >settings_manifest
while read -r name cells step placement selection; do
  run 0 save --columns 4 --rows 3 --cells "$cells" --step "$step" --placement "$placement" \
    --selection "$selection" in/sprites.png "out/set-$name.tub"
  run 0 info "out/set-$name.tub"
  expect_out "$(printf '  grid       4 columns x 3 rows\n  cells      %s\n  step       %s\n  placement  %s\n  selection  %s' \
    "$cells" "$step" "$placement" "$selection")"
  grep -qzF "$(printf 'grid       4 columns x 3 rows\n  cells      %s\n  step       %s\n  placement  %s\n  selection  %s\n  cell' \
    "$cells" "$step" "$placement" "$selection")" out.txt || fail "set-$name: info lines not in order: $(cat out.txt)"
  echo "$work/out/set-$name.tub $cells $step $placement $selection" >>settings_manifest
  echo "$work/out/set-$name.tub $work/in/sprites.png 4 3" >>manifest
done <<'SETS'
defaults 12 100 constant incremental
seven 7 37 random angular
one 1 500 constant velocity
pressure 11 1 random pressure
random 12 250 constant random
SETS
cmp -s out/set-defaults.tub out/sprites.tub || fail "the default values given as options changed the file"
# Through a hose and back a tube is the same file: every cell is a brush, the first seven in use.
run 0 gih out/set-seven.tub out/set-seven.gih
expect_quiet
head -2 out/set-seven.gih >hose-header.txt
[ "$(cat hose-header.txt)" = "$(printf 'set-seven\n12 ncells:7 cellwidth:96 cellheight:96 step:37 dim:1 cols:4 rows:3 placement:random rank0:7 sel0:angular')" ] ||
  fail "hose header: $(cat hose-header.txt)"
run 0 save out/set-seven.gih out/set-seven-back.tub
cmp -s out/set-seven-back.tub out/set-seven.tub || fail "set-seven through a hose and back is not the same file"
run 0 gih out/sprites.tub out/sprites.gih
run 0 save out/sprites.gih out/sprites-hose.tub
cmp -s out/sprites-hose.tub out/sprites.tub || fail "a tube through a hose and back is not the same file"
run 0 save --selection pressure out/sprites.gih out/sprites-pressure.tub
run 0 info out/sprites-pressure.tub
expect_out "selection  pressure"
# A hose of three brushes of different sizes, grey and RGBA, in two dimensions: its grid, the first
# dimension's selection, its step.
run 0 save "$samples/../../../fuzz/corpus/hose_reader/grey_version1_two_dimensions.gih" out/grey-hose.tub
run 0 info out/grey-hose.tub
expect_out "$(printf '  size       9 x 3\n  grid       3 columns x 1 row\n  cells      3\n  step       20\n  placement  constant\n  selection  pressure')"
# For the peer test. hose_manifest: HOSE CELLS BRUSHES, krent's hoses that GIMP must load as one layer per
# brush, the first ones the cells that split wrote into CELLS. gimp_hose_manifest: TUBE CELL_WIDTH CELL_HEIGHT
# COLUMNS ROWS CELLS SELECTION, tubes that GIMP saves as hoses and krent must make into the same file again
# (GIMP's hose export writes step 100 and constant placement, which these tubes keep).
: >hose_manifest
for name in set-seven sprites; do
  mkdir -p "hose-cells/$name"
  run 0 split --out-dir "hose-cells/$name" "out/$name.tub"
  echo "$work/out/$name.gih $work/hose-cells/$name 12" >>hose_manifest
done
run 0 save --columns 4 --rows 3 --cells 7 --selection angular in/sprites.png out/gimp-seven.tub
run 0 save --columns 2 --rows 2 --selection velocity in/wide.png out/gimp-wide.tub
echo "$work/out/gimp-seven.tub 96 96 4 3 7 angular" >gimp_hose_manifest
echo "$work/out/gimp-wide.tub 50 25 2 2 4 velocity" >>gimp_hose_manifest
# A damaged cell count is named, and every cell is used; an unknown placement is shown as its number.
cp out/sprites.tub in/damaged.tub
printf '\0\0\0\0\7\0\0\0' | dd of=in/damaged.tub bs=1 seek=120 conv=notrunc status=none
run 0 info in/damaged.tub
expect_out "cells      0: damaged, not 1 to 12; all 12 are used"
expect_out "placement  7 (unknown)"
# Hostile hoses are refused with a reason, before anything is written.
printf 'h\n2501 ncells:2501\n' >in/many.gih
run 1 save in/many.gih out/many.tub
expect_err "in/many.gih: holds 2501 brushes; a tube takes 1 to 2500"
head -c 4000 out/sprites.gih >in/cut.gih
run 1 save in/cut.gih out/cut.tub
expect_err "in/cut.gih: ends inside a brush's pixels"
run 1 save --max-pixels 1000 out/sprites.gih out/capped.tub
expect_err "more than the limit of 1000 pixels"
printf 'huge\n1\n\0\0\0\x1e\0\0\0\2\0\0\x7f\xff\0\0\x7f\xff\0\0\0\4GIMP\0\0\0\x19h\0' >in/huge.gih
run 1 save in/huge.gih out/huge.tub
expect_err "in/huge.gih: ends inside a brush's pixels"
expect_absent out/many.tub
expect_absent out/cut.tub
expect_absent out/capped.tub
expect_absent out/huge.tub
# Mistakes in the values are usage errors that list the choices; nothing is written.
while IFS='|' read -r expected options; do
  run 2 save $options in/sprites.png out/bad.tub
  expect_err "$expected"
done <<'BAD'
more than the grid's 12 cells|--columns 4 --rows 3 --cells 13
--cells needs the grid|--cells 3
is not a whole number from 1 to 500|--step 0
is not a whole number from 1 to 500|--step 501
is not a whole number from 1 to 500|--step 5x
is not one of: random, constant|--placement sideways
is not one of: random, incremental, angular, pressure, velocity|--selection tilt
a frame file keeps its fixed values|--frame --step 5
BAD
run 2 save --selection random in/sprites.png out/bad.rfr
expect_err "a frame file keeps its fixed values"
run 2 gih out/sprites.tub out/sprites-copy.tub
expect_absent out/bad.tub
expect_absent out/bad.rfr

# Interrupted while the tube file is being written, by any signal that ends a process, kill -9 included:
# nothing appears and nothing is left behind. The signal is sent once the output is open.
"$test_png" make 3000 3000 4 10 in/big.png
mkdir out/killed
# Job control, so that a job in the background does not start with SIGINT ignored.
set -m
for signal in INT TERM HUP PIPE XFSZ USR1 ALRM KILL; do
  "$krent" save --columns 4 --rows 4 in/big.png out/killed/interrupted.tub 2>/dev/null </dev/null &
  pid=$!
  for _ in $(seq 400); do
    ls -l "/proc/$pid/fd" 2>/dev/null | grep -q "out/killed" && break
    sleep 0.02
  done
  kill -"$signal" "$pid" 2>/dev/null
  wait "$pid"
  status=$?
  [ "$status" -gt 128 ] || fail "SIG$signal: the save was not interrupted (status $status)"
  [ -z "$(ls -A out/killed)" ] || fail "SIG$signal left $(ls -A out/killed)"
  rm -f out/killed/interrupted.tub
done
set +m

# Usage: help on stdout with status 0, mistakes on stderr with status 2.
run 0 --help
expect_out "Exit status"
expect_out "save"
run 0 save --help
expect_out "--columns"
run 2
expect_err "Run 'krent --help'"
run 2 convert a b
run 2 save --bogus in/odd.png out/u.tub
run 2 save in/odd.png
run 2 save in/odd.png out/a.tub out/b.tub
run 2 save --columns x in/odd.png out/u.tub
run 2 save --frame --columns 4 in/odd.png out/u.rfr
run 2 save --columns 4 in/odd.png out/u.rfr
expect_absent out/u.tub
expect_absent out/u.rfr

[ "$(md5sum $inputs)" = "$sums_before" ] || fail "an input was changed"

finish
