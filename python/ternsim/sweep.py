"""Parameter sweeps: one function run over a grid of parameters, on any executor.

    def trial(kp: float, kd: float) -> dict[str, float]:
        ...                                  # one simulated run
        return {"error": mean_error}

    rows = ternsim.sweep(trial, {"kp": [1, 2, 4], "kd": [0.0, 0.3]})
    best = min(rows, key=lambda row: row["error"])

Each run calls `function(**params)` in a worker and returns a mapping of results; the sweep
returns one row per run, the parameters followed by the results, in the grid's order whatever
the order the runs finish in. By default the runs go to a pool of worker processes, one per core;
any `concurrent.futures.Executor` will do instead, such as a Dask cluster's
(`distributed.Client(address).get_executor()`), which spreads the same sweep over many
machines.

The function travels to the workers by pickling: with the default pool it has to be importable
there, that is defined at the top level of a module or of the script being run (a function
typed into a notebook reaches the workers of a Dask executor, which pickles it by value, but
not those of the default pool). A worker process runs one simulation at a time (the platform
is one per process): give a Dask cluster one thread per worker process.

Progress with the time left shows through tqdm (`pip install libtern[sweep]`) when standard
error is a terminal or the program runs in a notebook, or whenever `progress=True`.
"""

from __future__ import annotations

import itertools
import os
import sys
from collections.abc import Iterable, Mapping

# typing and concurrent.futures are imported when a sweep runs, not with ternsim (type checkers
# see them imported here).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable
    from concurrent.futures import Executor, Future
    from typing import Any

    Params = Mapping[str, Any]
    Row = dict[str, Any]


def grid_runs(grid: Mapping[str, Iterable[Any]] | Iterable[Params]) -> list[dict[str, Any]]:
    """The runs of `grid` as parameter dicts, in the order `sweep` runs and returns them.

    A mapping of parameter name to values stands for every combination of the values, in the
    order of nested loops over the names as the mapping lists them: the last name varies
    fastest (`{"a": [1, 2], "b": [3, 4]}` runs a=1 b=3, a=1 b=4, a=2 b=3, a=2 b=4). Any other
    iterable lists the runs' parameter mappings one by one. Raises TypeError or ValueError
    naming what is wrong with the grid.
    """
    if isinstance(grid, Mapping):
        names = list(grid)
        columns = []
        for name in names:
            _check_name(name, "grid")
            values = grid[name]
            if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
                raise TypeError(
                    f"sweep: grid[{name!r}] must be a list of values to try, "
                    f"got {type(values).__name__} {values!r}"
                )
            columns.append(list(values))
        return [dict(zip(names, combination)) for combination in itertools.product(*columns)]
    if isinstance(grid, (str, bytes)) or not isinstance(grid, Iterable):
        raise TypeError(
            "sweep: grid must be a mapping of parameter name to values or an iterable of "
            f"parameter mappings, got {type(grid).__name__}"
        )
    runs = []
    for i, params in enumerate(grid):
        if not isinstance(params, Mapping):
            raise TypeError(
                f"sweep: grid[{i}] must be a mapping of parameter name to value, "
                f"got {type(params).__name__} {params!r}"
            )
        for name in params:
            _check_name(name, f"grid[{i}]")
        runs.append(dict(params))
    return runs


def sweep(
    function: Callable[..., Mapping[str, Any]],
    grid: Mapping[str, Iterable[Any]] | Iterable[Params],
    *,
    executor: Executor | None = None,
    progress: bool | None = None,
) -> list[Row]:
    """Runs `function(**params)` for each run of `grid` (see `grid_runs`) on `executor` and
    returns one row per run: a dict of the parameters followed by the results, in grid order.

    `executor` defaults to a pool of worker processes, one per core (fresh interpreters, so no
    platform state is inherited), shut down at the end; an executor passed in is left running.
    `progress`: True shows a progress bar, False none, None (the default) one when standard
    error is a terminal or in a notebook and tqdm is installed.

    A run that fails raises its exception here, with a note naming its parameters, and the runs
    not yet started are cancelled. A result that is not a mapping with string keys, or that repeats
    a parameter's name, raises TypeError or ValueError.
    """
    if not callable(function):
        raise TypeError(f"sweep: function must be callable, got {type(function).__name__}")
    runs = grid_runs(grid)
    if not runs:
        return []
    own = executor is None
    pool = _default_executor(len(runs)) if executor is None else executor
    bar = _progress_bar(len(runs), progress)
    try:
        return _collect(function, runs, pool, bar)
    finally:
        if bar is not None:
            bar.close()
        if own:
            pool.shutdown(wait=True, cancel_futures=True)


