"""Which point a minimiser returns once its last steps rose: the lowest point it
reached when the rise is beyond the objective's rounding, the last point (with
the verdict of the test that stopped the run) when the rise is within it."""
import math

import numpy as np
import pytest

from dizidoda import _native
from helpers import arr

T = _native.Tensor
optim = _native.optim
CLIMBED = "; the last steps made the objective worse, so the best point reached is returned"


def quadratic(d, seed):
    """A and b of 1/2 x'Ax - b'x, with A = QQ' + dI (Q standard normal) and b normal."""
    rng = np.random.default_rng(seed)
    q = rng.standard_normal((d, d))
    a = q @ q.T + d * np.eye(d)
    b = rng.standard_normal(d)
    return a, b


def recorded(f):
    """f, and the lists of the points it was given and the values it returned."""
    points, values = [], []

    def wrapped(t):
        points.append(t.tolist())
        values.append(f(t))
        return values[-1]

    return wrapped, points, values


@pytest.mark.parametrize("d", range(2, 15))
def test_a_rise_within_rounding_keeps_the_last_point_and_its_verdict(d):
    # Near the minimum the iterates' values differ in their last bits only:
    # a fixed step's value can come out a few ulps above an earlier one (58
    # of these 65 descents, and 2 of the L-BFGS-B runs), which is no step
    # back. Each run ends where its stopping test holds, at the last point it
    # evaluated. 2^k f with the step and gtol scaled to match takes the same
    # steps and must reach the same verdict.
    for seed in range(5):
        a, b = quadratic(d, seed)
        rate = 0.5 / np.linalg.eigvalsh(a)[-1]
        results = {}
        for k in (-40, 0, 40):
            s = 2.0**k
            f, points, values = recorded(lambda t: s * float(0.5 * arr(t) @ a @ arr(t) - b @ arr(t)))
            r = optim.minimize(f, T([0.0] * d), method="gradient-descent",
                               jac=lambda t: T((s * (a @ arr(t) - b)).tolist()),
                               learning_rate=rate / s, gtol=1e-9 * s, ftol=0.0)
            assert r["converged"] is True and r["message"] == "the gradient norm is below gtol"
            assert r["x"].tolist() == points[-1] and r["fun"] == values[-1]
            results[k] = r
        for k in (-40, 40):
            assert results[k]["x"].tolist() == results[0]["x"].tolist()
            assert results[k]["fun"] == 2.0**k * results[0]["fun"]
            assert results[k]["iterations"] == results[0]["iterations"]

        f, points, values = recorded(lambda t: float(0.5 * arr(t) @ a @ arr(t) - b @ arr(t)))
        r = optim.minimize(f, T([0.0] * d), method="l-bfgs-b", jac=lambda t: T((a @ arr(t) - b).tolist()),
                           gtol=1e-9, ftol=0.0)
        assert r["converged"] is True and not r["message"].endswith(CLIMBED)
        assert r["x"].tolist() == points[-1] and r["fun"] == values[-1]


