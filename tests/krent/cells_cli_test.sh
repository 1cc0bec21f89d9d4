#!/bin/bash
# End-to-end tests of krent's cell commands: split (remainders, names, --trim), join (grid rule, exact
# centring, frames, refusals), join then split --trim giving the pictures back, the contact sheet, and the
# installed thumbnailer entry run as a file manager runs it.
# Usage: cells_cli_test.sh KRENT TEST_PNG SAMPLE CMAKE BUILD_DIR WORK
set -u
krent=$1 test_png=$2 sample=$3 cmake=$4 build=$5 work=$6
. "$(dirname "$(realpath "$0")")/cli_checks.sh"
rm -rf "$work" && mkdir -p "$work/in" "$work/out" && cd "$work" || exit 1
expect_size() { [ "$("$test_png" size "$1")" = "$2" ] || fail "$1 is $("$test_png" size "$1"), expected $2"; }
grid_text() {
  local c="$1 columns" r="$2 rows"
  [ "$1" = 1 ] && c="1 column"
  [ "$2" = 1 ] && r="1 row"
  echo "$c x $r"
}
expect_files() {
  local folder=$1; shift
  [ "$(cd "$folder" && ls | tr '\n' ' ')" = "${*:+$* }" ] || fail "$folder holds $(cd "$folder" && ls | tr '\n' ' '), expected $*"
}

# Split of a 13 x 7 tube cut 3 x 2: cells of 4 x 3, row by row; the 13th column and the 7th row are in none.
"$test_png" make 13 7 4 2 in/odd.png
run 0 save --columns 3 --rows 2 in/odd.png odd.tub
mkdir split-odd
run 0 split --out-dir split-odd odd.tub
expect_files split-odd odd-1.png odd-2.png odd-3.png odd-4.png odd-5.png odd-6.png
k=1
for y in 0 3; do
  for x in 0 4 8; do
    "$test_png" crop in/odd.png $x $y 4 3 out/odd-cell.png
    "$test_png" same out/odd-cell.png split-odd/odd-$k.png || fail "odd cell $k is not the box at ($x, $y)"
    k=$((k + 1))
  done
done

# Twelve cells are numbered 01 to 12; a frame file splits 3 x 3; several tubes in one call; without
# --out-dir the cells go to the current folder.
cp "$sample" in/sprites.png
run 0 save --columns 4 --rows 3 in/sprites.png sprites.tub
run 0 save in/sprites.png border.rfr
mkdir split-here && (cd split-here && "$krent" split ../sprites.tub ../border.rfr 2>../err.txt) ||
  fail "split of two tubes: $(cat err.txt)"
expect_files split-here border-1.png border-2.png border-3.png border-4.png border-5.png border-6.png \
  border-7.png border-8.png border-9.png sprites-01.png sprites-02.png sprites-03.png sprites-04.png \
  sprites-05.png sprites-06.png sprites-07.png sprites-08.png sprites-09.png sprites-10.png sprites-11.png \
  sprites-12.png
expect_size split-here/sprites-12.png "96 96 4"
expect_size split-here/border-9.png "128 96 4"
"$test_png" crop in/sprites.png 288 192 96 96 out/sprites-last.png
"$test_png" same out/sprites-last.png split-here/sprites-12.png || fail "sprites cell 12 is not the last box"

# A bad tube among good ones is named; the others are still split.
echo "not a tube" >in/bad.tub
mkdir split-bad
run 1 split --out-dir split-bad odd.tub in/bad.tub
expect_err "in/bad.tub: not a PSP file"
[ -s split-bad/odd-6.png ] || fail "a bad tube stopped the split of the good one"
# --out-dir is made when missing, as for the other commands; a file in its way is named.
run 0 split --out-dir new/cells odd.tub
[ -s new/cells/odd-6.png ] || fail "split did not make its --out-dir"
run 1 split --out-dir odd.tub/cells odd.tub
expect_err "odd.tub/cells: cannot make the output folder"
# Pictures above --max-pixels are refused from their header, as by open and save.
run 1 split --max-pixels 1000 --out-dir new/big sprites.tub
expect_err "sprites.tub: picture too large: 384 x 288 pixels is more than the limit of 1000 pixels"
expect_absent new/big/sprites-01.png

