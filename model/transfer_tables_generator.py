#!/usr/bin/env python3
"""Builds the three static transfer tables of the output loop from their listed rows and
writes them as C++ source with exact hexadecimal floating literals.

Usage: transfer_tables_generator.py OUTPUT.cpp

Every table is a chain of monotone piecewise-cubic Hermite segments through the listed
rows, with the stated slopes as derivative constraints at 0 and at the ends. Interior
knot derivatives are those of the parabola through the knot and its two neighbours,
clipped to three times either secant so that no segment overshoots (Fritsch-Carlson).
The listed rows are then stored exactly as written. The slope at 0 is the curve's
derivative there (the central difference of entries 32767/32769): a polynomial through
the rows around 0 has slope -35.212 (A) and -26.7032 (B) there, so the stated figures are
derivatives; the lookup's difference at 0 is the one-sided step, steeper by the curvature
(about -35.2133 and -26.707). The steepest and end slopes are the last steps before the
floors and the end steps of transferC (the derivative there agrees to the stated digits).
Where the two sides of 0 use different forms, the last knot derivative below 0 is chosen
so that both sides meet with the same second derivative too.

transferA, inputs -8..0: the distance to the upper level, D = U - A, falls
  geometrically, so zeta = ln D is interpolated and U - exp(zeta) stored. U makes the
  first three rows exactly geometric (D(-7)^2 = D(-8) D(-6)): zeta is a straight line of
  slope 3.15 per unit on -8..-6, and the first entry steps by about 1.07e-10.
transferA, entries 32768..43659: A itself; slope -35.2126 at 0 and -41.389 at 43659.
  On the last segment the slope runs linearly from the left-sided parabola slope at
  2.625 to -41.389, which fixes the knot value at 43659.
transferA, entries 43659..43664: the bend into the floor, a quartic in the entry offset
  that leaves 43659 with slope -41.389, passes through the row at 43663 and meets the
  floor at 43664 with zero slope; its steps shrink.
transferB, inputs below 0: zeta = ln(P - B) with P the plateau level. Two knots shape the
  run-out at the scale of single rounding steps (ulp = 2^-47 at this level): the
  distance crosses half an ulp between entries 22818 and 22819 (end of the plateau; zero
  curvature there), and at entry 28185 it is 327.49 ulps growing by 0.998 ulp per entry,
  so the steps from 22819 to 28185 are 0 or 1 ulp and the step to 28186 is the first of
  2 ulps. From there to the row at -10 the curve steepens quickly: the rows force its
  slope from one ulp per entry at 28185 to 5e-9 per unit at -10.
transferB, entries 32768..34224: B itself; slope -26.7033 at 0 and -30.761 between
  entries 34223/34224; the floor holds from 34225.
transferC: C(v) = v g(v^2) with g Hermite-interpolated in u = v^2 through the rows, which
  is odd and smooth through 0; the negative half is the exact negative of the positive
  half. g(0), the slope at 0, is the parabola through the first three rows' g
  extrapolated to u = 0 (0.8347161, which keeps the curve concave); the end derivative of
  g makes the difference of entries 65535/65536 0.830996 per unit.

The result is the same on every build machine: only correctly rounded IEEE double
arithmetic (+ - * /, sqrt, exact scaling by powers of two) is used, and exp and ln are
evaluated here by range reduction and fixed polynomials, not by the platform's math
library.
"""
import math
import sys

ENTRIES = 65537
MID = 32768
ULP57 = math.ldexp(1.0, -47)  # spacing of doubles in [32, 64): transferB's plateau level

# --- exp and ln from basic operations -----------------------------------------------

LN2_HI = float.fromhex("0x1.62e42fee00000p-1")  # 33 significant bits: k*LN2_HI is exact
LN2_LO = float.fromhex("0x1.a39ef35793c76p-33")
INV_LN2 = float.fromhex("0x1.71547652b82fep+0")
SQRT_HALF = math.sqrt(0.5)


def _taylor_exp_coefficients(n):
    c, out = 1.0, [1.0]
    for k in range(1, n + 1):
        c = c / k
        out.append(c)
    return out


EXP_COEF = _taylor_exp_coefficients(15)  # |r| <= 0.347: truncation below 1e-20
ATANH_COEF = [1.0 / (2 * k + 1) for k in range(14)]  # s^2 <= 0.0295: below 1e-21


