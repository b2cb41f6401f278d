#!/usr/bin/env python3
# Decimal reference for the exact arithmetic test: reads lines "a b" and
# writes, for each, the sum, difference, product, quotient rounded half up
# and remainder (sign of the dividend), separated by blanks. A zero divisor
# gives 0 for both, as the engine does.
import sys
from decimal import Decimal, getcontext, ROUND_HALF_UP

getcontext().prec = 400
for line in sys.stdin:
    a, b = (Decimal(x) for x in line.split())
    if b == 0 or a == 0:
        q = r = Decimal(0)
    else:
        q = (abs(a) / abs(b)).quantize(Decimal(1), rounding=ROUND_HALF_UP)
        if (a < 0) != (b < 0):
            q = -q
        r = abs(a) % abs(b)
        if a < 0:
            r = -r
    out = [a + b, a - b, a * b, q, r]
    print(" ".join(str(int(x)) for x in out))