# The NIST StRD nonlinear regression sets Kirby2 and Gauss3 (public domain); the
# objective is the residual sum of squares of the model, summed point by point.
KIRBY2 = (  # (y, x)
    (0.0082, 9.65), (0.0112, 10.74), (0.0149, 11.81), (0.0198, 12.88), (0.0248, 14.06), (0.0324, 15.28),
    (0.042, 16.63), (0.0549, 18.19), (0.0719, 19.88), (0.0963, 21.84), (0.1291, 24.0), (0.171, 26.25),
    (0.2314, 28.86), (0.3227, 31.85), (0.4809, 35.79), (0.7084, 40.18), (1.022, 44.74), (1.458, 49.53),
    (1.952, 53.94), (2.541, 58.29), (3.223, 62.63), (3.999, 67.03), (4.852, 71.25), (5.732, 75.22),
    (6.727, 79.33), (7.835, 83.56), (9.025, 87.75), (10.267, 91.93), (11.578, 96.1), (12.944, 100.28),
    (14.377, 104.46), (15.856, 108.66), (17.331, 112.71), (18.885, 116.88), (20.575, 121.33), (22.32, 125.79),
    (22.303, 125.79), (23.46, 128.74), (24.06, 130.27), (25.272, 133.33), (25.853, 134.79), (27.11, 137.93),
    (27.658, 139.33), (28.924, 142.46), (29.511, 143.9), (30.71, 146.91), (31.35, 148.51), (32.52, 151.41),
    (33.23, 153.17), (34.33, 155.97), (35.06, 157.76), (36.17, 160.56), (36.84, 162.3), (38.01, 165.21),
    (38.67, 166.9), (39.87, 169.92), (40.03, 170.32), (40.5, 171.54), (41.37, 173.79), (41.67, 174.57),
    (42.31, 176.25), (42.73, 177.34), (43.46, 179.19), (44.14, 181.02), (44.55, 182.08), (45.22, 183.88),
    (45.92, 185.75), (46.3, 186.8), (47.0, 188.63), (47.68, 190.45), (48.06, 191.48), (48.74, 193.35),
    (49.41, 195.22), (49.76, 196.23), (50.43, 198.05), (51.11, 199.97), (51.5, 201.06), (52.12, 202.83),
    (52.76, 204.69), (53.18, 205.86), (53.78, 207.58), (54.46, 209.5), (54.83, 210.65), (55.4, 212.33),
    (56.43, 215.43), (57.03, 217.16), (58.0, 220.21), (58.61, 221.98), (59.58, 225.06), (60.11, 226.79),
    (61.1, 229.92), (61.65, 231.69), (62.59, 234.77), (63.12, 236.6), (64.03, 239.63), (64.62, 241.5),
    (65.49, 244.48), (66.03, 246.4), (66.89, 249.35), (67.42, 251.32), (68.23, 254.22), (68.77, 256.24),
    (69.59, 259.11), (70.11, 261.18), (70.86, 264.02), (71.43, 266.13), (72.16, 268.94), (72.7, 271.09),
    (73.4, 273.87), (73.93, 276.08), (74.6, 278.83), (75.16, 281.08), (75.82, 283.81), (76.34, 286.11),
    (76.98, 288.81), (77.48, 291.08), (78.08, 293.75), (78.6, 295.99), (79.17, 298.64), (79.62, 300.84),
    (79.88, 302.02), (80.19, 303.48), (80.66, 305.65), (81.22, 308.27), (81.66, 310.41), (82.16, 313.01),
    (82.59, 315.12), (83.14, 317.71), (83.5, 319.79), (84.0, 322.36), (84.4, 324.42), (84.89, 326.98),
    (85.26, 329.01), (85.74, 331.56), (86.07, 333.56), (86.54, 336.1), (86.89, 338.08), (87.32, 340.6),
    (87.65, 342.57), (88.1, 345.08), (88.43, 347.02), (88.83, 349.52), (89.12, 351.44), (89.54, 353.93),
    (89.85, 355.83), (90.25, 358.32), (90.55, 360.2), (90.93, 362.67), (91.2, 364.53), (91.55, 367.0),
    (92.2, 371.3),
)
GAUSS3 = (  # y at x = 1, 2, ..., 250
    97.58776, 97.76344, 96.56705, 92.52037, 91.15097, 95.21728, 90.21355, 89.29235, 91.51479, 89.60965,
    86.56187, 85.55315, 87.13053, 85.67938, 80.04849, 82.18922, 87.24078, 80.79401, 81.28564, 81.56932,
    79.22703, 79.43259, 77.90174, 76.75438, 77.17338, 74.27296, 73.1183, 73.84732, 72.47746, 71.92128,
    66.91962, 67.93554, 69.55841, 69.06592, 66.53371, 63.87094, 69.70526, 63.59295, 63.35509, 59.99747,
    62.64843, 65.77345, 59.10141, 56.5775, 61.15313, 54.30767, 62.83535, 56.52957, 56.98427, 58.11459,
    58.69576, 58.23322, 54.9049, 57.91442, 56.96629, 51.13831, 49.27123, 52.92668, 54.47693, 51.8171,
    51.05401, 52.51731, 51.8371, 54.48196, 49.05859, 50.52315, 50.32755, 46.44419, 50.89281, 52.13203,
    49.78741, 49.01637, 54.18198, 53.17456, 53.20827, 57.43459, 51.95282, 54.20282, 57.46687, 53.60268,
    58.86728, 57.66652, 63.71034, 65.24244, 65.10878, 69.96313, 68.85475, 73.32574, 76.21241, 78.06311,
    75.37701, 87.54449, 89.50588, 95.82098, 97.4839, 100.8607, 102.4851, 105.7311, 111.3489, 111.0305,
    110.192, 118.3581, 118.8086, 122.4249, 124.0953, 125.9337, 127.8533, 131.0361, 133.3343, 135.1278,
    131.7113, 131.9151, 132.1107, 127.6898, 133.2148, 128.2296, 133.5902, 127.2539, 128.3482, 124.8694,
    124.6031, 117.0648, 118.1966, 119.5408, 114.7946, 114.278, 120.3484, 114.8647, 111.6514, 110.1826,
    108.4461, 109.0571, 106.5308, 109.4691, 106.8709, 107.3192, 106.9, 109.6526, 107.1602, 108.2509,
    104.9631, 109.3601, 107.6696, 99.77286, 104.9644, 106.1376, 106.5816, 100.1286, 101.6691, 96.44254,
    97.34169, 96.97412, 90.7346, 93.37949, 82.12331, 83.01657, 78.8736, 74.86971, 72.79341, 65.14744,
    67.02127, 60.16136, 57.13996, 54.05769, 50.42265, 47.8243, 42.85748, 42.45495, 38.30808, 36.95794,
    33.94543, 34.19017, 31.66097, 23.56172, 29.61143, 23.88765, 22.49812, 24.86901, 17.29481, 18.09291,
    15.34813, 14.77997, 13.87832, 12.88891, 16.20763, 16.29024, 15.29712, 14.97839, 12.1133, 14.24168,
    12.53824, 15.19818, 11.70478, 15.83745, 10.03585, 9.307574, 12.868, 8.571671, 11.60415, 12.42772,
    11.23627, 11.13198, 7.761117, 6.75825, 14.23375, 10.63876, 8.893581, 11.55398, 11.57221, 11.58347,
    9.724857, 11.43854, 11.22636, 10.17015, 12.50765, 6.200494, 9.018902, 10.80557, 13.09591, 3.914033,
    9.567723, 8.038338, 10.23096, 9.367358, 7.695937, 6.118552, 8.793192, 7.796682, 12.45064, 10.61601,
    6.001, 6.765096, 8.764652, 4.586417, 8.390782, 7.209201, 10.01209, 7.327461, 6.525136, 2.840065,
    10.32371, 4.790035, 8.376431, 6.26398, 2.705892, 8.362109, 8.983507, 3.362469, 1.182678, 4.875312,
)