def det_exp(x):
    """e^x: x = k ln2 + r, |r| <= ln2/2, Taylor polynomial of r, scaled by 2^k."""
    k = math.floor(x * INV_LN2 + 0.5)
    r = (x - k * LN2_HI) - k * LN2_LO
    p = EXP_COEF[-1]
    for c in reversed(EXP_COEF[:-1]):
        p = p * r + c
    return math.ldexp(p, k)


def det_log(x):
    """ln x: x = m 2^e with m in [sqrt(1/2), sqrt(2)), ln m = 2 atanh((m-1)/(m+1))."""
    m, e = math.frexp(x)
    if m < SQRT_HALF:
        m, e = m * 2.0, e - 1
    s = (m - 1.0) / (m + 1.0)
    s2 = s * s
    p = ATANH_COEF[-1]
    for c in reversed(ATANH_COEF[:-1]):
        p = p * s2 + c
    return e * LN2_HI + (e * LN2_LO + 2.0 * s * p)


# --- monotone piecewise-cubic Hermite ---------------------------------------------

class Hermite:
    """Cubic Hermite segments through (xs, ys) with knot derivatives ms."""

    def __init__(self, xs, ys, ms):
        self.xs, self.ys, self.ms = xs, ys, ms
        for k in range(len(xs) - 1):
            h = xs[k + 1] - xs[k]
            d = (ys[k + 1] - ys[k]) / h
            a, b = ms[k] / d, ms[k + 1] / d
            assert a >= 0.0 and b >= 0.0 and a * a + b * b <= 9.0, (k, a, b)

    def segment(self, k, x):
        x0, x1 = self.xs[k], self.xs[k + 1]
        h = x1 - x0
        t = (x - x0) / h
        y0, dy = self.ys[k], self.ys[k + 1] - self.ys[k]
        hm0, hm1 = h * self.ms[k], h * self.ms[k + 1]
        c2 = 3.0 * dy - 2.0 * hm0 - hm1
        c3 = hm0 + hm1 - 2.0 * dy
        return y0 + t * (hm0 + t * (c2 + t * c3))


def secants(xs, ys):
    return [(ys[k + 1] - ys[k]) / (xs[k + 1] - xs[k]) for k in range(len(xs) - 1)]


def parabola_slopes(xs, ys):
    """Interior knot derivatives: the parabola through each knot and its neighbours,
    clipped to 3 times either secant (no overshoot); None at the two ends."""
    d = secants(xs, ys)
    ms = [None] * len(xs)
    for k in range(1, len(xs) - 1):
        hl, hr = xs[k] - xs[k - 1], xs[k + 1] - xs[k]
        dl, dr = d[k - 1], d[k]
        if dl * dr <= 0.0:
            ms[k] = 0.0
            continue
        m = (hr * dl + hl * dr) / (hl + hr)
        limit = 3.0 * min(abs(dl), abs(dr))
        if abs(m) > limit:
            m = limit if m > 0.0 else -limit
        ms[k] = m
    return ms


def start_curvature(h, dy, m0, m1):
    """Second derivative at the start of a Hermite segment."""
    return (6.0 * (dy / h) - 4.0 * m0 - 2.0 * m1) / h


def start_slope_for_end_curvature(h, dz, m1, curvature):
    """Start slope m0 of a Hermite segment that gives the stated second derivative at its
    end (slope m1 there)."""
    return (curvature * h + 6.0 * (dz / h) - 4.0 * m1) * 0.5


def end_slope_for_value(y0, h, dy, m0, t, target):
    """m1 of the segment with start y0, slope m0, rise dy, whose value at t is target."""
    coef_m1 = h * t * t * (t - 1.0)
    rest = y0 + h * m0 * t * (1.0 - t) * (1.0 - t) + t * t * (3.0 - 2.0 * t) * dy
    return (target - rest) / coef_m1


def extrapolate_parabola(x0, x1, x2, y0, y1, y2, x):
    """Value at x of the parabola through three points (Newton form)."""
    d01, d12 = (y1 - y0) / (x1 - x0), (y2 - y1) / (x2 - x1)
    d012 = (d12 - d01) / (x2 - x0)
    return y0 + (x - x0) * (d01 + (x - x1) * d012)


def left_parabola_end_slope(x0, x1, x2, y0, y1, y2):
    """Derivative at x2 of the parabola through three points."""
    d01, d12 = (y1 - y0) / (x1 - x0), (y2 - y1) / (x2 - x1)
    return d12 + (d12 - d01) * (x2 - x1) / (x2 - x0)


