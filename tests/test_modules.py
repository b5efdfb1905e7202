"""Both extension modules import with their docstrings."""

import foundation
import opticline


def test_docstrings():
    assert foundation.__doc__ == "Python bindings for libtern-foundation"
    assert opticline.__doc__ == "Python bindings for libtern-sensors-ir"
