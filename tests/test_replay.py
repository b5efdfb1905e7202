"""The replay page: its data from a run, and the page itself in a headless browser (Debian's
Chromium and its driver, driven through Selenium)."""

import html
import importlib.resources
import io
import json
import os
import re
import time
import types

import pytest
import ternsim
from selenium.webdriver.support.ui import WebDriverWait
from ternsim.replay import replay_data


def stand_in(trajectory, sensors=()):
    """What the replay reads of a simulation, without the process-wide platform."""
    world = ternsim.World(100, 50)
    world.add_mark((50, 0), (50, 50), width=0.5)
    robot = ternsim.Robot(footprint_width=10, footprint_length=12, start=(10, 20, 0))
    return types.SimpleNamespace(
        world=world,
        robot=robot,
        sensors=tuple(sensors),
        trajectory=[ternsim.Pose(*p) for p in trajectory],
    )


@pytest.mark.parametrize(
    "readings, step, times",
    [
        # Readings over 1 s to 2 s: three steps spread evenly over that second, shown from 0.
        pytest.param(
            {"a": [(1.0, 5), (2.0, 6)]}, None, [0.0, 1 / 3, 2 / 3, 1.0], id="spread-over-readings"
        ),
        pytest.param(None, None, [0.0, 0.05, 0.1, 0.15], id="default-step"),
        pytest.param({"a": [(1.0, 5), (2.0, 6)]}, 0.02, [0.0, 0.02, 0.04, 0.06], id="given-step"),
    ],
)
def test_poses_without_times_are_placed_by_step_count(readings, step, times):
    data = replay_data(stand_in([(11, 20, 0), (12, 20, 0), (13, 20, 0)]), readings, step=step)
    assert data["t"] == pytest.approx(times, abs=1e-4)
    assert data["x"] == [10, 11, 12, 13]  # the start pose first


def test_poses_with_times_line_up_with_readings_on_the_programs_clock():
    # Attached at 10 s on the program's clock; the poses carry simulated time since then.
    sim = stand_in([])
    sim.trajectory = [ternsim.TimedPose(11, 20, 0, 0.02), ternsim.TimedPose(12, 20, 0, 0.04)]
    sim.attached_at = 10.0
    data = replay_data(sim, {"a": [(9.99, 1), (10.04, 2)]})
    assert data["t"] == pytest.approx([0.01, 0.03, 0.05])  # from the earliest reading
    assert data["series"][0]["t"] == pytest.approx([0.0, 0.05])
    # A full trajectory has lost its oldest poses: the path starts at the first one kept.
    sim.trajectory_capacity = 2
    assert replay_data(sim)["x"] == [11, 12]


def test_readings_from_a_sensor_log_or_pairs_give_the_same_traces():
    log = ternsim.SensorLog()
    for t, value in ((0.5, 100), (0.7, 900)):
        log.record("left", value, t)
    from_log = replay_data(stand_in([(11, 20, 0)]), log)
    from_pairs = replay_data(stand_in([(11, 20, 0)]), {"left": [(0.5, 100), (0.7, 900)]})
    assert (
        from_log["series"]
        == from_pairs["series"]
        == [{"name": "left", "t": [0.0, 0.2], "v": [100, 900]}]
    )
    # The smallest mark radius applies to a narrow mark.
    assert from_log["world"]["marks"] == [[50, 0, 50, 50, ternsim.model.MIN_MARK_RADIUS]]


@pytest.mark.parametrize(
    "readings, field",
    [
        pytest.param([1, 2, 3], "readings", id="not-a-mapping"),
        pytest.param({"a": [(0.1, "high")]}, "readings['a'][0][1]", id="word-value"),
        pytest.param({"a": [(0.1,)]}, "readings['a'][0]", id="pair-of-one"),
    ],
)
def test_bad_readings_name_the_field(readings, field):
    with pytest.raises(ValueError) as caught:
        replay_data(stand_in([]), readings)
    assert caught.value.field == field