def right_parabola_start_slope(x0, x1, x2, y0, y1, y2):
    """Derivative at x0 of the parabola through three points."""
    d01, d12 = (y1 - y0) / (x1 - x0), (y2 - y1) / (x2 - x1)
    return d01 - (d12 - d01) * (x1 - x0) / (x2 - x0)


def join_curvature_at_zero(xs, zs, ms, level, curvature):
    """zeta' at the last knot below 0 that makes level - exp(zeta) meet the curve above 0
    with the same second derivative: T'' = -(zeta'' + zeta'^2) exp(zeta), exp(zeta(0)) =
    level."""
    zeta2 = -curvature / level - ms[-1] * ms[-1]
    return start_slope_for_end_curvature(xs[-1] - xs[-2], zs[-1] - zs[-2], ms[-1], zeta2)


def fill(table, curve, knots_entry, scale, transform=None):
    """Writes curve values into table for the entries between the first and last knot."""
    for k in range(len(knots_entry) - 1):
        e0, e1 = knots_entry[k], knots_entry[k + 1]
        lo, hi = math.ceil(e0), math.floor(e1)
        for i in range(lo, hi + 1):
            y = curve.segment(k, (i - MID) / scale)
            table[i] = transform(y) if transform else y


def rows_of(text):
    """(entry, value) pairs, each value parsed from its decimal text (correctly rounded)."""
    return [(int(e), float(v)) for e, v in (r.split() for r in text.strip().splitlines())]


# --- transferA --------------------------------------------------------------------

A_ROWS = rows_of("""
0 62.6666666013639
4096 62.66666350459175
8192 62.666591199486184
12288 62.66490414514787
16384 62.62591361609538
18432 62.47498071659133
20480 61.82132010696437
22528 59.528049326869656
24576 53.94889707425259
26624 44.52358392990275
28672 31.890653887840312
30720 16.851255946213342
32768 0
34816 -18.238487413506096
36864 -37.51563863192845
38912 -57.49109051708844
40960 -77.84865160628962
41984 -88.10854823735052
43008 -98.41117090380027
43520 -103.57744752149937
43663 -104.99985131032226
""")
A_FLOOR = -104.99999992666939
A_FLOOR_ENTRY = 43664
A_SLOPE_ZERO = -35.2126  # per unit, the derivative at 0
A_SLOPE_STEEPEST = -41.389  # per unit, at entry 43659 where the bend begins
A_BEND_ENTRY = 43659


def build_a():
    scale = 4096.0
    t = [None] * ENTRIES
    rows = {e: y for e, y in A_ROWS}

    # Positive side, entries 32768..43659.
    pos = [e for e, _ in A_ROWS if MID <= e <= 43520]
    xs = [(e - MID) / scale for e in pos]
    ys = [rows[e] for e in pos]
    x_last, y_last = xs[-1], ys[-1]
    m_2625 = left_parabola_end_slope(xs[-3], xs[-2], xs[-1], ys[-3], ys[-2], ys[-1])
    x_bend = (A_BEND_ENTRY - MID) / scale
    y_bend = y_last + (x_bend - x_last) * ((m_2625 + A_SLOPE_STEEPEST) * 0.5)
    xs.append(x_bend)
    ys.append(y_bend)
    ms = parabola_slopes(xs, ys)
    ms[-2] = m_2625
    ms[-1] = A_SLOPE_STEEPEST
    ms[0] = A_SLOPE_ZERO
    pos_curve = Hermite(xs, ys, ms)
    fill(t, pos_curve, pos + [A_BEND_ENTRY], scale)
    curvature_zero = start_curvature(xs[1] - xs[0], ys[1] - ys[0], ms[0], ms[1])

    # Negative side, entries 0..32768: zeta = ln(U - A).
    neg = [e for e, _ in A_ROWS if e <= MID]
    a, b, c = rows[0], rows[4096], rows[8192]
    upper = a + (a - b) * (a - b) / ((a - c) - 2.0 * (a - b))
    xs = [(e - MID) / scale for e in neg]
    zs = [det_log(upper - rows[e]) for e in neg]
    ms = parabola_slopes(xs, zs)
    ms[0] = right_parabola_start_slope(xs[0], xs[1], xs[2], zs[0], zs[1], zs[2])
    ms[-1] = -A_SLOPE_ZERO / upper
    ms[-2] = join_curvature_at_zero(xs, zs, ms, upper, curvature_zero)
    neg_curve = Hermite(xs, zs, ms)
    fill(t, neg_curve, neg, scale, lambda z: upper - det_exp(z))

    # Bend into the floor: quartic P(x) = y + s x + c2 x^2 + c3 x^3 + c4 x^4 in the
    # entry offset x from 43659, with P(4) = row 43663, P(5) = floor, P'(5) = 0.
    s = A_SLOPE_STEEPEST / scale
    r4 = rows[43663] - (y_bend + 4.0 * s)
    r5 = A_FLOOR - (y_bend + 5.0 * s)
    r5d = -s
    c2, c3, c4 = solve3([[16.0, 64.0, 256.0], [25.0, 125.0, 625.0], [10.0, 75.0, 500.0]],
                        [r4, r5, r5d])
    for x in (1, 2, 3):
        xf = float(x)
        t[A_BEND_ENTRY + x] = y_bend + xf * (s + xf * (c2 + xf * (c3 + xf * c4)))

    for i in range(A_FLOOR_ENTRY, ENTRIES):
        t[i] = A_FLOOR
    for e, y in rows.items():
        t[e] = y
    return t


