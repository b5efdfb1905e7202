"""PidController.update and _log_filtered take a fast path for the common call forms and hand
every other form to the binding layer: results, keywords, conversions and errors are the same
whichever way a call goes."""

import foundation
import numpy as np
import pytest


class Number:
    """Not a float, but convertible to one."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return float(self.value)


def run(call):
    """Outputs and state of a controller driven through `call(pid, error, dt)`."""
    pid = foundation.PidController(foundation.PidConfig(kp=1.5, ki=0.5, kd=0.25))
    outputs = [call(pid, error, dt) for error, dt in ((1, 0.5), (-3, 0.25), (2, 2), (0, 1))]
    return outputs, pid.integral, pid.derivative


FORMS = {
    "floats": lambda pid, e, dt: pid.update(float(e), float(dt)),
    "ints": lambda pid, e, dt: pid.update(int(e), dt),
    "keywords": lambda pid, e, dt: pid.update(error=e, dt=dt),
    "keywords-reversed": lambda pid, e, dt: pid.update(dt=dt, error=e),
    "positional-then-keyword": lambda pid, e, dt: pid.update(e, dt=dt),
    # Keyword names made at run time are not the interned constants of the calling code.
    "keywords-not-interned": lambda pid, e, dt: pid.update(
        **{"".join(["er", "ror"]): e, "".join(["d", "t"]): dt}
    ),
    "numpy": lambda pid, e, dt: pid.update(np.float32(e), np.float64(dt)),
    "numpy-int": lambda pid, e, dt: pid.update(np.int64(e), dt),
    "__float__": lambda pid, e, dt: pid.update(Number(e), Number(dt)),
    "unbound": lambda pid, e, dt: foundation.PidController.update(pid, e, dt),
}


@pytest.mark.parametrize("form", FORMS.values(), ids=FORMS.keys())
def test_update_gives_the_same_results_in_every_call_form(form):
    assert run(form) == run(FORMS["floats"])


BAD_UPDATES = {
    "string": lambda pid: pid.update("1", 0.1),
    "too-large-int": lambda pid: pid.update(10**400, 0.1),
    "repeated": lambda pid: pid.update(1.0, error=1.0),
    "unknown-keyword": lambda pid: pid.update(1.0, step=0.1),
    "no-arguments": lambda pid: pid.update(),
}


@pytest.mark.parametrize("call", BAD_UPDATES.values(), ids=BAD_UPDATES.keys())
def test_update_errors_are_the_binding_layers(call):
    pid = foundation.PidController()
    with pytest.raises(TypeError) as error:
        call(pid)
    message = str(error.value)
    assert message.startswith("update(): incompatible function arguments.")
    assert "(self: foundation.PidController, error: " in message
    assert "Invoked with: <foundation.PidController object at" in message


def test_update_keeps_the_binding_layers_docstring():
    doc = foundation.PidController.update.__doc__
    assert doc.startswith("update(self: foundation.PidController, error: ")
    assert doc.rstrip().endswith("-> float")
    assert foundation._log_filtered.__doc__.startswith(
        "_log_filtered(level: foundation.Level, filepath: str, message: str) -> None"
    )


def test_log_filtered_writes_in_every_call_form(run_python, tmp_path):
    run_python(
        """
        import foundation
        from foundation import Level

        class Path(str):
            pass

        foundation.initialize_logging()
        foundation._log_filtered(Level.info, "/p/a.py", "positional")
        foundation._log_filtered(message="keywords", filepath="/p/a.py", level=Level.warn)
        foundation._log_filtered(Level.info, None, "no path")
        foundation._log_filtered(Level.info, Path("/p/a.py"), "str subclass")
        foundation._log_filtered(Level.info, b"/p/a.py", "bytes path")
        foundation._log_filtered(Level.info, "/p/a.py", "cut\\x00 here")
        foundation._log_filtered(Level.debug, "/p/a.py", "dropped")
        foundation.shutdown_logging()
        """
    )
    lines = (tmp_path / ".kestrel" / "logs" / "libtern.log").read_text().splitlines()
    messages = [line.rsplit(" | ", 1)[1] for line in lines[1:]]
    assert messages == ["positional", "keywords", "no path", "str subclass", "bytes path", "cut"]
