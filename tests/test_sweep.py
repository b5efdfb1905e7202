"""Parameter sweeps: the grid's runs and their order, the rows, the errors, progress, the same
table from a local process pool and from a Dask cluster; functions sent by value, Ctrl-C, a dead
worker and the pool kept between sweeps."""

import concurrent.futures
import json
import math
import multiprocessing
import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap
import threading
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


def test_a_failing_run_hands_back_the_rows_that_had_finished():
    with concurrent.futures.ThreadPoolExecutor(1) as executor:
        with pytest.raises(ZeroDivisionError) as caught:
            ternsim.sweep(fails, {"n": range(5)}, executor=executor, progress=False)
    # Those before the failure, and any that finished meanwhile, in grid order.
    numbers = [row["n"] for row in caught.value.rows]
    assert numbers[:2] == [0, 1] and 2 not in numbers and numbers == sorted(numbers)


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
            dashboard_address=":0",  # any free port: another cluster may hold the default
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


def _env():
    from conftest import _subprocess_env

    return _subprocess_env()


def _script(tmp_path, source):
    """`source` as the program file program.py in `tmp_path`."""
    script = tmp_path / "program.py"
    script.write_text(textwrap.dedent(source))
    return script


def _start_script(tmp_path, source, **options):
    """Starts `source` as a program in `tmp_path`, its output read as text through a pipe."""
    return subprocess.Popen(
        [sys.executable, str(_script(tmp_path, source))],
        cwd=tmp_path,
        env=_env(),
        stdout=subprocess.PIPE,
        text=True,
        **options,
    )