def solve3(m, r):
    """Gaussian elimination with partial pivoting on a 3x3 system (fixed order)."""
    m = [row[:] + [rr] for row, rr in zip(m, r)]
    for col in range(3):
        piv = max(range(col, 3), key=lambda k: abs(m[k][col]))
        m[col], m[piv] = m[piv], m[col]
        for k in range(col + 1, 3):
            f = m[k][col] / m[col][col]
            for j in range(col, 4):
                m[k][j] = m[k][j] - f * m[col][j]
    x = [0.0, 0.0, 0.0]
    for k in (2, 1, 0):
        acc = m[k][3]
        for j in range(k + 1, 3):
            acc = acc - m[k][j] * x[j]
        x[k] = acc / m[k][k]
    return x


# --- transferB --------------------------------------------------------------------

B_ROWS = rows_of("""
28672 57.89855077861555
29491 57.89855025904073
30310 57.89828908473967
30720 57.89267179842475
31130 57.76982656499822
31539 55.77381360522082
31744 51.830240450762815
31949 45.01878340801102
32154 35.854101443132144
32358 25.05377739827577
32563 12.983275672055044
32768 0
32973 -13.688285389395123
33178 -27.928127216526054
33382 -42.519193242137845
33587 -57.486532965482496
33792 -72.65007094911228
33997 -87.92795339199242
34202 -103.28266321134339
34224 -104.93449880662926
""")
B_PLATEAU = 57.89855077974837
B_PLATEAU_LAST = 22818
B_FLOOR = -104.99999994488931
B_FLOOR_ENTRY = 34225
B_SLOPE_ZERO = -26.7033  # per unit, the derivative at 0
B_SLOPE_STEEPEST = -30.761  # difference of entries 34223/34224 times 409.6
B_CREEP_END = 28185
B_CREEP_END_ULPS = 327.49  # distance to the plateau at 28185, in ulps of the plateau
B_CREEP_END_RATE = 1.2482  # zeta' there: 327.49 * 1.2482 / 409.6 = 0.998 ulp per entry


