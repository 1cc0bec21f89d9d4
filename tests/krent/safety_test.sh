#!/bin/bash
# krent never harms a file it did not create and says why it refuses: a table of everyday slips, each with
# the exit status, a word of the message, and what must still stand afterwards.
# Usage: safety_test.sh KRENT TEST_PNG SAMPLE WORK
set -u
krent=$1 test_png=$2 sample=$3 work=$4
. "$(dirname "$(realpath "$0")")/cli_checks.sh"
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 1

cp "$sample" a.png
"$test_png" make 40 30 4 1 b.png
"$test_png" make 64 48 3 7 opaque.png
"$test_png" make 10 10 4 8 ten.png
"$krent" save --columns 2 --rows 2 a.png a.tub 2>/dev/null || fail "setup: a.tub"
"$krent" save --columns 2 --rows 2 b.png b.tub 2>/dev/null || fail "setup: b.tub"
# A PNG whose header claims 32767 x 32767 pixels in a few dozen bytes.
python3 - bomb.png <<'PY'
import sys, struct, zlib
def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
header = struct.pack('>IIBBBBB', 32767, 32767, 8, 6, 0, 0, 0)
open(sys.argv[1], 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(bytes(64))) + chunk(b'IEND', b''))
PY
# A tube whose header claims 20000 x 20000 pixels: the reader is told the size, the cap refuses it.
python3 - a.tub big.tub <<'PY'
import sys, struct
data = bytearray(open(sys.argv[1], 'rb').read())
# The general image attributes follow the 32-byte signature, the version and the 10-byte block header.
struct.pack_into('<ii', data, 32 + 4 + 10 + 4, 20000, 20000)
open(sys.argv[2], 'wb').write(data)
PY
cp a.tub protected.tub && chmod 444 protected.tub
cp a.tub target.tub && chmod 640 target.tub && ln -s target.tub link.tub
mkfifo pipe.png

# case NAME STATUS WORD COMMAND...: runs krent, then checks the status and that stderr holds WORD.
case_() {
  local name=$1 expected=$2 word=$3; shift 3
  "$krent" "$@" >out.txt 2>err.txt </dev/null
  local status=$?
  [ "$status" -eq "$expected" ] || fail "$name: krent $* exited $status, expected $expected: $(cat err.txt)"
  [ -z "$word" ] || grep -qF -- "$word" err.txt out.txt || fail "$name: output lacks '$word': $(cat err.txt)"
}
unchanged() { cmp -s "$1" "$2" || fail "$3: $1 was changed"; }

sums=$(md5sum a.png b.png a.tub b.tub protected.tub)

# Two files without --out-dir are an input and an output only when the output is of the kind written.
case_ "forgotten --out-dir, save" 2 "--out-dir" save --columns 3 --rows 3 a.png b.png
case_ "forgotten --out-dir, open" 2 "--out-dir" open a.tub b.tub
case_ "forgotten --out-dir, thumbnail" 2 "--out-dir" thumbnail a.tub b.tub
case_ "a PNG name as a tube output" 2 "is a PNG picture" save a.png new.PNG
case_ "a tube name as a PNG output" 2 "is a tube file" open a.tub new.psptube
case_ "a batch output that is an input" 1 "is an input of this command" save --out-dir . a.tub a.png
# Grid values are checked before any file is read: the missing input is never mentioned.
for value in 0 51 -1 0x10 abc 3x 5.0; do
  case_ "--columns $value" 2 "not a whole number from 1 to 50" save --columns "$value" --rows 2 missing.png x.tub
  grep -q missing.png err.txt && fail "--columns $value: an input was read before the usage error"
