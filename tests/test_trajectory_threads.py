"""The trajectory read from several threads while the simulation runs: each read is one whole
snapshot, and no pose is fetched twice. The platform is process-wide, so the scenario runs in a
fresh interpreter."""

import json


def test_trajectory_reads_from_two_threads_while_the_robot_moves(run_python):
    proc = run_python(
        """
        import json, sys, threading
        import numpy as np
        import ternsim

        sys.setswitchinterval(1e-6)  # switch threads as often as possible
        ternsim.set_clock("deterministic")
        # A bounded trajectory keeps each read short however long the run.
        robot = ternsim.Robot(start=(0, 0, 0))
        sim = ternsim.Simulation(ternsim.World(0, 0), robot, trajectory_capacity=2000).attach()
        sim.drive(5.0, 5.0)
        errors, reads, running = [], [0, 0], True

        def check(times):
            if len(times) and not (np.diff(times) > 0).all():
                raise AssertionError(f"times not increasing: {len(times)} poses")

        def reader(k):
            while running:
                try:
                    if k == 0:
                        rows = sim.trajectory_array()
                        assert rows.shape == (len(rows), 4), rows.shape
                        check(rows[:, 3])
                    else:
                        check(np.array([p.t for p in sim.trajectory]))
                    reads[k] += 1
                except Exception as error:
                    errors.append(f"{type(error).__name__}: {error}")

        threads = [threading.Thread(target=reader, args=(k,)) for k in range(2)]
        for thread in threads:
            thread.start()
        steps = 0
        while steps < 3000 or (min(reads) < 20 and steps < 1_000_000):
            ternsim.sleep(0.02)
            steps += 1
        running = False
        for thread in threads:
            thread.join()
        final = sim.trajectory_array()
        print(json.dumps({
            "errors": errors[:5],
            "reads": reads,
            "poses": len(final),
            "unique times": len(set(final[:, 3].tolist())),
            "steps": steps,
        }))
        """
    )
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    assert result["errors"] == []
    assert min(result["reads"]) >= 20
    assert result["poses"] == result["unique times"] == 2000 < result["steps"]
