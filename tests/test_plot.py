"""The pictures of a run (`ternsim.figure`, `ternsim.save_plot`): poses that are not finite are
left out as the replay leaves them out, user text is shown as given, and the command that made
such poses is refused."""

import json
import math
import types

import numpy as np
import pytest
import ternsim


def stand_in(trajectory):
    """What the plot reads of a simulation, without the process-wide platform."""
    world = ternsim.World(100, 50)
    world.add_mark((50, 0), (50, 50), width=0.5)
    return types.SimpleNamespace(
        world=world,
        robot=ternsim.Robot(start=(10, 20, 0)),
        sensors=(ternsim.FloorSensor(0, x=5, y=0),),
        trajectory=[ternsim.TimedPose(*p) for p in trajectory],
    )


NOT_FINITE = [
    (11, 20, 0, 0.05),
    (math.inf, math.nan, math.nan, 0.10),
    (12, 21, math.inf, 0.15),  # a heading that is not finite: the pose is left out whole
    (13, 22, 0, 0.20),
    (math.nan, math.nan, math.nan, 0.25),
]


def test_poses_that_are_not_finite_are_left_out(tmp_path):
    picture = ternsim.figure(stand_in(NOT_FINITE))
    world_ax = picture.axes[0]
    # The view holds the world and the finite poses, with the margin.
    assert world_ax.get_xlim() == pytest.approx((-5, 105))
    assert world_ax.get_ylim() == pytest.approx((-5, 55))
    # The path breaks where a pose was left out.
    [path] = [line for line in world_ax.get_lines() if line.get_label() == "trajectory"]
    xs = np.asarray(path.get_xdata(), dtype=float)
    assert xs[[0, 1, 4]].tolist() == [10, 11, 13]
    assert np.isnan(xs[[2, 3, 5]]).all()
    # The sensor is drawn at the last finite pose.
    marker = world_ax.get_lines()[-1]
    assert (marker.get_xdata()[0], marker.get_ydata()[0]) == pytest.approx((18, 22))
    path_png = tmp_path / "run.png"
    assert ternsim.save_plot(path_png, stand_in(NOT_FINITE)) == str(path_png)
    assert path_png.read_bytes().startswith(b"\x89PNG")


def test_a_trajectory_of_poses_that_are_not_finite_only_shows_the_world(tmp_path):
    sim = stand_in([(math.nan, math.nan, math.nan, 0.05)] * 3)
    ternsim.save_plot(tmp_path / "run.png", sim)
    picture = ternsim.figure(sim)
    assert picture.axes[0].get_xlim() == pytest.approx((-5, 105))


def test_the_replay_leaves_out_the_same_poses():
    data = ternsim.replay.replay_data(stand_in(NOT_FINITE))
    assert data["x"] == [10, 11, None, None, 13, None]
    assert data["y"] == [20, 20, None, None, 22, None]
    assert data["theta"] == [0, 0, None, None, 0, None]


@pytest.mark.parametrize("text", ["cost $5", "$", "a $x$ b", "\\frac{", "50% $\\alpha"])
def test_titles_and_series_names_are_shown_as_given(tmp_path, text):
    log = ternsim.SensorLog()
    log.record(text, 3.0, 0.1)
    log.record(text, 4.0, 0.2)
    picture = ternsim.figure(stand_in([(11, 20, 0, 0.05)]), log, title=text)
    picture.savefig(tmp_path / "run.png")
    picture.savefig(tmp_path / "run.svg")
    assert picture.get_suptitle() == text
    legend = picture.axes[1].get_legend()
    assert [t.get_text() for t in legend.get_texts()] == [text]
    assert all(not t.get_parse_math() for t in legend.get_texts())
    ternsim.save_plot(tmp_path / "saved.png", stand_in([(11, 20, 0, 0.05)]), log, title=text)


@pytest.mark.parametrize(
    "thresholds, field",
    [
        ({"left": [math.nan]}, "thresholds['left'][0]"),
        ({"left": [500, math.inf]}, "thresholds['left'][1]"),
        ({"left": "high"}, "thresholds['left']"),
        ([500], "thresholds"),
    ],
)
def test_bad_thresholds_name_the_field(thresholds, field):
    log = ternsim.SensorLog()
    log.record("left", 3.0, 0.1)
    with pytest.raises(ternsim.FieldError) as caught:
        ternsim.figure(stand_in([]), log, thresholds=thresholds)
    assert caught.value.field == field