def _collect(
    function: Callable[..., Mapping[str, Any]],
    runs: list[dict[str, Any]],
    executor: Executor,
    bar: Any,
) -> list[Row]:
    from concurrent.futures import FIRST_COMPLETED, wait

    futures: dict[Future[Any], int] = {}
    try:
        for i, params in enumerate(runs):
            futures[executor.submit(_call, function, params)] = i
        rows: list[Row] = [{} for _ in runs]
        pending = set(futures)
        while pending:
            done, pending = wait(pending, return_when=FIRST_COMPLETED)
            # In submission order, so that of several failed runs the first is reported.
            for future in sorted(done, key=futures.__getitem__):
                i = futures[future]
                rows[i] = _row(i, runs[i], future)
            if bar is not None:
                bar.update(len(done))
        return rows
    finally:
        for future in futures:
            future.cancel()


def _call(function: Callable[..., Any], params: dict[str, Any]) -> Any:
    # Runs in the worker: the result goes back as it is and is checked by the sweep.
    return function(**params)


def _row(i: int, params: dict[str, Any], future: Future[Any]) -> Row:
    try:
        result = future.result()
    except BaseException as error:
        error.add_note(f"in sweep run {i} ({_show(params)})")
        raise
    if not isinstance(result, Mapping):
        raise TypeError(
            f"sweep: run {i} ({_show(params)}) returned {type(result).__name__}; "
            "the function must return a mapping of result names to values"
        )
    row = dict(params)
    for name, value in result.items():
        if not isinstance(name, str):
            raise TypeError(
                f"sweep: run {i} ({_show(params)}) returned a result named {name!r}; "
                "result names must be strings"
            )
        if name in params:
            raise ValueError(
                f"sweep: run {i} ({_show(params)}) returned a result named {name!r}, "
                "which is also a parameter"
            )
        row[name] = value
    return row


def _check_name(name: object, where: str) -> None:
    if not isinstance(name, str) or not name.isidentifier():
        raise TypeError(
            f"sweep: {where} has a parameter named {name!r}; parameter names must be strings "
            "that can be keyword arguments"
        )


def _show(params: Mapping[str, Any]) -> str:
    return ", ".join(f"{name}={value!r}" for name, value in params.items()) or "no parameters"


def _default_executor(runs: int) -> Executor:
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    workers = max(1, min(os.cpu_count() or 1, runs))
    return ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn"))


def _in_notebook() -> bool:
    shell = sys.modules.get("IPython")
    get_ipython = getattr(shell, "get_ipython", None)
    return get_ipython is not None and getattr(get_ipython(), "kernel", None) is not None


def _progress_bar(total: int, progress: bool | None) -> Any:
    if progress is False:
        return None
    notebook = _in_notebook()
    terminal = sys.stderr is not None and sys.stderr.isatty()
    if progress is None and not (notebook or terminal):
        return None
    try:
        import tqdm.auto
        import tqdm.std
    except ImportError:
        if progress:
            raise ImportError(
                "sweep: progress=True needs tqdm (pip install libtern[sweep])"
            ) from None
        return None
    # tqdm.auto draws a widget in a notebook; on a terminal the plain text bar is the one.
    bar = tqdm.auto.tqdm if notebook else tqdm.std.tqdm
    return bar(total=total, unit="run", desc="sweep")


__all__ = ["grid_runs", "sweep"]