def build_b():
    scale = 409.6
    t = [None] * ENTRIES
    rows = {e: y for e, y in B_ROWS}

    pos = [e for e, _ in B_ROWS if e >= MID]
    xs = [(e - MID) / scale for e in pos]
    ys = [rows[e] for e in pos]
    ms = parabola_slopes(xs, ys)
    ms[0] = B_SLOPE_ZERO
    h1 = 1.0 / scale
    hl = xs[-1] - xs[-2]
    ms[-1] = end_slope_for_value(ys[-2], hl, ys[-1] - ys[-2], ms[-2], 1.0 - h1 / hl,
                                 ys[-1] - B_SLOPE_STEEPEST * h1)
    pos_curve = Hermite(xs, ys, ms)
    fill(t, pos_curve, pos, scale)
    curvature_zero = start_curvature(xs[1] - xs[0], ys[1] - ys[0], ms[0], ms[1])

    # Negative side: zeta = ln(P - B) through the half-ulp crossing, the end of the
    # creep and the rows.
    neg = [e for e, _ in B_ROWS if e <= MID]
    knots = [B_PLATEAU_LAST + 0.5, B_CREEP_END] + neg
    xs = [(e - MID) / scale for e in knots]
    zs = [det_log(0.5 * ULP57), det_log(B_CREEP_END_ULPS * ULP57)]
    zs += [det_log(B_PLATEAU - rows[e]) for e in neg]
    ms = parabola_slopes(xs, zs)
    ms[1] = B_CREEP_END_RATE
    ms[0] = (3.0 * (zs[1] - zs[0]) / (xs[1] - xs[0]) - ms[1]) * 0.5  # no curvature
    ms[-1] = -B_SLOPE_ZERO / B_PLATEAU
    ms[-2] = join_curvature_at_zero(xs, zs, ms, B_PLATEAU, curvature_zero)
    neg_curve = Hermite(xs, zs, ms)
    fill(t, neg_curve, knots, scale, lambda z: B_PLATEAU - det_exp(z))

    for i in range(0, B_PLATEAU_LAST + 1):
        t[i] = B_PLATEAU
    for i in range(B_FLOOR_ENTRY, ENTRIES):
        t[i] = B_FLOOR
    for e, y in rows.items():
        t[e] = y
    return t


# --- transferC --------------------------------------------------------------------

C_ROWS = rows_of("""
32768 0
33178 0.8355311400158214
34816 4.173567042066207
36864 8.347053201420918
40960 16.693450837309047
45056 25.0384896675744
49152 33.38135871100494
53248 41.721046789393796
57344 50.056172633943845
61440 58.38460687118918
63488 62.54521262079967
65536 66.70235018169681
""")
C_SLOPE_ZERO = 0.834716  # per unit at 0, as stated (6 digits)
C_SLOPE_END = 0.830996  # difference of entries 65535/65536 times 409.6


def build_c():
    scale = 409.6
    t = [None] * ENTRIES
    rows = {e: y for e, y in C_ROWS}
    pos = [e for e, _ in C_ROWS]
    vs = [(e - MID) / scale for e in pos]
    us = [v * v for v in vs]
    gs = [None] + [rows[e] / v for e, v in zip(pos[1:], vs[1:])]
    gs[0] = extrapolate_parabola(us[1], us[2], us[3], gs[1], gs[2], gs[3], 0.0)
    assert abs(gs[0] - C_SLOPE_ZERO) < 5e-7
    ms = parabola_slopes(us, gs)
    ms[0] = right_parabola_start_slope(us[0], us[1], us[2], gs[0], gs[1], gs[2])
    # End: C(80 - h) = C(80) - 0.830996 h, i.e. g(u') = (C(80) - 0.830996 h) / (80 - h).
    h1 = 1.0 / scale
    v_prev = (ENTRIES - 2 - MID) / scale
    u_prev = v_prev * v_prev
    hl = us[-1] - us[-2]
    target = (rows[65536] - C_SLOPE_END * h1) / v_prev
    ms[-1] = end_slope_for_value(gs[-2], hl, gs[-1] - gs[-2], ms[-2], (u_prev - us[-2]) / hl,
                                 target)
    curve = Hermite(us, gs, ms)
    for k in range(len(pos) - 1):
        for i in range(pos[k], pos[k + 1] + 1):
            v = (i - MID) / scale
            t[i] = v * curve.segment(k, v * v)
    for e, y in rows.items():
        t[e] = y
    for n in range(1, MID + 1):
        t[MID - n] = -t[MID + n]
    return t


# --- output -----------------------------------------------------------------------

def build_tables():
    return {"transferA": build_a(), "transferB": build_b(), "transferC": build_c()}


def main():
    tables = build_tables()
    parts = ['// Generated from the listed rows by model/transfer_tables_generator.py.\n'
             '#include "model/transfer_tables.h"\n\nnamespace velmora {\n']
    for name, values in tables.items():
        assert len(values) == ENTRIES and all(isinstance(v, float) for v in values)
        body = ",\n".join(v.hex() for v in values)
        parts.append(f"\nconst double {name}[kTransferEntries] = {{\n{body}\n}};\n")
    parts.append("\n}  // namespace velmora\n")
    with open(sys.argv[1], "w", encoding="ascii", newline="\n") as f:
        f.write("".join(parts))


if __name__ == "__main__":
    main()
