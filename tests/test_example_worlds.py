"""The example worlds by name: `ternsim.example_world`."""

import pytest
import ternsim


@pytest.mark.parametrize("name", ["line", "line.yml"])
def test_example_world_loads_by_name(name):
    path = ternsim.example_world(name)
    assert path.name == "line.yml"
    scene = ternsim.load_world(path)
    assert len(scene.sensors) == 3
    assert "line" in ternsim.example_worlds()


@pytest.mark.parametrize("name", ["lines", "", "../worlds/line", "/etc/passwd", "."])
def test_unknown_example_world_lists_the_known_ones(name):
    with pytest.raises(ValueError, match=r"^name: no example world .* \(there are: .*line"):
        ternsim.example_world(name)
