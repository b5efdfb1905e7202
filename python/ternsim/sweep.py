"""Parameter sweeps: one function run over a grid of parameters, on any executor.

    def trial(kp: float, kd: float) -> dict[str, float]:
        ...                                  # one simulated run
        return {"error": mean_error}

    rows = ternsim.sweep(trial, {"kp": [1, 2, 4], "kd": [0.0, 0.3]})
    best = min(rows, key=lambda row: row["error"])

Each run calls `function(**params)` in a worker and returns a mapping of results; the sweep
returns one row per run, the parameters followed by the results, in the grid's order whatever
the order the runs finish in. By default the runs go to the sweep's own pool of worker
processes, one per core; any `concurrent.futures.Executor` will do instead, such as a Dask
cluster's (`distributed.Client(address).get_executor()`), which spreads the same sweep over many
machines.

The function and the parameters travel to the own pool's workers (and to those of any
`ProcessPoolExecutor`) by value, pickled with cloudpickle, so a function defined in a notebook
cell, in the `__main__` of a script or `python -c`, or a lambda, works as well as one defined in
a module (which the workers import by name); Dask pickles them by value too. A function that
cannot be pickled raises TypeError naming it and the reason before any run starts. A worker
process runs one simulation at a time (the platform is one per process): give a Dask cluster one
thread per worker process.

Ctrl-C (or anything else that ends a sweep early) cancels the queued runs and, on the own pool,
terminates the workers at once; the rows of the runs that had finished come with the exception,
in its `rows` attribute. The own pool stays up between sweeps (see `sweep`).

Progress with the time left shows through tqdm (`pip install libtern[sweep]`) when standard
error is a terminal or the program runs in a notebook, or whenever `progress=True`.
"""

from __future__ import annotations

import _thread
import itertools
import os
import struct
import sys
import time
from collections.abc import Iterable, Mapping

# typing and concurrent.futures are imported when a sweep runs, not with ternsim (type checkers
# see them imported here).
TYPE_CHECKING = False
if TYPE_CHECKING:
    import multiprocessing.process
    import threading
    from collections.abc import Callable
    from concurrent.futures import Executor, Future, ProcessPoolExecutor
    from multiprocessing.shared_memory import SharedMemory
    from typing import Any, overload

    Params = Mapping[str, Any]
    Row = dict[str, Any]


#: Seconds an idle own pool waits for the next sweep before its workers stop.
IDLE_SECONDS = 300.0
# Seconds the terminated workers get to end before they are killed.
_TERMINATE_SECONDS = 2.0


if TYPE_CHECKING:
    # A grid is either of two forms; one overload each, so that a literal such as
    # {"kp": [1, 2, 4], "kd": [0.0, 0.3]} is inferred against the mapping form alone.
    @overload
    def grid_runs(grid: Mapping[str, Iterable[Any]]) -> list[dict[str, Any]]: ...
    @overload
    def grid_runs(grid: Iterable[Params]) -> list[dict[str, Any]]: ...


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


if TYPE_CHECKING:

    @overload
    def sweep(
        function: Callable[..., Mapping[str, Any]],
        grid: Mapping[str, Iterable[Any]],
        *,
        executor: Executor | None = None,
        progress: bool | None = None,
    ) -> list[Row]: ...
    @overload
    def sweep(
        function: Callable[..., Mapping[str, Any]],
        grid: Iterable[Params],
        *,
        executor: Executor | None = None,
        progress: bool | None = None,
    ) -> list[Row]: ...