def page_parts(text):
    """The page's title, heading and data, read back from its HTML."""
    title = re.search(r"<title>(.*?)</title>", text, re.S).group(1)
    heading = re.search(r"<h1>(.*?)</h1>", text, re.S).group(1)
    data = re.search(r'<script id="replay-data" type="application/json">(.*?)</script>', text, re.S)
    return html.unescape(title), html.unescape(heading), json.loads(data.group(1))


def test_title_and_data_are_put_in_once_each(tmp_path):
    # Each is put where its placeholder stood, and nothing put in is read as a placeholder again.
    page = tmp_path / "run.html"
    readings = {"__TITLE__": [(0.0, 1)], "<b>&</b>": [(0.1, 2)]}
    ternsim.save_replay(page, stand_in([(11, 20, 0)]), readings, title="__DATA__ & <__TITLE__>")
    title, heading, data = page_parts(page.read_text(encoding="utf-8"))
    assert title == heading == data["title"] == "__DATA__ & <__TITLE__>"
    assert [s["name"] for s in data["series"]] == ["__TITLE__", "<b>&</b>"]
    # The inline form holds the same page.
    frame = ternsim.replay_html(stand_in([(11, 20, 0)]), readings, title="__DATA__ & <__TITLE__>")
    srcdoc = re.fullmatch(r'<div[^>]*><iframe srcdoc="([^"]*)".*></iframe></div>', frame, re.S)[1]
    assert html.unescape(srcdoc) == page.read_text(encoding="utf-8")


def test_the_page_holds_its_style_and_script_files_whole(tmp_path):
    # The page is assembled from package files; a title naming their placeholders stays as it is.
    files = importlib.resources.files("ternsim")
    style, script = (
        files.joinpath(f"_replay_page.{part}").read_text("utf-8") for part in ("css", "js")
    )
    page = tmp_path / "run.html"
    ternsim.save_replay(page, stand_in([(11, 20, 0)]), title="__STYLE__ __SCRIPT__")
    text = page.read_text(encoding="utf-8")
    assert (
        text.count(f"<style>\n{style}</style>") == text.count(f"<script>\n{script}</script>") == 1
    )
    assert page_parts(text)[0] == "__STYLE__ __SCRIPT__"


def test_an_inline_replay_of_a_long_run_keeps_its_ends_and_peaks(tmp_path):
    # 50,000 poses along x and 100,000 readings with one narrow peak.
    sim = stand_in([(10 + i / 1000, 20, 0) for i in range(1, 50_001)])
    readings = {"a": [(i / 100, 900 if i == 12_345 else i % 7) for i in range(100_000)]}
    frame = ternsim.replay_html(sim, readings)
    srcdoc = re.search(r'srcdoc="([^"]*)"', frame)[1]
    _, _, data = page_parts(html.unescape(srcdoc))
    assert len(data["x"]) == ternsim.replay.INLINE_LIMIT
    assert (data["x"][0], data["x"][-1]) == (10, 60)
    assert data["t"] == sorted(data["t"]) and data["t"][-1] == 999.99  # spread over the readings
    trace = data["series"][0]
    assert len(trace["v"]) <= ternsim.replay.INLINE_LIMIT
    assert max(trace["v"]) == 900 and trace["t"][trace["v"].index(900)] == 123.45
    assert (trace["t"][0], trace["t"][-1]) == (0, 999.99)
    assert len(frame) < 2_000_000  # notebook servers drop outputs of many megabytes
    # A page in a file keeps everything.
    ternsim.save_replay(tmp_path / "run.html", sim, readings)
    _, _, data = page_parts((tmp_path / "run.html").read_text())
    assert (len(data["x"]), len(data["series"][0]["v"])) == (50_001, 100_000)