# Grids a file may state that no cut can follow. set_grid TUBE OUT COLUMNS ROWS writes the tube with its tube
# block's grid replaced (a version 5 tube block: 10 bytes of header, then chunk size, version and step size).
set_grid() {
  python3 - "$@" <<'PY'
import sys, struct
data = bytearray(open(sys.argv[1], 'rb').read())
at = data.index(b'~BK\x00\x0b\x00')
struct.pack_into('<ii', data, at + 20, int(sys.argv[3]), int(sys.argv[4]))
open(sys.argv[2], 'wb').write(data)
PY
}
# A grid within the format's range but with more columns than the picture has pixels (20 x 2 over 13 x 7) is
# refused by split and by the sheet, and shown whole by the thumbnailer.
set_grid odd.tub in/wide-grid.tub 20 2
mkdir split-wide
run 1 split --out-dir split-wide in/wide-grid.tub
expect_err "in/wide-grid.tub: its grid of 20 columns x 2 rows does not fit its 13 x 7 picture"
expect_files split-wide
run 1 sheet in/wide-grid.tub out/wide-grid.png
expect_err "does not fit its picture"
expect_absent out/wide-grid.png
run 0 thumbnail --size 128 in/wide-grid.tub out/wide-grid-thumb.png
expect_size out/wide-grid-thumb.png "13 7 4"
# A grid outside 1-50 (a 421-byte file may claim 4096 x 4096 cells) is shown by info as outside; split, the
# sheet and the thumbnail's cell choice refuse to cut by it and write nothing.
"$test_png" make 64 64 4 5 in/small.png
run 0 save --columns 2 --rows 2 in/small.png small.tub
for grid in "4096 4096" "2147483647 1" "51 1"; do
  set -- $grid
  set_grid small.tub in/outside.tub "$1" "$2"
  range="its grid of $1 columns x $2 row"
  run 0 info in/outside.tub
  expect_out "grid       $1 columns x $2 row"
  expect_out "outside the format's 1 to 50"
  mkdir -p split-outside
  run 1 split --out-dir split-outside in/outside.tub
  expect_err "in/outside.tub: $range"
  expect_err "outside the format's 1 to 50"
  expect_files split-outside
  run 1 sheet in/outside.tub out/outside.png
  expect_err "outside the format's 1 to 50"
  expect_absent out/outside.png
  run 1 thumbnail --size 128 in/outside.tub out/outside-thumb.png
  expect_err "outside the format's 1 to 50"
  expect_absent out/outside-thumb.png
done