def test_commands_that_would_make_the_pose_not_finite_are_refused(run_python):
    # 3e38 rad/s in an unbounded world made the pose infinite and then NaN in the first step.
    proc = run_python(
        """
        import json, math
        import ternsim

        ternsim.set_clock("deterministic")
        sim = ternsim.Simulation(ternsim.World(0, 0), ternsim.Robot(start=(40, 100, 0))).attach()
        refused = {}
        for name, call in {
            "drive": lambda: sim.drive(3e38, 3e38),
            "drive right": lambda: sim.drive(1.0, -1e7),
            "set_motor": lambda: sim.set_motor(2, 1e30),
            "set_motors": lambda: sim.set_motors((0, 0, 0, -2e6)),
        }.items():
            try:
                call()
                refused[name] = None
            except ValueError as error:
                refused[name] = str(error)
        sim.drive(1e6, 1e6)  # the fastest accepted, for a long run
        sim.run_for(600.0)
        finite = all(math.isfinite(v) for v in sim.trajectory_array().ravel())
        print(json.dumps({"refused": refused, "finite": finite}))
        """
    )
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    why = (
        "must be from -1e+06 to 1e+06 rad/s (a faster wheel would carry the simulated robot "
        "beyond the 32-bit floats that hold its pose), got "
    )
    assert result["refused"] == {
        "drive": f"left: {why}3e+38",
        "drive right": f"right: {why}-10000000.0",
        "set_motor": f"command: {why}1e+30",
        "set_motors": f"commands[3]: {why}-2000000.0",
    }
    assert result["finite"]


# Two paths beside the trajectory: an estimate (with headings) and odometry that drifted off
# the world (without).
PATHS = {
    "estimate": [(0.05, 11, 20.5, 0), (0.10, 12, 20.5, 0)],
    "odometry $x$": [(0.05, 11, 20), (0.10, 130, 70)],
}


def test_paths_are_drawn_beside_the_trajectory_with_a_legend(tmp_path):
    sim = stand_in([(11, 20, 0, 0.05), (12, 20, 0, 0.10)])
    picture = ternsim.figure(sim, paths=PATHS)
    world_ax = picture.axes[0]
    lines = {line.get_label(): line for line in world_ax.get_lines()}
    for name, poses in PATHS.items():
        assert list(lines[name].get_xdata()) == [p[1] for p in poses]
        assert list(lines[name].get_ydata()) == [p[2] for p in poses]
        assert lines[name].get_linestyle() == "--"
    legend = world_ax.get_legend()
    assert [t.get_text() for t in legend.get_texts()] == ["trajectory", *PATHS]
    assert all(not t.get_parse_math() for t in legend.get_texts())
    # The view takes in every path, the one that left the world too.
    assert world_ax.get_xlim() == pytest.approx((-5, 135))
    assert world_ax.get_ylim() == pytest.approx((-5, 75))
    assert ternsim.figure(sim).axes[0].get_legend() is None  # no paths, no legend
    ternsim.save_plot(tmp_path / "run.png", sim, paths=PATHS)


@pytest.mark.parametrize(
    "paths, field",
    [
        ([(0.1, 1, 2)], "paths"),
        ({"a": 5}, "paths['a']"),
        ({"a": [(0.1, 1)]}, "paths['a'][0]"),
        ({"a": [(0.1, 1, 2), (0.2, 1, 2, 0, 9)]}, "paths['a'][1]"),
        ({"a": [(0.1, math.nan, 2)]}, "paths['a'][0][1]"),
    ],
)
def test_bad_paths_name_the_field_in_the_plot_and_the_replay(tmp_path, paths, field):
    for draw in (
        lambda: ternsim.figure(stand_in([]), paths=paths),
        lambda: ternsim.replay.replay_data(stand_in([]), paths=paths),
        lambda: ternsim.save_replay(tmp_path / "run.html", stand_in([]), paths=paths),
    ):
        with pytest.raises(ternsim.FieldError) as caught:
            draw()
        assert caught.value.field == field
    assert not (tmp_path / "run.html").exists()
