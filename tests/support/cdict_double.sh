#!/bin/sh
# A stand-in for the dictionary compiler in the query tests: cdict -N|-D
# dictionary item expression. It checks that the expression also came in
# CDICTENV, then answers as VELMORA_CDICT_DOUBLE says: by default it prints
# the item (an I-descriptor of the expression); "write" writes the item
# into the dictionary, which must be a directory file; "fail" prints a
# message and ends with status 1. The items carry compiled code (fields
# 16 and 19 and the object area of "@ANS = 1"), so the engine loads them
# without compiling them again.
[ "$#" -eq 4 ] || { echo "usage: cdict -N|-D dictionary item expression"; exit 2; }
[ "$CDICTENV" = "$4" ] || { echo "CDICTENV does not hold the expression"; exit 2; }
sizes='0\3750\3751\3752\3750\3756\37520\3750'
magic='2900493594\37517'
area='\370\000\001\000\002\000\003\000\001\000\000\000\006\000\000\000\030\000\000\000'
case "$VELMORA_CDICT_DOUBLE" in
  write) printf "I\n%s\n\n%s\n10L\nS\n\n\n\n\n\n\n\n\n\n$sizes\n\n\n$magic\n$area" "$4" "$3" > "$2/$3" ;;
  fail) echo "cannot compile $4"; exit 1 ;;
  *) printf "I\376%s\376\376%s\37610L\376S\376\376\376\376\376\376\376\376\376\376$sizes\376\376\376$magic\376$area" "$4" "$3" ;;
esac
