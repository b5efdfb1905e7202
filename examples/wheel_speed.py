"""A first robot program: hold a wheel at a target speed with feedforward plus PID.

The wheel is a small motor model written below (inertia, viscous and Coulomb friction, a
motor constant, a supply limit). The target speed follows a trapezoidal profile; the
feedforward gives the command that the model would need for the profile's velocity and
acceleration, computed from slightly wrong coefficients (as a real calibration is), and the
PID removes what is left, including a load torque that appears half-way. Prints a table of
time, target, speed and command.

    PYTHONPATH=build/python .venv/bin/python examples/wheel_speed.py
"""

import math

import foundation

CONTROL_PERIOD = 0.01  # s, one update of the loop
PHYSICS_STEPS = 10  # model sub-steps per control period
SUPPLY = 12.0  # V, the command saturates here
PRINT_EVERY = 0.1  # s


class Wheel:
    """A DC-motor driven wheel: J dw/dt = K u - b w - c sign(w) - load."""

    inertia = 0.02  # J, kg m^2
    motor_constant = 0.5  # K, N m per volt
    viscous = 0.01  # b, N m s / rad
    coulomb = 0.05  # c, N m

    def __init__(self) -> None:
        self.speed = 0.0  # rad/s
        self.load = 0.0  # N m, opposing positive speed

    def step(self, command: float, dt: float) -> None:
        drive = self.motor_constant * max(-SUPPLY, min(SUPPLY, command)) - self.load
        if self.speed == 0.0 and abs(drive) <= self.coulomb:
            return  # static friction holds the wheel
        friction = self.coulomb * math.copysign(1.0, self.speed if self.speed else drive)
        accel = (drive - self.viscous * self.speed - friction) / self.inertia
        new_speed = self.speed + accel * dt
        # Friction brakes to a stop; it does not push the wheel backwards through zero.
        if self.speed != 0.0 and new_speed * self.speed < 0.0 and abs(drive) <= self.coulomb:
            new_speed = 0.0
        self.speed = new_speed


def profile(t: float) -> tuple[float, float]:
    """Target speed (rad/s) and acceleration (rad/s^2): up to 20, down to -10, back to 0."""
    segments = [  # (start time, start speed, end speed, acceleration magnitude)
        (0.1, 0.0, 20.0, 80.0),
        (1.0, 20.0, -10.0, 80.0),
        (1.8, -10.0, 0.0, 80.0),
    ]
    speed, accel = 0.0, 0.0
    for start, v0, v1, a in segments:
        if t < start:
            break
        ramp = abs(v1 - v0) / a
        direction = math.copysign(1.0, v1 - v0)
        if t < start + ramp:
            speed, accel = v0 + direction * a * (t - start), direction * a
        else:
            speed, accel = v1, 0.0
    return speed, accel


def main() -> None:
    wheel = Wheel()
    # Ideal coefficients would be kS = c/K = 0.1, kV = b/K = 0.02, kA = J/K = 0.04 per unit;
    # the calibration got them about 20 % low.
    feedforward = foundation.FeedforwardController(
        foundation.Feedforward(kS=0.08, kV=0.016, kA=0.032)
    )
    pid = foundation.PidController(
        foundation.PidConfig(
            kp=0.8,
            ki=5.0,
            kd=0.0,
            integral_max=5.0,
            integral_deadband=0.05,
            output_min=-SUPPLY,
            output_max=SUPPLY,
        )
    )

    print(f"{'t [s]':>6} {'target [rad/s]':>15} {'speed [rad/s]':>14} {'command [V]':>12}")
    steps = int(round(2.4 / CONTROL_PERIOD))
    print_every = int(round(PRINT_EVERY / CONTROL_PERIOD))
    for i in range(steps + 1):
        t = i * CONTROL_PERIOD
        wheel.load = 0.3 if t >= 0.6 else 0.0  # the robot starts climbing a ramp
        target, accel = profile(t)
        command = feedforward.calculate(target, accel) + pid.update(
            target - wheel.speed, CONTROL_PERIOD
        )
        command = max(-SUPPLY, min(SUPPLY, command))
        if i % print_every == 0:
            print(f"{t:6.2f} {target:15.2f} {wheel.speed:14.2f} {command:12.3f}")
        for _ in range(PHYSICS_STEPS):
            wheel.step(command, CONTROL_PERIOD / PHYSICS_STEPS)


if __name__ == "__main__":
    main()
