"""A robot program that polls a simulated sensor for a minute on the real clock runs in bounded
memory: once the trajectory holds as many poses as it keeps, the process stops growing.

Marked `soak`: the default run leaves it out; CI runs it with `-m soak`."""

import pytest

pytestmark = pytest.mark.soak


def test_polling_for_a_minute_keeps_memory_flat(run_python):
    proc = run_python(
        """
        import array, os, time
        import opticline, ternsim

        def rss_mib():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

        ternsim.set_clock("real")
        world = ternsim.World(width=200, height=200)
        world.add_line([(20, 100), (180, 100)], width=2)
        robot = ternsim.Robot(start=(100, 100, 0.0))
        sim = ternsim.Simulation(world, robot, [ternsim.FloorSensor(0, x=7, y=0)]).attach()
        sim.drive(6.0, 4.0)  # circles inside the world
        sensor = opticline.IRSensor(0)
        start = time.monotonic()
        # The samples go into room made before the loop: small objects kept between looks would
        # each pin a block of the allocator that one look's poses had just used and freed.
        samples, looks, reads, next_look = array.array("d", bytes(8 * 2 * 128)), 0, 0, start + 1.0
        while (now := time.monotonic()) - start < 60.0:
            sensor.read()
            reads += 1
            if now >= next_look:  # a program that plots or logs its path now and then
                len(sim.trajectory)
                samples[2 * looks : 2 * looks + 2] = array.array("d", (now - start, rss_mib()))
                looks += 1
                next_look += 1.0
        print(reads, len(sim.trajectory), sim.trajectory_capacity)
        for t, rss in zip(samples[0 : 2 * looks : 2], samples[1 : 2 * looks : 2]):
            print(f"{t:.1f} {rss:.2f}")
        """,
        timeout=180,
    )
    lines = proc.stdout.split("\n")
    reads, kept, capacity = map(int, lines[0].split())
    samples = [tuple(map(float, line.split())) for line in lines[1:] if line]
    print(f"{reads} reads, {kept} of at most {capacity} poses kept; RSS MiB over time: {samples}")
    assert reads > capacity and kept <= capacity
    # The trajectory is full within seconds. The allocator hands pages back and takes them again
    # as old poses give way to new ones, so the size swings, by up to about 20 MiB; what must not
    # happen is growth. The second half of the minute peaks at most 16 MiB above the first: with
    # millions of reads a second, a leak of one byte per read would add about 80 MiB.
    first = [rss for t, rss in samples if t < 30.0]
    second = [rss for t, rss in samples if t >= 30.0]
    assert len(first) >= 25 and len(second) >= 25
    assert max(second) - max(first) < 16.0, samples