def sweep(
    function: Callable[..., Mapping[str, Any]],
    grid: Mapping[str, Iterable[Any]] | Iterable[Params],
    *,
    executor: Executor | None = None,
    progress: bool | None = None,
) -> list[Row]:
    """Runs `function(**params)` for each run of `grid` (see `grid_runs`) on `executor` and
    returns one row per run: a dict of the parameters followed by the results, in grid order.

    `executor` defaults to the sweep's own pool of worker processes, one per core (fresh
    interpreters, spawned rather than forked, so no platform state is inherited); an executor
    passed in is left running. To the own pool and to any `ProcessPoolExecutor` the function
    and the parameters are sent by value (cloudpickle), so a function defined in a notebook
    cell, in `__main__` or as a lambda works; one that cannot be sent raises TypeError naming it
    and the reason before any run starts. Other executors get them as they are.
    `progress`: True shows a progress bar, False none, None (the default) one when standard
    error is a terminal or in a notebook and tqdm is installed.

    A run that fails raises its exception here, with a note naming its parameters, and the runs
    not yet started are cancelled. A result that is not a mapping with string keys, or that
    repeats a parameter's name, raises TypeError or ValueError. A worker process of a
    `ProcessPoolExecutor` that dies (a crash, a kill) raises BrokenProcessPool with a note naming
    the run it was running and how it ended.

    Whatever ends a sweep early (a failed run, Ctrl-C) carries the rows of the runs that had
    finished, in grid order, in its `rows` attribute (a list of rows as `sweep` returns them);
    a KeyboardInterrupt also says so in a note. On its own pool the sweep then cancels the queued
    runs, terminates the workers and raises at once, leaving no worker process behind.

    The own pool is kept for the next sweep, which then finds its workers started and their
    imports done, as long as the working directory, `sys.path`, the environment variables and
    the files of the program's own modules (those loaded from outside the Python installation)
    are as they were; otherwise the next sweep starts a fresh pool. Its workers stop after
    `IDLE_SECONDS` (five minutes) without a sweep, after a sweep that ended early, and when the
    program ends (also when it is killed or exits without stopping them).
    Each worker runs one run at a time, so what a run leaves in its process (the attached
    simulation, the clock's mode) is there for the next run in that worker.
    """
    if not callable(function):
        raise TypeError(f"sweep: function must be callable, got {type(function).__name__}")
    runs = grid_runs(grid)
    if not runs:
        return []
    sent = _send(function, runs) if executor is None or _is_process_pool(executor) else None
    bar = _progress_bar(len(runs), progress)
    own_pool: ProcessPoolExecutor | None = None
    board = None
    try:
        if executor is None:
            own_pool = _take_pool()
            pool: Executor = own_pool
        else:
            pool = executor
        board = _new_board(len(runs)) if _is_process_pool(pool) else None
        rows = _collect(function, sent, runs, pool, bar, board)
    except BaseException:
        if own_pool is not None:
            _terminate(own_pool)
        raise
    finally:
        if bar is not None:
            bar.close()
        if board is not None:
            board.close()
    if own_pool is not None:
        _park_pool(own_pool)
    return rows


def _collect(
    function: Callable[..., Mapping[str, Any]],
    sent: tuple[bytes, list[bytes]] | None,
    runs: list[dict[str, Any]],
    executor: Executor,
    bar: Any,
    board: _Board | None,
) -> list[Row]:
    from concurrent.futures import FIRST_COMPLETED, wait
    from concurrent.futures.process import BrokenProcessPool

    futures: dict[Future[Any], int] = {}
    rows: list[Row | None] = [None] * len(runs)
    processes: dict[int, multiprocessing.process.BaseProcess] = {}
    try:
        for i, params in enumerate(runs):
            if sent is None:
                future = executor.submit(_call, function, params)
            else:
                name = None if board is None else board.name
                future = executor.submit(_call_sent, sent[0], sent[1][i], i, name)
            futures[future] = i
        processes.update(_processes(executor))
        pending = set(futures)
        while pending:
            done, pending = wait(pending, return_when=FIRST_COMPLETED)
            processes.update(_processes(executor))
            # In submission order, so that of several failed runs the first is reported.
            for future in sorted(done, key=futures.__getitem__):
                i = futures[future]
                error = None if future.cancelled() else future.exception()
                if isinstance(error, BrokenProcessPool):
                    raise _blamed(error, runs, futures, board, executor, processes)
                rows[i] = _row(i, runs[i], future)
            if bar is not None:
                bar.update(len(done))
        return [row for row in rows if row is not None]
    except BaseException as error:
        _hand_back(error, rows, futures, runs)
        raise
    finally:
        for future in futures:
            future.cancel()