def test_paths_share_the_pages_clock_and_an_inline_replay_thins_them():
    sim = stand_in([])
    sim.trajectory = [ternsim.TimedPose(11, 20, 0, 0.02), ternsim.TimedPose(12, 20, 0, 0.04)]
    sim.attached_at = 10.0
    # An estimate from before the first pose: the page's times start there.
    data = replay_data(sim, paths={"estimate": [(9.98, 10, 20.5, 0), (10.04, 12, 20.5)]})
    assert data["t"] == pytest.approx([0.02, 0.04, 0.06])
    assert data["paths"] == [
        {"name": "estimate", "t": pytest.approx([0.0, 0.06]), "x": [10, 12], "y": [20.5, 20.5]}
    ]
    assert replay_data(sim)["paths"] == []
    long = {"odometry": [(i / 100, i / 1000, 20) for i in range(50_000)]}
    srcdoc = re.search(r'srcdoc="([^"]*)"', ternsim.replay_html(sim, paths=long))[1]
    [path] = page_parts(html.unescape(srcdoc))[2]["paths"]
    assert len(path["x"]) == ternsim.replay.INLINE_LIMIT
    assert (path["x"][0], path["x"][-1], path["t"][-1]) == (0, 49.999, 499.99)


@pytest.mark.parametrize(
    "arguments, field",
    [
        pytest.param({"title": "run \udc80"}, "title", id="lone-surrogate-title"),
        pytest.param({"title": 5}, "title", id="title-not-a-str"),
        pytest.param({"title": b"run"}, "title", id="title-in-bytes"),
        pytest.param({"readings": {"a": [(0.1, "high")]}}, "readings['a'][0][1]", id="readings"),
        pytest.param({"step": -1}, "step", id="step"),
    ],
)
def test_a_refused_replay_leaves_the_existing_page_untouched(tmp_path, arguments, field):
    page = tmp_path / "run.html"
    page.write_text("the last run")
    with pytest.raises(ternsim.FieldError) as caught:
        ternsim.save_replay(page, stand_in([(11, 20, 0)]), **arguments)
    assert caught.value.field == field
    assert page.read_text() == "the last run"
    assert [p.name for p in tmp_path.iterdir()] == ["run.html"]


def test_a_failed_write_leaves_the_existing_page_and_no_temporary_file(tmp_path, monkeypatch):
    page = tmp_path / "run.html"
    page.write_text("the last run")
    page.chmod(0o640)

    def full_disk(source, target):
        raise OSError(28, "No space left on device")

    with monkeypatch.context() as patch:
        patch.setattr(os, "replace", full_disk)
        with pytest.raises(OSError, match="No space left"):
            ternsim.save_replay(page, stand_in([(11, 20, 0)]))
    assert page.read_text() == "the last run"
    assert [p.name for p in tmp_path.iterdir()] == ["run.html"]

    # Replaced whole, with the permissions it had; through a link, the page it points at.
    link = tmp_path / "latest.html"
    link.symlink_to(page)
    assert ternsim.save_replay(link, stand_in([(11, 20, 0)])) == str(link)
    assert link.is_symlink() and page_parts(page.read_text())[2]["x"] == [10, 11]
    assert page.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["latest.html", "run.html"]


# A run in a fresh interpreter: the robot drives straight right at 30 cm/s across a mark, two
# sensors are logged, and one series has a name that tries to end the page's script.
RUN = """
import ternsim
ternsim.set_clock("deterministic")
world = ternsim.World(120, 60)
world.add_mark((60, 0), (60, 60), width=3)
world.add_wall((100, 5), (100, 25), thickness=2)
robot = ternsim.Robot(footprint_width=10, footprint_length=10, motor_time_constant=0.02,
                      start=(15, 30, 0))
sensors = [ternsim.FloorSensor(0, 6, 1), ternsim.DistanceSensor(2, 5, 0, 0, 80)]
sim = ternsim.Simulation(world, robot, sensors).attach()
log = ternsim.SensorLog()
sim.drive(10, 10)
for _ in range(100):
    ternsim.sleep(0.02)
    log.record("floor", ternsim.read_analog(0))
    log.record("</script><script>window.injected = 1</script>", ternsim.read_analog(2))
ternsim.save_replay("run.html", sim, log, title="replay <test>")
"""