done
case_ "mistyped command" 2 "did you mean 'save'" sav a.png x.tub
case_ "version" 0 "krent 1.0.0" --version
# Outputs: write-protected files stay, links stay and lead to a replaced target with its permissions,
# devices and pipes are written in place.
case_ "write-protected output" 1 "write-protected" save --columns 2 --rows 2 b.png protected.tub
case_ "output through a link" 0 "" save --columns 3 --rows 2 b.png link.tub
[ -L link.tub ] || fail "link.tub is no longer a link"
[ "$(stat -c %a target.tub)" = 640 ] || fail "target.tub lost its permissions: $(stat -c %a target.tub)"
"$krent" info target.tub | grep -q "3 columns x 2 rows" || fail "target.tub was not replaced"
case_ "a device as output" 0 "" open a.tub /dev/null
[ -c /dev/null ] || fail "/dev/null is no longer a device"
cat pipe.png >from-pipe.png &
case_ "a pipe as output" 0 "" open a.tub pipe.png
wait
[ -p pipe.png ] || fail "pipe.png is no longer a pipe"
"$test_png" same a.png from-pipe.png || fail "the pipe did not carry the picture"
case_ "a full disk" 1 "No space left on device" open a.tub /dev/full
# Limits come before allocation.
case_ "a PNG bomb" 1 "picture too large" save --columns 2 --rows 2 bomb.png bomb.tub
case_ "a PNG bomb under a raised cap" 1 "cannot hold the 32767 x 32767 pixels" save --max-pixels 2000000000 bomb.png bomb.tub
# From a pipe the header's claim is held against the bytes sent, as for a file.
"$krent" save --max-pixels 2000000000 - bomb.tub <bomb.png >out.txt 2>err.txt && fail "a PNG bomb on standard input was saved"
grep -qF "cannot hold the 32767 x 32767 pixels" err.txt || fail "a PNG bomb on standard input: $(cat err.txt)"
mkfifo bomb-pipe.png
cat bomb.png >bomb-pipe.png &
case_ "a PNG bomb through a named pipe" 1 "cannot hold the 32767 x 32767 pixels" save --max-pixels 2000000000 bomb-pipe.png bomb.tub
wait
# A join is refused for the picture it would make, before making it: 50 x 50 cells of 655 x 655 from two
# pictures of 1 x 655 and 655 x 1.
"$test_png" make 1 655 4 1 thin.png
"$test_png" make 655 1 4 1 flat.png
case_ "a join over the pixel cap" 1 "make 32750 x 32750 pixels, more than the limit of 1000 pixels" join --columns 50 --rows 50 --max-pixels 1000 thin.png flat.png bomb.tub
case_ "a join over the default cap" 1 "more than the limit of 268435456 pixels" join --columns 50 --rows 50 thin.png flat.png bomb.tub
case_ "a tube over the pixel cap" 1 "--max-pixels raises it" open big.tub big.png
# info reads headers only: a picture that claims to be huge is described, never decoded.
case_ "info of a huge claim" 0 "" info big.tub
grep -qF "size       20000 x 20000" out.txt || fail "info of a huge claim: $(cat out.txt)"
case_ "a PNG over a lowered cap" 1 "more than the limit of 100 pixels" save --max-pixels 100 b.png small.tub
# Messages say what to do.
case_ "no transparency" 1 "--add-alpha" save --columns 2 --rows 2 opaque.png opaque.tub
case_ "cells under 2 x 2" 1 "takes at most 5 columns x 5 rows" save --columns 6 --rows 5 ten.png ten.tub
# A missing output folder is made.
case_ "new output folder" 0 "" open --out-dir new/folder a.tub b.tub
[ -f new/folder/a.png ] && [ -f new/folder/b.png ] || fail "new/folder was not filled"

