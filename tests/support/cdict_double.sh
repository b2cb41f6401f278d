#!/bin/sh
# A stand-in for the dictionary compiler in the query tests: cdict -N|-D
# dictionary item expression. It checks that the expression also came in
# CDICTENV, then answers as VELMORA_CDICT_DOUBLE says: by default it prints
# the item (an I-descriptor of the expression); "write" writes the item
# into the dictionary, which must be a directory file; "fail" prints a
# message and ends with status 1.
[ "$#" -eq 4 ] || { echo "usage: cdict -N|-D dictionary item expression"; exit 2; }
[ "$CDICTENV" = "$4" ] || { echo "CDICTENV does not hold the expression"; exit 2; }
case "$VELMORA_CDICT_DOUBLE" in
  write) printf 'I\n%s\n\n%s\n10L\nS' "$4" "$3" > "$2/$3" ;;
  fail) echo "cannot compile $4"; exit 1 ;;
  *) printf 'I\376%s\376\376%s\37610L\376S' "$4" "$3" ;;
esac