def _run_script(tmp_path, source, *args, timeout=120):
    proc = subprocess.run(
        [sys.executable, str(_script(tmp_path, source)), *args],
        cwd=tmp_path,
        env=_env(),
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_functions_from_main_a_lambda_and_a_closure_run_on_the_default_pool(run_python):
    # Defined in the __main__ of `python -c`, as a notebook cell defines them: the default pool
    # gets them by value.
    proc = run_python(
        """
        import json, ternsim

        def local_trial(n):
            return {"twice": 2 * n}

        offset = 10
        rows = {
            "main": ternsim.sweep(local_trial, {"n": [1, 2]}, progress=False),
            "lambda": ternsim.sweep(lambda n: {"minus": -n}, {"n": [1, 2]}, progress=False),
            "closure": ternsim.sweep(lambda n: {"plus": n + offset}, [{"n": 3}], progress=False),
        }
        print(json.dumps(rows))
        """
    )
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == {
        "main": [{"n": 1, "twice": 2}, {"n": 2, "twice": 4}],
        "lambda": [{"n": 1, "minus": -1}, {"n": 2, "minus": -2}],
        "closure": [{"n": 3, "plus": 13}],
    }


def test_a_function_that_cannot_be_sent_is_refused_before_any_run_starts():
    lock = threading.Lock()

    def holds_a_lock(n):
        return {"locked": lock.locked()}

    with pytest.raises(TypeError) as caught:
        ternsim.sweep(holds_a_lock, {"n": [1, 2]}, progress=False)
    message = str(caught.value)
    assert message.startswith(
        "sweep: cannot send the function "
        "test_sweep.test_a_function_that_cannot_be_sent_is_refused_before_any_run_starts."
        "<locals>.holds_a_lock to the worker processes: TypeError: cannot pickle '_thread.lock'"
    ), message
    with pytest.raises(TypeError, match=r"^sweep: cannot send the parameters of run 1 \(n=<"):
        ternsim.sweep(returns, [{"value": 1}, {"n": lock}], progress=False)
    # Nor to a process pool passed in: nothing is submitted.
    with pytest.raises(TypeError, match="^sweep: cannot send the function"):
        ternsim.sweep(holds_a_lock, {"n": [1]}, executor=_RefusingProcessPool(), progress=False)
    # A thread pool gets the function as it is.
    with concurrent.futures.ThreadPoolExecutor(1) as executor:
        assert ternsim.sweep(holds_a_lock, {"n": [1]}, executor=executor, progress=False) == [
            {"n": 1, "locked": False}
        ]


class _RefusingProcessPool(concurrent.futures.ProcessPoolExecutor):
    def submit(self, fn, /, *args, **kwargs):
        raise AssertionError("nothing may be submitted")


INTERRUPTED = """
    import json, multiprocessing, os, pathlib, sys, time
    import ternsim

    def trial(n, wait):
        if wait:
            pathlib.Path(f"started-{n}").write_text(str(os.getpid()))
            time.sleep(wait)
        return {"pid": os.getpid()}

    if __name__ == "__main__":
        grid = [{"n": n, "wait": 0} for n in range(2)] + [{"n": n, "wait": 30} for n in (2, 3)]
        try:
            ternsim.sweep(trial, grid, progress=False)
        except KeyboardInterrupt as error:
            interrupted = time.monotonic()
            pids = [int(p.read_text()) for p in pathlib.Path().glob("started-*")]
            alive = []
            for pid in pids:
                try:
                    os.kill(pid, 0)
                    alive.append(pid)
                except ProcessLookupError:
                    pass
            print(json.dumps({
                "at": interrupted,
                "rows": error.rows,
                "notes": error.__notes__,
                "slow_workers": len(pids),
                "alive": alive,
                "children": [p.pid for p in multiprocessing.active_children()],
            }))
"""


@pytest.mark.parametrize("to", ["parent", "process group"])
def test_ctrl_c_stops_the_own_pool_at_once_and_hands_back_the_finished_rows(tmp_path, to):
    # SIGINT to the parent alone is what a notebook's "interrupt kernel" sends; Ctrl-C on a
    # terminal sends it to the whole process group.
    proc = _start_script(tmp_path, INTERRUPTED, stderr=subprocess.PIPE, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while len(list(tmp_path.glob("started-*"))) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)  # the quick runs' results reach the sweep
        sent = time.monotonic()
        if to == "parent":
            os.kill(proc.pid, signal.SIGINT)
        else:
            os.killpg(proc.pid, signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
    assert proc.returncode == 0, err
    result = json.loads(out.strip().splitlines()[-1])
    assert result["at"] - sent < 3.0  # the 30 s runs were not waited for
    assert [row["n"] for row in result["rows"]] == [0, 1]
    assert result["notes"] == [
        "sweep interrupted: 2 of 4 runs had finished; their rows are in this exception's "
        "`rows` attribute"
    ]
    assert result["slow_workers"] == 2
    assert result["alive"] == [] and result["children"] == []
    assert "Traceback" not in err  # the workers were not interrupted one by one


def dies(n):
    if n == 3:
        time.sleep(0.3)
        os.kill(os.getpid(), signal.SIGKILL)
    time.sleep(1.0)
    return {"pid": os.getpid()}


@pytest.mark.parametrize("pool", ["default", "passed in"])
def test_a_dead_worker_is_blamed_on_the_run_it_was_running(pool):
    from concurrent.futures.process import BrokenProcessPool

    executor = None
    if pool == "passed in":
        executor = concurrent.futures.ProcessPoolExecutor(
            2, mp_context=multiprocessing.get_context("spawn")
        )
    try:
        with pytest.raises(BrokenProcessPool) as caught:
            ternsim.sweep(dies, {"n": range(5)}, executor=executor, progress=False)
    finally:
        if executor is not None:
            executor.shutdown()
    notes = caught.value.__notes__
    assert len(notes) == 1, notes
    [note] = notes
    assert re.fullmatch(
        r"in sweep run 3 \(n=3\): its worker process \(pid \d+\) was killed by signal 9 "
        r"\(SIGKILL\)",
        note,
    ), note


WARM = """
    import json, os, sys
    import ternsim

    def pid(n):
        return {"pid": os.getpid()}

    if __name__ == "__main__":
        own = sys.modules["ternsim.sweep"]

        def sweep():
            pids = {row["pid"] for row in ternsim.sweep(pid, {"n": range(3)}, progress=False)}
            pool = own._parked[0]
            return pool, pids, set(pool._processes)

        first, _, started = sweep()
        again, used, _ = sweep()
        os.mkdir("elsewhere")
        os.chdir("elsewhere")  # new workers would start here: a fresh pool
        moved, moved_used, _ = sweep()
        print(json.dumps({
            "same pool": again is first,
            "same workers": used <= started,
            "fresh after chdir": moved is not first and not moved_used & started,
            "first stopped": first._processes is None,
        }))
"""


def test_the_own_pool_is_kept_for_the_next_sweep_while_nothing_it_started_with_changed(tmp_path):
    assert _run_script(tmp_path, WARM) == {
        "same pool": True,
        "same workers": True,
        "fresh after chdir": True,
        "first stopped": True,
    }


def _gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    try:  # a zombie waiting for whoever adopted it is gone as well
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


KEPT = """
    import json, os, sys, time
    import ternsim

    def pid(n):
        time.sleep(0.2)
        return {"pid": os.getpid()}

    if __name__ == "__main__":
        rows = ternsim.sweep(pid, {"n": range(3)}, progress=False)
        print(json.dumps(sorted({row["pid"] for row in rows})), flush=True)
        time.sleep(600)
"""


def test_the_kept_pool_ends_with_a_program_killed_before_it_could_stop_it(tmp_path):
    proc = _start_script(tmp_path, KEPT, stderr=subprocess.DEVNULL)
    try:
        workers = json.loads(proc.stdout.readline())
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
    deadline = time.monotonic() + 10
    while not all(_gone(pid) for pid in workers) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [pid for pid in workers if not _gone(pid)] == []