# Join: the grid rule and the exact centring. Each row: count, options, expected grid, then the pictures as
# WIDTHxHEIGHTxCHANNELS. Pictures are centred in cells as large as the largest: left (cell - width) / 2.
join_case() {
  local name=$1 options=$2 columns=$3 rows=$4; shift 4
  local pictures=() widest=0 tallest=0 i=0
  for size in "$@"; do
    IFS=x read -r w h c <<<"$size"
    "$test_png" make "$w" "$h" "$c" $((i + 40)) "in/$name-$i.png"
    pictures+=("in/$name-$i.png")
    [ "$w" -gt "$widest" ] && widest=$w
    [ "$h" -gt "$tallest" ] && tallest=$h
    i=$((i + 1))
  done
  # shellcheck disable=SC2086
  run 0 join $options "${pictures[@]}" "out/$name.tub"
  run 0 info "out/$name.tub"
  grep -qF "size       $((widest * columns)) x $((tallest * rows))" out.txt ||
    fail "$name: $(grep size out.txt), expected $((widest * columns)) x $((tallest * rows))"
  grep -qF "grid       $columns column" out.txt && grep -qF " x $rows row" out.txt ||
    fail "$name: $(grep grid out.txt), expected $columns x $rows"
  run 0 open "out/$name.tub" "out/$name.png"
  i=0
  for size in "$@"; do
    IFS=x read -r w h c <<<"$size"
    local x=$(((i % columns) * widest + (widest - w) / 2)) y=$(((i / columns) * tallest + (tallest - h) / 2))
    "$test_png" crop "out/$name.png" $x $y "$w" "$h" "out/$name-placed.png"
    "$test_png" same "in/$name-$i.png" "out/$name-placed.png" || fail "$name: picture $i is not at ($x, $y)"
    # The rest of its cell is transparent: the strips left, right, above and below the picture.
    local cx=$(((i % columns) * widest)) cy=$(((i / columns) * tallest))
    "$test_png" clear "out/$name.png" $cx $cy $((x - cx)) "$tallest" &&
      "$test_png" clear "out/$name.png" $((x + w)) $cy $((cx + widest - x - w)) "$tallest" &&
      "$test_png" clear "out/$name.png" $cx $cy "$widest" $((y - cy)) &&
      "$test_png" clear "out/$name.png" $cx $((y + h)) "$widest" $((cy + tallest - y - h)) ||
      fail "$name: the cell around picture $i is not transparent"
    i=$((i + 1))
  done
  # Cells without a picture stay transparent.
  local cell
  for ((cell = $#; cell < columns * rows; cell++)); do
    "$test_png" clear "out/$name.png" $(((cell % columns) * widest)) $(((cell / columns) * tallest)) \
      "$widest" "$tallest" || fail "$name: empty cell $cell is not transparent"
  done
}
join_case one "" 1 1 5x4x3
join_case six "" 3 2 5x3x4 2x7x3 4x4x4 3x2x3 6x2x4 2x2x3
join_case seven "" 7 1 3x3x3 4x2x4 2x5x3 5x5x4 2x2x3 3x4x4 6x3x3
join_case twelve "" 4 3 8x8x3 7x6x4 9x5x3 4x9x4 6x6x3 5x7x4 8x3x3 3x8x4 7x7x3 2x9x4 9x2x3 6x4x4
join_case five-columns "--columns 2" 2 3 5x3x3 2x7x4 4x4x3 3x2x4 6x2x3
join_case three-rows "--rows 3" 2 3 5x3x4 2x7x3 4x4x4 3x2x3 6x2x4
join_case roomy "--columns 3 --rows 3" 3 3 4x4x3 3x5x4
join_case frame "--frame" 3 3 8x6x3 6x8x4 7x7x3 5x5x4 9x3x3 3x9x4 8x8x3 2x2x4 6x6x3

# Fewer pictures than cells are the tube's cell count (unless --cells says otherwise); split gives only the
# cells in use, the thumbnail shows only their rows, and the sheet draws only them.
for counted in "five-columns 5" "roomy 2" "six 6" "frame 9"; do
  read -r name cells <<<"$counted"
  run 0 info "out/$name.tub"
  expect_out "cells      $cells"
done
run 0 join --columns 3 --rows 3 --cells 4 --step 20 in/roomy-0.png in/roomy-1.png out/roomy-four.tub
run 0 info out/roomy-four.tub
expect_out "cells      4"
expect_out "step       20"
run 2 join --frame --cells 4 in/frame-?.png out/frame-cells.rfr
expect_err "a frame file keeps its fixed values"
run 2 join --columns 2 --rows 2 --cells 5 in/roomy-0.png in/roomy-1.png out/roomy-five.tub
expect_err "more than the grid's 4 cells"
expect_absent out/frame-cells.rfr
expect_absent out/roomy-five.tub
mkdir split-roomy
run 0 split --out-dir split-roomy out/roomy.tub
expect_files split-roomy roomy-1.png roomy-2.png
run 0 save --columns 4 --rows 3 --cells 2 in/sprites.png two-cells.tub
run 0 thumbnail --size 128 two-cells.tub out/two-cells-thumbnail.png
expect_size out/two-cells-thumbnail.png "128 64 4"
run 0 sheet two-cells.tub out/two-cells-sheet.png
expect_size out/two-cells-sheet.png "224 262 3"

# split --trim after join gives back every picture whose edges are not all transparent: the opaque ones.
mkdir trimmed
run 0 split --trim --out-dir trimmed out/twelve.tub
for i in 0 2 4 6 8 10; do
  "$test_png" same "in/twelve-$i.png" "trimmed/twelve-$(printf %02d $((i + 1))).png" ||
    fail "picture $i of twelve did not come back from split --trim"
done
# An empty cell in use gives no file and says so.
run 0 split --trim --out-dir trimmed out/roomy-four.tub
expect_err "out/roomy-four.tub: cell 3 is empty; no file written for it"
expect_files trimmed roomy-four-1.png roomy-four-2.png $(for k in $(seq -w 1 12); do echo "twelve-$k.png"; done)

# split then join with no options gives the grid and the cells back, whatever the count's closest-to-square
# grid would be; a picture that divides evenly into its grid comes back as the same tube, byte for byte. Each
# row: picture size, grid.
while read -r width height columns rows; do
  name=round-${width}x$height
  "$test_png" make "$width" "$height" 4 9 "in/$name.png"
  run 0 save --columns "$columns" --rows "$rows" "in/$name.png" "$name.tub"
  mkdir "$name" "$name-back"
  run 0 split --out-dir "$name" "$name.tub"
  run 0 join "$name"/*.png "$name-back.tub"
  "$krent" info "$name-back.tub" | grep -qF "grid       $(grid_text "$columns" "$rows")" ||
    fail "$name: join did not give back the grid $columns x $rows: $("$krent" info "$name-back.tub")"
  if [ $((width % columns)) -eq 0 ] && [ $((height % rows)) -eq 0 ]; then
    cmp -s "$name.tub" "$name-back.tub" || fail "$name: the tube did not come back byte for byte"
  fi
  run 0 split --out-dir "$name-back" "$name-back.tub"
  for cell in "$name"/*.png; do
    "$test_png" same "$cell" "$name-back/$name-back-${cell##*-}" || fail "$name: $(basename "$cell") changed"
  done
done <<'EOF'
12 18 2 3
8 20 1 5
13 7 3 2
EOF
# Pictures that record different grids are joined by their count, as any pictures are.
run 0 join round-12x18/round-12x18-1.png round-8x20/round-8x20-1.png out/mixed.tub
"$krent" info out/mixed.tub | grep -qF "grid       2 columns x 1 row" || fail "mixed grids were not joined by count"
# A layered file joins as its visible raster layers, bottom first, each its stored rectangle, and mixes with
# PNGs: the editor's four layers (64 x 64 and three of 32 x 32) and a picture make 5 x 1 cells of 64 x 64;
# split --trim gives back each layer's opaque part and the picture.
samples=$(dirname "$(realpath "$0")")/../data/samples
"$test_png" make 9 7 3 5 in/opaque.png
run 0 join "$samples/01_quadrants.pspimage" in/opaque.png out/layers.tub
run 0 info out/layers.tub
expect_out "grid       5 columns x 1 row"
expect_out "cell       64 x 64"
mkdir layers
run 0 split --trim --out-dir layers out/layers.tub
expect_files layers layers-1.png layers-2.png layers-3.png layers-4.png layers-5.png
expect_size layers/layers-1.png "64 64 4"
for k in 2 3 4; do
  read -r w h _ <<<"$("$test_png" size "layers/layers-$k.png")"
  [ "$w" -le 32 ] && [ "$h" -le 32 ] || fail "layer $k came back as $w x $h, larger than its 32 x 32"
done
"$test_png" same in/opaque.png layers/layers-5.png || fail "the PNG joined after the layers did not come back"

# Join's refusals: usage errors touch nothing; the module's own rule (cells of at least 2 x 2) applies.
run 2 join in/six-0.png in/six-1.png out/joined.png
expect_err "would become a tube file"
run 2 join --frame in/six-0.png in/six-1.png out/few.rfr
expect_err "exactly 9 pictures"
run 2 join in/six-0.png in/six-1.png in/six-2.png out/few.rfr
run 2 join --columns 1 --rows 2 in/six-0.png in/six-1.png in/six-2.png out/small.tub
expect_err "3 pictures do not fit 1 x 2 cells"
run 2 join --columns 51 in/six-0.png out/wide.tub
run 2 join --columns 0x2 in/six-0.png in/six-1.png out/hex.tub
expect_absent out/hex.tub
run 1 join --max-pixels 10 in/six-0.png in/six-1.png out/capped.tub
expect_err "picture too large"
expect_absent out/capped.tub
run 2 join in/six-0.png
expect_absent out/joined.png
expect_absent out/few.rfr
expect_absent out/small.tub
"$test_png" make 1 1 4 3 in/dot.png
run 1 join in/dot.png in/dot.png out/dots.tub
expect_err "the largest of these pictures is only 1 x 1"
expect_absent out/dots.tub
run 1 join in/six-0.png in/missing.png out/missing.tub
expect_err "in/missing.png: cannot read"
expect_absent out/missing.tub
ln -s six-1.png in/six-link.tub
run 1 join in/six-0.png in/six-1.png in/six-link.tub
expect_err "in/six-link.tub is an input of this command"
"$test_png" size in/six-1.png >/dev/null || fail "join replaced an input"

# The contact sheet: two tiles side by side, RGB; a tube that cannot be read is named, the others drawn.
run 0 sheet sprites.tub border.rfr out/sheet.png
expect_size out/sheet.png "432 262 3"
run 1 sheet sprites.tub in/bad.tub out/twelve.tub out/sheet-3.png
expect_err "in/bad.tub: not a PSP file"
expect_size out/sheet-3.png "432 262 3"
run 1 sheet in/bad.tub out/none.png
expect_absent out/none.png
run 2 sheet sprites.tub border.rfr
expect_err "ending in .png"
"$krent" sheet odd.tub - >out/sheet-stdout.png 2>err.txt || fail "sheet to standard output: $(cat err.txt)"
expect_size out/sheet-stdout.png "224 262 3"
KRENT_FONT=/no/such/font.ttf "$krent" sheet odd.tub out/nofont.png 2>err.txt && fail "a missing font was not refused"
expect_err "cannot load the font /no/such/font.ttf"

# The thumbnailer as installed and as a file manager runs it: the Exec line of the entry with %s, %i and %o
# replaced, run from another folder with a PATH that does not lead to the prefix. The module and the
# substitute window system are krent's private libraries, found through its RUNPATH.
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >install.txt 2>&1 || fail "cmake --install: $(cat install.txt)"
entry=$prefix/share/thumbnailers/krent.thumbnailer
[ -s "$prefix/share/mime/packages/krent.xml" ] || fail "the MIME package is not installed"
grep -qx 'MimeType=image/x-krent-stamp;image/x-krent-frame;' "$entry" || fail "the entry lacks the MIME types"
grep -qx "TryExec=$prefix/bin/krent" "$entry" || fail "TryExec does not name the installed krent: $(cat "$entry")"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[ "$exec_line" = "$prefix/bin/krent thumbnail --size %s %i %o" ] || fail "unexpected Exec line: $exec_line"
# A prefix with a space is quoted in the Exec line, as desktop entries quote an argument.
"$cmake" --install "$build" --prefix "$work/my prefix" >install.txt 2>&1 || fail "cmake --install: $(cat install.txt)"
grep -qxF "Exec=\"$work/my prefix/bin/krent\" thumbnail --size %s %i %o" \
  "$work/my prefix/share/thumbnailers/krent.thumbnailer" ||
  fail "unquoted Exec line: $(grep Exec= "$work/my prefix/share/thumbnailers/krent.thumbnailer")"
for library in KrentFormats.so libkrent_substitute_platform.so; do
  [ -f "$prefix/lib/krent/$library" ] || fail "$library is not in lib/krent"
  [ -e "$prefix/lib/$library" ] && fail "$library is in lib/, where other programs' libraries are"
done
readelf -d "$prefix/bin/krent" | grep -q 'RUNPATH.*\[\$ORIGIN/\.\./lib/krent\]' ||
  fail "krent's RUNPATH does not lead to lib/krent: $(readelf -d "$prefix/bin/krent" | grep -i path)"
cp sprites.tub "in/my sprites.tub"
"$test_png" make 1500 1000 4 11 in/big.png
run 0 save --columns 1 --rows 1 in/big.png big.tub
thumbnail() {
  local size=$1 input=$2 output=$3 argv=()
  for word in $exec_line; do
    case $word in
      %s) argv+=("$size") ;;
      %i) argv+=("$input") ;;
      %o) argv+=("$output") ;;
      *) argv+=("$word") ;;
    esac
  done
  (cd / && env -i PATH=/usr/bin:/bin "${argv[@]}") 2>err.txt
}
while read -r size input expected; do
  output=$work/out/thumb-$size-$(basename "$input" | tr -c 'a-z0-9\n' _).png
  thumbnail "$size" "$work/$input" "$output" || fail "thumbnailer at $size for $input: $(cat err.txt)"
  expect_size "$output" "$expected"
done <<'EOF'
64 sprites.tub 64 64 3
80 sprites.tub 80 80 3
128 sprites.tub 128 96 4
512 sprites.tub 384 288 4
96 sprites.tub 96 96 4
256 border.rfr 256 192 4
128 big.tub 128 85 4
1024 big.tub 1024 682 4
EOF
# The file manager names the output; it need not end in .png.
thumbnail 128 "$work/sprites.tub" "$work/out/thumb-named-by-the-file-manager" || fail "thumbnailer without .png: $(cat err.txt)"
expect_size out/thumb-named-by-the-file-manager "128 96 4"
# A name with a space stays one argument.
thumbnail 256 "$work/in/my sprites.tub" "$work/out/thumb spaced.png" || fail "thumbnailer with a space: $(cat err.txt)"
expect_size "out/thumb spaced.png" "256 192 4"
thumbnail 128 "$work/in/bad.tub" "$work/out/thumb-bad.png" && fail "the thumbnailer took a file that is no tube"
run 1 thumbnail --size 256 --max-pixels 1000 big.tub out/thumb-capped.png
expect_err "big.tub: picture too large"
expect_absent out/thumb-capped.png
expect_absent out/thumb-bad.png
# With the MIME package in a database, the types are found by name and, without one, by content.
if command -v update-mime-database >/dev/null && command -v gio >/dev/null; then
  update-mime-database "$prefix/share/mime" >/dev/null 2>&1 || fail "update-mime-database refused the package"
  cp sprites.tub out/no-extension
  cp "$(dirname "$sample")/../../tests/data/samples/Image3.pspimage" out/plain.psp 2>/dev/null || true
  while read -r file type; do
    [ -e "$file" ] || continue
    found=$(XDG_DATA_HOME=$prefix/share XDG_DATA_DIRS=$prefix/share:/usr/share gio info -a standard::content-type \
      "$file" 2>/dev/null | sed -n 's/.*content-type: //p')
    [ "$found" = "$type" ] || fail "$file is typed $found, expected $type"
  done <<'EOF'
sprites.tub image/x-krent-stamp
border.rfr image/x-krent-frame
out/no-extension image/x-krent-stamp
out/plain.psp application/octet-stream
EOF
fi

finish
