#!/bin/sh
# The demo account's query files, made in the account folder given (the
# current folder when none is): the VOC's dictionary D_VOC (an "@ID" item,
# TYPE and DESC, the "@" phrase) and a file CUST of 300 customers with its
# dictionary D_CUST (D and A items, the I-descriptor AGE, compiled on its
# first use, the association ORDERS of order numbers and amounts, the "@"
# and ORDERS phrases). Both are directory files: one record a file, fields
# on lines, values separated by value marks (byte 0xFD). Prints the VOC
# records that point to them, one a line in kqmkvoc's form (id TAB field
# TAB ...).
set -eu
ACCOUNT=${1:-.}
cd "$ACCOUNT"
rm -rf D_VOC CUST D_CUST
mkdir D_VOC CUST D_CUST
item() { # file id field...
  f=$1/$2
  shift 2
  printf '%s' "$1" > "$f"
  shift
  for x in "$@"; do printf '\n%s' "$x" >> "$f"; done
}
item D_VOC @ID D 0 "" VOC 20L S
item D_VOC TYPE D 1 "" Type 4L S
item D_VOC DESC D 2 "" Description 30T S
item D_VOC @ PH "TYPE DESC"
item D_CUST @ID D 0 "" Cust 5R S
item D_CUST NAME D 1 "" Name 16T S
item D_CUST CITY D 2 "" City 10L S
item D_CUST AMOUNT D 3 MD2 Amount 10R S
item D_CUST ORD.NO D 4 "" Order 6R M ORDERS
item D_CUST ORD.AMT D 5 MD2 Ord.Amt 9R M ORDERS
item D_CUST CITY.UC A 2 "City (upper)" "" "" "" MCU "" L 12
item D_CUST AGE I "MOD(@ID * 7, 60) + 18" "" Age 3R S
item D_CUST @ PH "NAME CITY AMOUNT"
item D_CUST ORDERS PH "ORD.NO ORD.AMT"
LC_ALL=C awk 'BEGIN {
  split("Ames Brook Carver Dale Ellis Frost Grant Hale Irwin Joyce", last, " ");
  split("Ann Ben Cora Dan Eve Finn Gail Hugo Ida Jack Kim Lena", first, " ");
  split("Boston Denver Leeds Lyon Oslo", city, " ");
  for (i = 1; i <= 300; i++) {
    n = i % 3 + 1; nos = ""; amts = "";
    for (v = 1; v <= n; v++) {
      nos = nos (v > 1 ? "\375" : "") (i * 10 + v);
      amts = amts (v > 1 ? "\375" : "") ((i * 53 + v * 17) % 9000 + 100);
    }
    file = "CUST/" i;
    printf "%s %s\n%s\n%d\n%s\n%s", first[i % 12 + 1], last[i % 10 + 1], city[i % 5 + 1], (i * 3719) % 100000, nos, amts > file;
    close(file);
  }
}'
printf 'VOC\tF\tVOC\tD_VOC\n'
printf 'CUST\tF\tCUST\tD_CUST\n'