def _hand_back(
    error: BaseException,
    rows: list[Row | None],
    futures: dict[Future[Any], int],
    runs: list[dict[str, Any]],
) -> None:
    """Puts the rows of the runs that finished on `error`, which ends the sweep early."""
    for future, i in futures.items():
        # Runs that finished while the sweep was being interrupted count too.
        if rows[i] is None and future.done() and not future.cancelled():
            if future.exception() is None:
                try:
                    rows[i] = _row(i, runs[i], future)
                except Exception:
                    pass
    finished = [row for row in rows if row is not None]
    try:
        error.rows = finished  # type: ignore[attr-defined]
    except Exception:
        return
    if not isinstance(error, Exception):
        error.add_note(
            f"sweep interrupted: {len(finished)} of {len(runs)} runs had finished; their rows "
            "are in this exception's `rows` attribute"
        )


def _call(function: Callable[..., Any], params: dict[str, Any]) -> Any:
    # Runs in the worker: the result goes back as it is and is checked by the sweep.
    return function(**params)


# In a worker process: the function last sent (its pickle and the function), and the board of
# the sweep it belongs to (its name and the open shared memory).
_sent_function: tuple[bytes, Callable[..., Any]] | None = None
_board_memory: tuple[str, SharedMemory] | None = None


def _call_sent(function: bytes, params: bytes, i: int, board: str | None) -> Any:
    """Runs in the worker: run `i` with the function and parameters pickled by value."""
    import pickle

    global _sent_function
    if board is not None:
        _mark_started(board, i)
    if _sent_function is None or _sent_function[0] != function:
        _sent_function = (function, pickle.loads(function))
    return _sent_function[1](**pickle.loads(params))


def _send(function: Callable[..., Any], runs: list[dict[str, Any]]) -> tuple[bytes, list[bytes]]:
    """The function and each run's parameters pickled by value for worker processes; raises
    TypeError naming what cannot be sent, before any run starts."""
    import cloudpickle  # type: ignore[import-untyped]

    try:
        sent = cloudpickle.dumps(function)
    except Exception as error:
        raise TypeError(
            f"sweep: cannot send the function {_describe(function)} to the worker processes: "
            f"{type(error).__name__}: {error}"
        ) from error
    params = []
    for i, run in enumerate(runs):
        try:
            params.append(cloudpickle.dumps(run))
        except Exception as error:
            raise TypeError(
                f"sweep: cannot send the parameters of run {i} ({_show(run)}) to the worker "
                f"processes: {type(error).__name__}: {error}"
            ) from error
    return sent, params


def _describe(function: Callable[..., Any]) -> str:
    from ._checks import show

    name = getattr(function, "__qualname__", None)
    module = getattr(function, "__module__", None)
    if isinstance(name, str):
        return f"{module}.{name}" if isinstance(module, str) else name
    return show(function)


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


# Which run a dead worker was running: a process pool does not say, so each worker writes its
# process id into the slot of each run it starts, in shared memory that the sweep reads when the
# pool breaks.


class _Board:
    """One 64-bit slot per run, 0 until a worker starts the run, then the worker's process id."""

    def __init__(self, runs: int) -> None:
        from multiprocessing.shared_memory import SharedMemory

        self._runs = runs
        self._memory = SharedMemory(create=True, size=8 * runs)
        self._buffer = self._memory.buf
        assert self._buffer is not None
        self._buffer[: 8 * runs] = bytes(8 * runs)
        self.name = self._memory.name

    def pids(self) -> tuple[int, ...]:
        assert self._buffer is not None
        return struct.unpack_from(f"{self._runs}q", self._buffer)

    def close(self) -> None:
        self._buffer = None  # no view of the memory may be left when it is closed
        self._memory.close()
        self._memory.unlink()


def _new_board(runs: int) -> _Board | None:
    try:
        return _Board(runs)
    except OSError:
        return None  # no shared memory here: the sweep runs, a dead worker's run goes unnamed