@pytest.fixture
def replay_page(run_python, tmp_path, browser):
    run_python(RUN)
    page = tmp_path / "run.html"
    browser.get(page.as_uri())
    return page


def robot_centre(browser, slider_index):
    """Centre (px) of the robot's pixels in a screenshot of the world at the slider's position."""
    from PIL import Image

    browser.execute_script(
        "const s = document.getElementById('time'); s.value = arguments[0];"
        "s.dispatchEvent(new Event('input'));",
        slider_index,
    )
    image = Image.open(io.BytesIO(browser.find_element("id", "world").screenshot_as_png)).convert(
        "RGB"
    )
    # The footprint is the only blue in the world's picture.
    pixels = [
        (x, y)
        for y in range(image.height)
        for x in range(image.width)
        if (lambda r, g, b: b > 140 and b - r > 80 and g < b)(*image.getpixel((x, y)))
    ]
    assert len(pixels) > 50
    return (sum(x for x, _ in pixels) / len(pixels), sum(y for _, y in pixels) / len(pixels))


def test_slider_moves_the_robot_along_its_trajectory(browser, replay_page):
    last = int(browser.find_element("id", "time").get_attribute("max"))
    assert last == 100  # the start pose and one per step
    start, end = robot_centre(browser, 0), robot_centre(browser, last)

    data = browser.execute_script(
        "return JSON.parse(document.getElementById('replay-data').textContent)"
    )
    view = browser.execute_script("return document.getElementById('world').viewBox.baseVal.width")
    width = browser.find_element("id", "world").size["width"]
    expected = (data["x"][last] - data["x"][0]) * width / view
    assert expected > 100  # the robot drove well across the picture
    assert end[0] - start[0] == pytest.approx(expected, rel=0.1)
    assert abs(end[1] - start[1]) < 3  # straight ahead, along x
    assert browser.find_element("id", "clock").text == f"{data['t'][last]:.3f} s"


def test_play_advances_and_pause_stops(browser, replay_page):
    from selenium.webdriver.support.ui import Select

    slider = browser.find_element("id", "time")
    play = browser.find_element("id", "play")
    # At a quarter of real time the 2 s run lasts 8 s: on a busy machine too, Pause comes
    # before the end.
    Select(browser.find_element("id", "speed")).select_by_value("0.25")
    play.click()
    assert play.text == "Pause"
    WebDriverWait(browser, 10, poll_frequency=0.05).until(
        lambda _: int(slider.get_attribute("value")) > 5
    )
    play.click()
    assert play.text == "Play"
    stopped = int(slider.get_attribute("value"))
    time.sleep(0.3)
    assert int(slider.get_attribute("value")) == stopped