# Every command that writes follows one rule, judged by content: a file of another kind is never replaced,
# whatever its name and wherever a link leads. Each row: name, command (OUT stands for the output), what the
# output holds before (png, tube or text), a word of the message, the output's names (a name of the other
# kind is refused as a usage error before, by other rows).
cp b.png precious.orig
printf 'notes\n' >notes.orig
while IFS='|' read -r name command kind word names; do
  for out in $names; do
    case $kind in
      png) cp precious.orig "$out" ;;
      tube) cp a.tub "$out" ;;
      text) cp notes.orig "$out" ;;
    esac
    before=$(md5sum <"$out")
    ln -sf "$out" "link-$out"
    for target in "$out" "link-$out"; do
      case_ "$name into $target" 1 "$word" ${command//OUT/$target}
      [ "$(md5sum <"$out")" = "$before" ] || fail "$name replaced $out through $target"
    done
  done
done <<'EOF'
join-png|join a.png b.png OUT|png|is a PNG picture|victim victim.tub
join-text|join a.png b.png OUT|text|neither a PNG picture nor a tube file|victim victim.tub
save-text|save --columns 2 --rows 2 b.png OUT|text|neither a PNG picture nor a tube file|victim victim.tub
sheet-tube|sheet a.tub OUT|tube|is a tube file|victim.png
sheet-text|sheet a.tub OUT|text|neither a PNG picture nor a tube file|victim.png
open-text|open a.tub OUT|text|neither a PNG picture nor a tube file|victim victim.png
thumbnail-text|thumbnail --size 96 a.tub OUT|text|neither a PNG picture nor a tube file|victim victim.png
EOF
rm -f victim* link-victim*
# An empty file counts as any kind; a tube is replaced by a tube.
: >empty.tub
case_ "an empty output" 0 "" join a.png b.png empty.tub
case_ "a tube replaced by join" 0 "" join a.png b.png empty.tub
# split replaces nothing without --force: it names the first clash and writes no cell at all.
mkdir clash && cp b.png clash/a-3.png
case_ "split onto a cell file" 1 "clash/a-3.png already exists; --force replaces it" split --out-dir clash a.tub
[ "$(ls clash)" = a-3.png ] || fail "split wrote cells beside a clash: $(ls clash)"
cp a.tub clash/a-4.png
case_ "split onto a tube" 1 "1 more cell file stands in the way" split --out-dir clash a.tub
case_ "split --force still spares a tube" 1 "clash/a-4.png is a tube file" split --force --out-dir clash a.tub
rm clash/a-4.png
case_ "split --force" 0 "" split --force --out-dir clash a.tub
[ "$(ls clash | wc -l)" -eq 4 ] || fail "split --force did not write every cell: $(ls clash)"
# A failure that strikes every cell is told once, with the count of the others.
mkdir -p folders/a-1.png folders/a-2.png folders/a-3.png folders/a-4.png
case_ "split into names taken by folders" 1 "3 more files failed the same way" split --out-dir folders a.tub
[ "$(grep -c 'is a folder' err.txt)" -eq 2 ] || fail "the failure was not told once: $(cat err.txt)"
# Names up to the system's limit; a dangling --out-dir link is named as what it is.
long=$(printf 'n%.0s' $(seq 251))
case_ "a name of 255 bytes" 0 "" save --columns 2 --rows 2 b.png "$long.tub"
[ -s "$long.tub" ] || fail "a name of 255 bytes was not written"
rm -f "$long.tub"
ln -s nowhere dangling
case_ "a dangling --out-dir" 1 "a symbolic link to nowhere, which does not exist" open --out-dir dangling a.tub
# Names are printed with their control characters escaped: none can forge a line of krent's.
evil=$'evil\nkrent: \e[31mfake.tub'
cp a.tub "$evil"
case_ "a name with a newline, described" 0 "" info "$evil"
grep -qF 'evil\x0Akrent: \x1B[31mfake.tub' out.txt || fail "info printed the name raw: $(cat -v out.txt)"
case_ "a name with a newline, refused" 1 'evil\x0Akrent: \x1B[31mfake.tub' open --max-pixels 1 "$evil" x.png
[ "$(wc -l <err.txt)" -eq 1 ] || fail "a name spread over several lines: $(cat -v err.txt)"

# Messages say what happened and what to do.
"$test_png" make 1 1 4 2 dot.png
printf '\x89PNG\r\n\x1a\n\0\0' >cut.png
head -c 200 b.png >cut-late.png
while IFS='|' read -r status word command; do
  case_ "message: $command" "$status" "$word" $command
done <<'EOF'
2|a.tub is a tube: did you mean 'krent open a.tub b.png'?|save a.tub b.png
2|b.png is a PNG picture: did you mean 'krent save b.png a.tub'?|open b.png a.tub
2|goes after --, as in krent save -- -b.png|save -b.png x.tub
2|--out-dir needs a value|open a.tub --out-dir
2|name a command|
2|krent join needs more files|join a.png
1|too small for any tube|save --columns 1 --rows 1 dot.png x.tub
1|the largest of these pictures is only 1 x 1|join dot.png dot.png x.tub
1|ends early|save --columns 2 --rows 2 cut.png x.tub
1|ends early|save --columns 2 --rows 2 cut-late.png x.tub
EOF
script -qec "'$krent' open a.tub -" /dev/null >terminal.txt 2>&1
grep -qF "standard output is a terminal" terminal.txt || fail "a terminal took PNG bytes: $(head -c 200 terminal.txt | cat -v)"

[ "$(md5sum a.png b.png a.tub b.tub protected.tub)" = "$sums" ] || fail "an input or a protected file changed"
for f in new.PNG new.psptube x.tub bomb.tub big.png small.tub opaque.tub ten.tub; do
  [ ! -e "$f" ] || fail "$f was left behind"
done
[ -z "$(find . -name '.*.??????')" ] || fail "a temporary file was left behind"

finish
