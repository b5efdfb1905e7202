"""Every Python code block of the README and of the guide in docs/ runs: each in a fresh interpreter with an empty
working directory, so the blocks' own assertions check what the text says."""

import pathlib
import re

import pytest

DOCS = pathlib.Path(__file__).resolve().parent.parent / "docs"
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.M | re.S)


def code_blocks():
    return list(_code_blocks())


def _code_blocks():
    for page in [DOCS.parent / "README.md", *sorted(DOCS.glob("*.md"))]:
        text = page.read_text()
        for match in BLOCK.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            yield pytest.param(match.group(1), id=f"{page.name}:{line}")


def test_the_guide_has_examples():
    assert len(code_blocks()) >= 10


@pytest.mark.parametrize("code", code_blocks())
def test_example_runs(code, run_python):
    run_python(code)