def _mark_started(board: str, i: int) -> None:
    """In the worker: run `i` of the sweep whose board is `board` starts in this process."""
    global _board_memory
    try:
        if _board_memory is None or _board_memory[0] != board:
            from multiprocessing.shared_memory import SharedMemory

            if _board_memory is not None:
                _board_memory[1].close()
                _board_memory = None
            _board_memory = (board, SharedMemory(board, track=False))
        buffer = _board_memory[1].buf
        if buffer is not None:
            struct.pack_into("q", buffer, 8 * i, os.getpid())
    except (OSError, ValueError):
        pass  # no shared memory here (a worker on another machine): the blame is only a help


def _blamed(
    error: BaseException,
    runs: list[dict[str, Any]],
    futures: dict[Future[Any], int],
    board: _Board | None,
    executor: Executor,
    processes: dict[int, multiprocessing.process.BaseProcess],
) -> BaseException:
    """`error`, the BrokenProcessPool of a dead worker, with a note naming the run it ran."""
    import signal

    pids = board.pids() if board is not None else ()
    finished = {
        i
        for future, i in futures.items()
        if future.done() and not future.cancelled() and future.exception() is None
    }
    started = [i for i, pid in enumerate(pids) if pid and i not in finished]
    # The pool's manager thread terminates the other workers once it has seen one die, and
    # collects how each ended: once it is done no exit status is lost to a race with it.
    manager = getattr(executor, "_executor_manager_thread", None)
    if manager is not None:
        manager.join(2 * _TERMINATE_SECONDS)
    deadline = time.monotonic() + _TERMINATE_SECONDS
    codes = {pid: _exit_code(process, deadline) for pid, process in processes.items()}
    # The other workers of the pool end by its SIGTERM; the one that died first did not.
    terminated = (None, -signal.SIGTERM)
    blamed = [i for i in started if codes.get(pids[i]) not in terminated]
    for i in blamed:
        error.add_note(
            f"in sweep run {i} ({_show(runs[i])}): its worker process (pid {pids[i]}) "
            f"{_ending(codes.get(pids[i]))}"
        )
    if blamed:
        return error
    running = {pids[i] for i in started}
    for pid, code in codes.items():
        if pid not in running and code not in terminated:
            error.add_note(
                f"in sweep: a worker process (pid {pid}) {_ending(code)} while it ran none of "
                "the sweep's runs (starting, or between runs)"
            )
            blamed.append(pid)
    if started:
        error.add_note(
            "in sweep: stopped with the pool: "
            + "; ".join(f"run {i} ({_show(runs[i])})" for i in started)
            + ("" if blamed else " (one of their workers died; which one is not known)")
        )
    elif not blamed:
        error.add_note("in sweep: a worker process died while it ran none of the sweep's runs")
    return error


def _exit_code(process: multiprocessing.process.BaseProcess | None, deadline: float) -> int | None:
    """How `process` ended (None if unknown or not yet ended by `deadline`)."""
    while process is not None:
        try:
            process.join(max(0.0, deadline - time.monotonic()))
            code = process.exitcode
        except ValueError:  # closed
            return None
        if code is not None or time.monotonic() >= deadline:
            return code
        time.sleep(0.01)  # reaped by another thread, which is about to record the status
    return None


def _ending(code: int | None) -> str:
    import signal

    if code is None:
        return "died"
    if code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = "an unknown signal"
        return f"was killed by signal {-code} ({name})"
    return f"exited with status {code}"


# The own pool.

_lock = _thread.allocate_lock()
# The pool waiting for the next sweep: the pool, what its workers were started with, and the
# timer that stops it when it has been idle for IDLE_SECONDS.
_parked: tuple[ProcessPoolExecutor, tuple[Any, ...], threading.Timer] | None = None


def _is_process_pool(executor: object) -> bool:
    from concurrent.futures import ProcessPoolExecutor

    return isinstance(executor, ProcessPoolExecutor)


def _processes(executor: Executor) -> dict[int, multiprocessing.process.BaseProcess]:
    processes = getattr(executor, "_processes", None)
    return dict(processes) if isinstance(processes, dict) else {}


