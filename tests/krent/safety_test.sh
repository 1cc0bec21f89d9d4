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

[ "$(md5sum a.png b.png a.tub b.tub protected.tub)" = "$sums" ] || fail "an input or a protected file changed"
for f in new.PNG new.psptube x.tub bomb.tub big.png small.tub opaque.tub ten.tub; do
  [ ! -e "$f" ] || fail "$f was left behind"
done
[ -z "$(find . -name '.*.??????')" ] || fail "a temporary file was left behind"

finish
