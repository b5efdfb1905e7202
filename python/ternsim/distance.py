"""Distance sensor readings back in centimetres.

A simulated `DistanceSensor` turns the distance d (cm) to the nearest wall along its ray into a
reading with a fixed response curve, like the analog infrared rangers it imitates:

    d >= max_range (nothing hit)    275          OUT_OF_RANGE
    45 <= d < max_range             188          FAR
    10 < d < 45                     from about 634 down to about 200, falling as d grows
    3 < d <= 10                     727          NEAR
    d <= 3                          242.5 x d    (rising again: 0 at the sensor)

Only the 10 to 45 cm branch gives a distance: it falls monotonically, so `distance_cm` inverts
it there. A reading of 635 or more means "10 cm or closer" and gives 10; one of 199 or less
means "about 45 cm or farther" (or closer than 3 cm, where the curve rises again) and gives 45.

The reading for "no wall within range" is 275, which is also what a wall about 30.4 cm away
reads: a single reading cannot tell them apart. A program that needs to know either keeps its
range below 30 cm (then 275 means nothing in range and the branch ends at the range), or
watches the sequence: a wall that comes closer reads 276, 275, 274 in turn, while losing sight
of every wall jumps to 275 from wherever the reading was.
"""

from __future__ import annotations

import math

from . import _checks

#: Reading of a sensor that sees no wall within its range.
OUT_OF_RANGE = 275
#: Reading for a wall from 45 cm up to the range.
FAR = 188
#: Reading for a wall from 3 to 10 cm.
NEAR = 727
#: The distances (cm) between which the response falls monotonically.
BRANCH = (10.0, 45.0)

# The response on the branch is 307.75 - 279.3 e + 180.9 e^2 with e = 0.0444 d - 1.2222.
_A, _B, _C = 180.9, -279.3, 307.75
_SLOPE, _SHIFT = 0.0444, -1.2222


def distance_cm(reading: int) -> float:
    """The distance (cm, 10 to 45) that a `DistanceSensor` reading stands for on the response's
    monotonic branch (see the module documentation for the other readings).

    Readings are truncated to whole numbers, so the answer is the middle of the distances that
    give this reading: within 0.2 cm from 10 to 40 cm; near 45 cm, where the curve flattens, a
    one-step change of the reading spans more than a centimetre."""
    reading = _checks.integer("reading", reading, 0, 1023)
    # The middle of the values that truncate to this reading.
    value = reading + 0.5
    discriminant = _B * _B - 4.0 * _A * (_C - value)
    if discriminant <= 0.0:
        return BRANCH[1]  # below the bottom of the parabola: 45 cm or farther
    e = (-_B - math.sqrt(discriminant)) / (2.0 * _A)
    d = (e - _SHIFT) / _SLOPE
    return min(max(d, BRANCH[0]), BRANCH[1])


__all__ = ["BRANCH", "FAR", "NEAR", "OUT_OF_RANGE", "distance_cm"]
