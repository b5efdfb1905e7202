"""The trajectory as a simulation handle kept it before it had a native store: a deque of the
(x, y, theta, t) tuples that `opticline._sim.trajectory_since` hands out, and every read made
from them in Python. The trajectory tests compare the handle with it, and
bench/bench_trajectory.py times the two side by side."""

import collections
import itertools
import math

import numpy as np
import opticline
from ternsim import TimedPose


class Previous:
    """Fetches from the attached simulation at the moments its caller chooses, as the handle
    did; after `detach` it keeps what it fetched."""

    def __init__(self, sim):
        self.sim = sim
        self.poses = collections.deque(maxlen=sim.trajectory_capacity)
        self.fetched = 0
        self.detached = False

    def fetch(self):
        if not self.detached:
            first, poses = opticline._sim.trajectory_since(self.fetched)
            self.poses.extend(poses)
            self.fetched = first + len(poses)
        return tuple(self.poses)

    def detach(self):
        self.fetch()
        self.detached = True

    def trajectory(self):
        return [TimedPose(*p) for p in self.fetch()]

    def trajectory_array(self):
        poses = self.fetch()
        flat = np.fromiter(itertools.chain.from_iterable(poses), np.float64, 4 * len(poses))
        return flat.reshape(len(poses), 4)

    def path_length(self):
        points = [self.sim.robot.start, *self.trajectory()]
        return sum(math.hypot(b.x - a.x, b.y - a.y) for a, b in zip(points, points[1:]))