def _new_pool() -> ProcessPoolExecutor:
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    # As many workers as cores, started as runs need them (a sweep of 3 runs starts 3).
    workers = max(1, os.process_cpu_count() or 1)
    return ProcessPoolExecutor(
        workers, mp_context=multiprocessing.get_context("spawn"), initializer=_worker_start
    )


def _worker_start() -> None:
    # Ctrl-C on a terminal reaches the whole process group: the sweep decides what happens to
    # the workers (it terminates them), not a KeyboardInterrupt in each of them.
    import multiprocessing
    import signal
    import threading

    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # A pool kept between sweeps outlives many runs: should the program end without stopping
    # it (killed, or a notebook kernel that exits at once), its workers end too.
    parent = multiprocessing.parent_process()
    if parent is not None:
        threading.Thread(
            target=_end_with, args=(parent,), name="ternsim sweep: parent", daemon=True
        ).start()


def _end_with(parent: multiprocessing.process.BaseProcess) -> None:
    parent.join()  # returns when the parent process has ended
    os._exit(1)


def _surroundings() -> tuple[Any, ...]:
    """What new workers start with: the working directory, the import path, the environment."""
    return (os.getcwd(), tuple(sys.path), dict(os.environ))


def _own_module_files() -> dict[str, tuple[int, int]]:
    """(modification time, size) of each module file loaded from outside the installation."""
    installed = tuple({sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix})
    files = {}
    for module in list(sys.modules.values()):
        path = getattr(module, "__file__", None)
        if isinstance(path, str) and not path.startswith(installed):
            try:
                status = os.stat(path)
            except OSError:
                continue
            files[path] = (status.st_mtime_ns, status.st_size)
    return files


def _still_fresh(files: dict[str, tuple[int, int]]) -> bool:
    for path, stamp in files.items():
        try:
            status = os.stat(path)
        except OSError:
            return False
        if (status.st_mtime_ns, status.st_size) != stamp:
            return False
    return True


def _take_pool() -> ProcessPoolExecutor:
    """The parked pool if its workers are as a new one's would be, else a new one."""
    global _parked
    with _lock:
        parked, _parked = _parked, None
    if parked is not None:
        pool, (surroundings, files), timer = parked
        timer.cancel()
        if surroundings == _surroundings() and _still_fresh(files) and _usable(pool):
            return pool
        pool.shutdown(wait=False, cancel_futures=True)
    return _new_pool()


def _usable(pool: ProcessPoolExecutor) -> bool:
    return not getattr(pool, "_broken", False) and not getattr(pool, "_shutdown_thread", False)


def _park_pool(pool: ProcessPoolExecutor) -> None:
    """Keeps `pool` for the next sweep; a pool already parked (another thread's) stops."""
    import threading

    global _parked
    timer = threading.Timer(IDLE_SECONDS, _stop_idle, (pool,))
    timer.daemon = True
    with _lock:
        previous, _parked = _parked, (pool, (_surroundings(), _own_module_files()), timer)
    timer.start()
    if previous is not None:
        previous[2].cancel()
        previous[0].shutdown(wait=False, cancel_futures=True)


def _stop_idle(pool: ProcessPoolExecutor) -> None:
    global _parked
    with _lock:
        if _parked is None or _parked[0] is not pool:
            return
        _parked = None
    pool.shutdown(wait=True)


def _terminate(pool: Executor) -> None:
    """Stops `pool` at once: cancels what is queued, terminates the workers (kills those that
    do not end within _TERMINATE_SECONDS) and waits for them to end."""
    processes = list(_processes(pool).values())
    pool.shutdown(wait=False, cancel_futures=True)
    for process in processes:
        try:
            process.terminate()
        except (OSError, ValueError):
            pass
    # Each waited for until its exit status is known (then it has been reaped, by this thread or
    # the pool's manager thread), else killed.
    deadline = time.monotonic() + _TERMINATE_SECONDS
    for process in processes:
        if _exit_code(process, deadline) is None:
            try:
                process.kill()
            except (OSError, ValueError):
                pass
            _exit_code(process, time.monotonic() + _TERMINATE_SECONDS)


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
