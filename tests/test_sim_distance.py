"""Distance sensor readings turned back into centimetres with `ternsim.distance_cm`."""

import json

import pytest
import ternsim


def test_readings_of_walls_on_the_branch_give_their_distance(run_python):
    # A wall across the ray at a known distance from a sensor at the pose point; the simulator
    # produces the reading, the helper must give the distance back. Truncation to whole readings
    # costs at most 0.14 cm between 10 and 40 cm, where the curve falls by at least 3.5 per cm.
    distances = [10.5, 12.0, 15.0, 20.0, 25.0, 30.0, 33.3, 37.0, 40.0]
    proc = run_python(f"""
import json, ternsim
readings = []
for d in {distances!r}:
    world = ternsim.World(walls=[ternsim.Wall((50 + d, 0), (50 + d, 100))])
    sim = ternsim.Simulation(world, ternsim.Robot(footprint_width=1, footprint_length=1, start=(50, 50, 0)),
                             [ternsim.DistanceSensor(2, max_range=80)]).attach(enabled=False)
    readings.append(sim.sample(2))
print(json.dumps(readings))
""")
    readings = json.loads(proc.stdout)
    measured = [ternsim.distance_cm(r) for r in readings]
    assert measured == pytest.approx(distances, abs=0.15)


@pytest.mark.parametrize(
    "reading, distance",
    [
        pytest.param(727, 10.0, id="3-to-10-cm-reads-as-10"),
        pytest.param(1023, 10.0, id="saturated-reads-as-10"),
        pytest.param(635, 10.0, id="just-above-the-branch-top"),
        pytest.param(ternsim.distance.FAR, 45.0, id="far-reads-as-45"),
        pytest.param(199, 45.0, id="below-the-parabola-bottom"),
        pytest.param(0, 45.0, id="touching-reads-as-far"),
    ],
)
def test_readings_off_the_branch_give_its_ends(reading, distance):
    assert ternsim.distance_cm(reading) == distance


def test_out_of_range_reading_is_a_wall_at_about_30_cm():
    # The documented ambiguity: 275 (nothing within range) lies on the branch too.
    assert ternsim.distance_cm(ternsim.distance.OUT_OF_RANGE) == pytest.approx(30.4, abs=0.1)


def test_distance_falls_as_the_reading_rises():
    distances = [ternsim.distance_cm(r) for r in range(200, 640)]
    assert all(a >= b for a, b in zip(distances, distances[1:]))
    assert distances[0] < 45.0 and distances[-1] == 10.0


@pytest.mark.parametrize("reading", [-1, 1024, 2.5, True, "300"])
def test_bad_readings_raise_value_error_naming_the_field(reading):
    with pytest.raises(ValueError, match="^reading: "):
        ternsim.distance_cm(reading)
