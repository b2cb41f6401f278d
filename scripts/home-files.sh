#!/bin/sh
# The vocabularies a home keeps for its accounts, made in the home folder
# given:
#   DICT.DICT   the dictionary of dictionaries, which LIST DICT and the SQL
#               reading of a dictionary describe a dictionary's records by:
#               a directory file of D items for the fields of a dictionary
#               record (TYPE, LOC, CONV, NAME, FORMAT, SM, ASSOC) and the
#               "@" phrase;
#   NEWACC/NEWACC and D_NEWACC
#               the template vocabulary of new accounts, which the shell
#               reads the meaning of a word the account's VOC lacks from:
#               the VOC template given, made as kqmkvoc makes a VOC, with a
#               dictionary of the VOC's TYPE and DESC.
# Prints the VOC records that point to them, one a line in kqmkvoc's form
# (id TAB field TAB ...), for the accounts of this home.
#
#   home-files.sh <home> <kqmkvoc> <voc template>
set -eu
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
HOME_DIR=$(cd "$1" && pwd)
KQMKVOC=$(absolute "$2")
TEMPLATE=$(absolute "$3")
cd "$HOME_DIR"
rm -rf DICT.DICT D_NEWACC NEWACC
mkdir DICT.DICT D_NEWACC NEWACC
item() { # file id field...
  f=$1/$2
  shift 2
  printf '%s' "$1" > "$f"
  shift
  for x in "$@"; do printf '\n%s' "$x" >> "$f"; done
}
item DICT.DICT @ID D 0 "" Field 16L S
item DICT.DICT TYPE D 1 "" Type 4L S
item DICT.DICT LOC D 2 "" Loc 12L S
item DICT.DICT CONV D 3 "" Conv 6L S
item DICT.DICT NAME D 4 "" Name 12L S
item DICT.DICT FORMAT D 5 "" Format 6L S
item DICT.DICT SM D 6 "" S/M 3L S
item DICT.DICT ASSOC D 7 "" Assoc 8L S
item DICT.DICT @ PH "TYPE LOC CONV NAME FORMAT SM ASSOC"
item D_NEWACC @ID D 0 "" Word 20L S
item D_NEWACC TYPE D 1 "" Type 4L S
item D_NEWACC DESC D 2 "" Description 30T S
item D_NEWACC @ PH "TYPE DESC"
"$KQMKVOC" NEWACC/NEWACC < "$TEMPLATE" > /dev/null
printf 'DICT.DICT\tF\t%s/DICT.DICT\t%s/DICT.DICT\n' "$HOME_DIR" "$HOME_DIR"
printf 'NEWACC\tF\t%s/NEWACC/NEWACC\t%s/D_NEWACC\n' "$HOME_DIR" "$HOME_DIR"