def kirby2(t):
    b = t.tolist()
    total = 0.0
    for y, x in KIRBY2:
        r = (b[0] + b[1] * x + b[2] * x**2) / (1 + b[3] * x + b[4] * x**2) - y
        total += r * r
    return total


def gauss3(t):
    b = t.tolist()
    total = 0.0
    for x, y in enumerate(GAUSS3, start=1):
        m = (b[0] * math.exp(-b[1] * x) + b[2] * math.exp(-(x - b[3]) ** 2 / b[4] ** 2)
             + b[5] * math.exp(-(x - b[6]) ** 2 / b[7] ** 2))
        total += (y - m) ** 2
    return total


@pytest.mark.parametrize("f, x0", [
    # Kirby2's start 1 and Gauss3's start 2: the last value is 7 and 9 ulps above the lowest.
    (kirby2, [2.0, -0.1, 0.003, -0.001, 0.00001]),
    (gauss3, [96.0, 0.0096, 80.0, 110.0, 25.0, 74.0, 139.0, 25.0]),
    # A start 2% off start 1: the last value is 62 epsilons of f above the
    # lowest, beyond the relative band but within the 488 by which f varies
    # across the points of its numerical gradient there.
    (kirby2, [2.069341183424524, -0.10069562073997707, 0.0029435152028129408, -0.001018140979153716,
              1.0003531122181968e-05]),
])
def test_bfgs_without_a_gradient_keeps_a_last_point_within_rounding(f, x0):
    f, points, values = recorded(f)
    r = optim.minimize(f, T(x0))
    # The last iterate is the point evaluated before the 2n of its numerical gradient.
    last = -(2 * len(x0) + 1)
    assert r["x"].tolist() == points[last] and r["fun"] == values[last]
    assert r["converged"] is True and r["message"] == "the objective changed by less than ftol"
    assert r["grad"].tolist() == optim.numerical_gradient(f, r["x"]).tolist()


@pytest.mark.parametrize("x0", [
    [1.5, -0.15, 0.0025, -0.0015, 0.00002],  # Kirby2's start 2: the run ends 8 times above its lowest value
    [1.987, -0.0983, 0.003087, -0.001011, 1.049e-5],  # near start 1: 1.2e-9 of f above it, beyond its spread
])
def test_bfgs_without_a_gradient_returns_its_best_point_after_a_real_rise(x0):
    f, points, values = recorded(kirby2)
    r = optim.minimize(f, T(x0))
    last = -(2 * len(x0) + 1)
    assert r["fun"] < values[last] and r["fun"] in values and r["x"].tolist() in points
    assert r["converged"] is False and r["message"] == "the objective changed by less than ftol" + CLIMBED
