"""Parameter sweeps: the grid's runs and their order, the rows, the errors, progress, and the same
table from a local process pool and from a Dask cluster."""

import concurrent.futures
import math
import re
import time

import pytest
import ternsim
from ternsim.sweep import grid_runs


def drive(left, right, seconds=1.0):
    """One deterministic simulated run in a worker: the pose and a noisy reading at the end."""
    ternsim.set_clock("deterministic")
    world = ternsim.World(200, 200)
    world.add_mark((60, 0), (60, 200), width=3)
    sensor = ternsim.ReflectanceSensor(0, 5, 0, noise=20)
    sim = ternsim.Simulation(world, ternsim.Robot(start=(40, 100, 0)), [sensor], seed=7).attach()
    sim.drive(left, right)
    sim.run_for(seconds)
    reading = sim.sample(0)
    pose = sim.pose
    sim.detach()
    return {"x": pose.x, "y": pose.y, "theta": pose.theta, "reading": reading}


def slow_echo(n, wait):
    time.sleep(wait)
    return {"n2": n * n}


def returns(value):
    return value


def fails(n):
    if n == 2:
        raise ZeroDivisionError("run two fails")
    return {}


@pytest.mark.parametrize(
    "grid, expected",
    [
        pytest.param(
            {"a": [1, 2], "b": ["x", "y"]},
            [{"a": 1, "b": "x"}, {"a": 1, "b": "y"}, {"a": 2, "b": "x"}, {"a": 2, "b": "y"}],
            id="product-last-name-fastest",
        ),
        pytest.param({"a": range(3)}, [{"a": 0}, {"a": 1}, {"a": 2}], id="one-name-any-iterable"),
        pytest.param({"a": [1, 2], "b": []}, [], id="an-empty-axis-empties-the-product"),
        pytest.param({}, [{}], id="empty-mapping-is-one-run-without-parameters"),
        pytest.param(
            iter([{"b": 1}, {"a": 2, "b": 3}]), [{"b": 1}, {"a": 2, "b": 3}], id="listed-runs"
        ),
        pytest.param([], [], id="no-runs"),
    ],
)
def test_grid_runs(grid, expected):
    assert grid_runs(grid) == expected


@pytest.mark.parametrize(
    "grid, message",
    [
        ({"kp": 1.0}, "grid['kp'] must be a list of values to try, got float 1.0"),
        ({"kp": "123"}, "grid['kp'] must be a list of values to try, got str '123'"),
        ({1: [1]}, "grid has a parameter named 1; parameter names must be strings"),
        ({"not a name": [1]}, "grid has a parameter named 'not a name'"),
        (42, "grid must be a mapping of parameter name to values or an iterable"),
        ("kp", "grid must be a mapping of parameter name to values or an iterable"),
        ([{"kp": 1}, (1, 2)], "grid[1] must be a mapping of parameter name to value, got tuple"),
        ([{"kp": 1}, {2: 1}], "grid[1] has a parameter named 2"),
    ],
)
def test_bad_grid_is_refused_before_anything_runs(grid, message):
    with pytest.raises(TypeError, match="^sweep: " + re.escape(message)):
        ternsim.sweep(returns, grid, executor=_no_executor())


@pytest.mark.parametrize(
    "result, error, message",
    [
        (
            [1, 2],
            TypeError,
            r"run 0 \(value=\[1, 2\]\) returned list; the function must return a mapping",
        ),
        (None, TypeError, "returned NoneType; the function must return a mapping"),
        ({1: "x"}, TypeError, "returned a result named 1; result names must be strings"),
        ({"value": 1}, ValueError, "returned a result named 'value', which is also a parameter"),
    ],
)
def test_result_must_be_a_mapping_of_new_names(result, error, message):
    with concurrent.futures.ThreadPoolExecutor(1) as executor:
        with pytest.raises(error, match=message):
            ternsim.sweep(returns, [{"value": result}], executor=executor, progress=False)


def test_rows_come_in_grid_order_whatever_order_the_runs_finish_in():
    # The earlier runs wait longer, so they finish last.
    grid = [{"n": n, "wait": 0.02 * (5 - n)} for n in range(6)]
    with concurrent.futures.ThreadPoolExecutor(6) as executor:
        rows = ternsim.sweep(slow_echo, grid, executor=executor, progress=False)
    assert rows == [{"n": n, "wait": 0.02 * (5 - n), "n2": n * n} for n in range(6)]
    assert [list(row) for row in rows] == [["n", "wait", "n2"]] * 6


def test_a_failing_run_raises_its_own_error_naming_its_parameters():
    with concurrent.futures.ThreadPoolExecutor(2) as executor:
        with pytest.raises(ZeroDivisionError, match="run two fails") as caught:
            ternsim.sweep(fails, {"n": range(5)}, executor=executor, progress=False)
    assert caught.value.__notes__ == ["in sweep run 2 (n=2)"]


def test_progress_bar_counts_the_runs(capsys):
    with concurrent.futures.ThreadPoolExecutor(2) as executor:
        ternsim.sweep(slow_echo, {"n": range(4), "wait": [0]}, executor=executor, progress=True)
    bar = capsys.readouterr().err
    assert "sweep" in bar and "4/4" in bar


def test_no_progress_bar_when_not_asked_and_not_on_a_terminal(capsys):
    with concurrent.futures.ThreadPoolExecutor(2) as executor:
        ternsim.sweep(slow_echo, {"n": range(4), "wait": [0]}, executor=executor)
    assert capsys.readouterr().err == ""


GRID = {"left": [3.0, 6.0], "right": [2.0, 6.0, 9.0]}


@pytest.fixture(scope="module")
def local_table():
    """The sweep on the default pool of worker processes."""
    return ternsim.sweep(drive, GRID, progress=False)


def test_default_pool_runs_each_simulation_in_a_worker(local_table):
    assert [(row["left"], row["right"]) for row in local_table] == [
        (left, right) for left in GRID["left"] for right in GRID["right"]
    ]
    # Each run started afresh: straight ahead at equal speeds, and every pose differs.
    straight = next(row for row in local_table if row["left"] == row["right"] == 6.0)
    assert straight["y"] == pytest.approx(100) and math.isclose(straight["theta"], 0, abs_tol=1e-12)
    assert len({(row["x"], row["y"]) for row in local_table}) == len(local_table)


def test_dask_cluster_gives_the_same_table_as_the_local_pool(local_table):
    import distributed

    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        workers = client.run(lambda: __import__("os").getpid())
        table = ternsim.sweep(drive, GRID, executor=client.get_executor(), progress=False)
    assert len(set(workers.values())) == 2
    assert table == local_table


def _no_executor():
    class Refuses(concurrent.futures.Executor):
        def submit(self, fn, /, *args, **kwargs):
            raise AssertionError("nothing may run for a bad grid")

    return Refuses()


def test_importing_ternsim_leaves_the_optional_extras_alone(run_python):
    run_python(
        """
        import sys, ternsim
        assert callable(ternsim.sweep)
        loaded = {"dask", "distributed", "tqdm", "concurrent.futures"} & set(sys.modules)
        assert not loaded, loaded
        """
    )