def test_page_is_self_contained_and_runs_without_script_errors(browser, replay_page):
    html = replay_page.read_text()
    assert not re.search(r"<link|\b(?:src|href)\s*=", html)
    assert browser.execute_script("return performance.getEntriesByType('resource').length") == 0
    assert browser.execute_script("return window.injected") is None
    legend = browser.find_element("id", "legend").text
    assert "</script><script>window.injected = 1</script>" in legend
    assert browser.title == "replay <test>"
    errors = [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
    assert errors == []


# A run as long as the trajectory holds (200,000 poses) driving in circles, so that the path
# goes over the same pixels again and again.
LONG_RUN = """
import ternsim
ternsim.set_clock("deterministic")
robot = ternsim.Robot(footprint_width=10, footprint_length=12, start=(0, 0, 0))
sim = ternsim.Simulation(ternsim.World(0, 0), robot, [ternsim.FloorSensor(0, 6, 1)]).attach()
log = ternsim.SensorLog()
sim.drive(3, 5)
for _ in range(2000):
    ternsim.sleep(5.0)
    log.record("x", sim.pose.x)
assert len(sim.trajectory) == sim.trajectory_capacity == 200_000
ternsim.save_replay("long.html", sim, log)
"""


def test_a_full_trajectory_is_drawn_and_the_slider_spans_it(run_python, tmp_path, browser):
    run_python(LONG_RUN)
    browser.get((tmp_path / "long.html").as_uri())
    count, last_time, path_segments = browser.execute_script(
        "const data = JSON.parse(document.getElementById('replay-data').textContent);"
        "return [data.t.length, data.t[data.t.length - 1],"
        "        document.getElementById('path').getAttribute('d').split('L').length - 1];"
    )
    assert count == 200_000  # the oldest poses are gone: no start pose
    assert last_time == pytest.approx(10_000, abs=0.1)
    slider = browser.find_element("id", "time")
    assert int(slider.get_attribute("max")) == count - 1
    robot_centre(browser, 0)
    robot_centre(browser, count - 1)
    assert browser.find_element("id", "clock").text == f"{last_time:.3f} s"
    # Round the circle once, a pixel or so at a time: nothing like a line per pose.
    assert 100 < path_segments < 5_000
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []


def test_address_speed_and_go_to_choose_the_time_shown(browser, replay_page):
    import bisect

    browser.get(replay_page.as_uri() + "#t=0.5&speed=2")
    times = browser.execute_script(
        "return JSON.parse(document.getElementById('replay-data').textContent).t"
    )

    def shown_at(t):
        """The clock's text for the last pose reached at time t."""
        return f"{times[max(bisect.bisect_right(times, t) - 1, 0)]:.3f} s"

    clock = browser.find_element("id", "clock")
    assert clock.text == shown_at(0.5)
    assert browser.find_element("id", "speed").get_attribute("value") == "2"

    # Played on a clock of the test's own: a quarter of a second at twice the speed.
    browser.execute_script(
        "window.fakeNow = 0; performance.now = () => window.fakeNow;"
        "window.frames_ = []; window.requestAnimationFrame = f => window.frames_.push(f);"
    )
    browser.find_element("id", "play").click()
    browser.execute_script(
        "window.fakeNow = 250; for (const f of window.frames_.splice(0)) f(250);"
    )
    start = times[max(bisect.bisect_right(times, 0.5) - 1, 0)]
    assert clock.text == shown_at(start + 0.5)

    browser.execute_script(
        "const goto = document.getElementById('goto'); goto.value = '1.5';"
        "goto.dispatchEvent(new Event('change'));"
    )
    assert clock.text == shown_at(1.5)
    browser.execute_script("location.hash = 't=0.1'")
    WebDriverWait(browser, 5).until(lambda _: clock.text == shown_at(0.1))


def test_paths_are_drawn_with_a_legend_and_a_marker_at_the_time_shown(tmp_path, browser):
    page = tmp_path / "paths.html"
    trajectory = [(10 + i, 20, 0) for i in range(1, 21)]  # a pose every 0.05 s
    estimate = [(0.05 * i, 10 + i, 22, 0) for i in range(5, 21)]  # from 0.25 s on
    ternsim.save_replay(page, stand_in(trajectory), paths={"estimate": estimate})
    browser.get(page.as_uri())
    assert browser.find_element("id", "paths-legend").text.split("\u2014 ")[1:] == [
        "estimate",
        "trajectory",
    ]
    marker = browser.find_element("css selector", ".path-marker")
    slider = browser.find_element("id", "time")
    for index, shown in [(2, None), (8, (18, 22)), (20, (30, 22))]:
        browser.execute_script(
            "arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('input'));",
            slider,
            index,
        )
        if shown is None:  # before the estimate's first pose
            assert marker.get_attribute("visibility") == "hidden"
        else:
            assert marker.get_attribute("visibility") == "visible"
            assert (float(marker.get_attribute("cx")), float(marker.get_attribute("cy"))) == shown
    dashes = browser.find_element("css selector", ".extra-path").get_attribute("d")
    assert dashes.startswith("M15,22L16,22") and dashes.endswith("L30,22")
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
