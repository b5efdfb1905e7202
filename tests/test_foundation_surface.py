"""The `foundation` module as a whole: the exact public surface in registration order, member
and overload order, the defaults created at load, docstrings only where given, and numpy staying
out of the import. Both modules' own docstrings are checked in test_modules.py."""

import re

import foundation
import pytest

# Registration order of the module entry: step 1 (PID), step 2 (logging), steps 3 to 6.
SURFACE = [
    "PidConfig",
    "PidController",
    "Level",
    "initialize_logging",
    "shutdown_logging",
    "initialize_timer",
    "set_global_level",
    "set_file_level",
    "clear_file_level",
    "clear_filters",
    "debug",
    "info",
    "warn",
    "error",
    "set_package_level",
    "clear_package_level",
    "_lowest_enabled_level",
    "_set_filter_listener",
    "_log_filtered",
    "PidGains",
    "Feedforward",
    "MotorCalibration",
    "FeedforwardController",
    "ChassisVelocity",
    "Pose",
    "is_speed_mode_enabled",
    "set_speed_mode_enabled",
    "Subscription",
    "get_transport",
    "shutdown_transport",
    "_fast_method",
    "_accept_number_type",
]

CONTROL_FUNCTIONS = [
    "is_speed_mode_enabled",
    "set_speed_mode_enabled",
    "get_transport",
    "shutdown_transport",
]

# The fields of PidConfig, in the order of its constructor's parameters.
PID_CONFIG_FIELDS = [
    "kp",
    "ki",
    "kd",
    "integral_max",
    "integral_deadband",
    "derivative_lpf_alpha",
    "output_min",
    "output_max",
]

MEMBERS = {
    "PidConfig": ["__init__", *PID_CONFIG_FIELDS, "__repr__", "__str__"],
    "PidController": ["__init__", "update", "reset", "set_gains", "integral", "derivative"],
    "PidGains": ["__init__", "kp", "ki", "kd", "__repr__", "__str__"],
    "Feedforward": ["__init__", "kS", "kV", "kA", "__repr__", "__str__"],
    "MotorCalibration": ["__init__", "ticks_to_rad", "vel_lpf_alpha", "pid", "__repr__", "__str__"],
    "FeedforwardController": ["__init__", "config", "calculate"],
    "ChassisVelocity": ["__init__", "vx", "vy", "wz", "__repr__", "__str__"],
    "Pose": ["__init__", "position", "heading", "__repr__", "__str__"],
    "Subscription": ["subscription_id"],
}

# Parameter lists of the __init__ overloads, in the order they are tried.
INIT_OVERLOADS = {
    "PidConfig": [PID_CONFIG_FIELDS],
    "PidController": [["config"]],
    "PidGains": [[], ["kp", "ki", "kd"]],
    "Feedforward": [[], ["kS", "kV", "kA"]],
    "MotorCalibration": [
        [],
        ["ticks_to_rad", "vel_lpf_alpha"],
        ["ticks_to_rad", "vel_lpf_alpha", "pid"],
    ],
    "FeedforwardController": [["config"]],
    "ChassisVelocity": [[], ["vx", "vy", "wz"]],
    "Pose": [[]],
}

SIGNATURE = re.compile(r"^(?:\d+\. )?(?P<name>\w+)\((?P<params>.*)\) -> .*$")


def signatures(function):
    """The (parameter names, text) of each overload listed in a pybind11 docstring."""
    result = []
    for line in function.__doc__.splitlines():
        match = SIGNATURE.match(line)
        if match and match["params"] != "*args, **kwargs":
            params = [p.split(":")[0].strip() for p in split_params(match["params"])]
            result.append(([p for p in params if p and p != "self"], match["params"]))
    return result


def split_params(text):
    """Splits a parameter list at top-level commas (defaults and types contain commas)."""
    parts, depth, current = [], 0, ""
    for char in text:
        if char in "([":
            depth += 1
        elif char in ")]":
            depth -= 1
        if char == "," and depth == 0:
            parts.append(current)
            current = ""
        else:
            current += char
    parts.append(current)
    return parts


def own_text(function):
    """A pybind11 docstring without the generated signature lines: the docstring given."""
    lines = [
        line
        for line in function.__doc__.splitlines()
        if not SIGNATURE.match(line)
        and line not in ("Overloaded function.", f"{function.__name__}(*args, **kwargs)")
    ]
    return "\n".join(lines).strip()


def test_surface_is_exactly_the_listed_names_in_registration_order():
    names = [
        name for name in vars(foundation) if not (name.startswith("__") and name.endswith("__"))
    ]
    assert names == SURFACE


@pytest.mark.parametrize("cls", MEMBERS, ids=str)
def test_class_member_order(cls):
    own = [name for name in vars(getattr(foundation, cls)) if name in MEMBERS[cls]]
    assert own == MEMBERS[cls]


@pytest.mark.parametrize("cls", INIT_OVERLOADS, ids=str)
def test_init_overloads_in_order(cls):
    overloads = signatures(getattr(foundation, cls).__init__)
    assert [params for params, _ in overloads] == INIT_OVERLOADS[cls]


@pytest.mark.parametrize(
    "cls, default",
    [
        (
            "PidController",
            "config: foundation.PidConfig = PidConfig(kp=1, ki=0, kd=0, "
            "integral_max=10, integral_deadband=0.01, derivative_lpf_alpha=0.1, "
            "output_min=-10, output_max=10)",
        ),
        ("FeedforwardController", "config: foundation.Feedforward = Feedforward(kS=0, kV=0, kA=0)"),
    ],
    ids=["PidConfig", "Feedforward"],
)
def test_default_config_objects_exist_from_load(cls, default):
    # The signature shows the default object's text, taken when the module was loaded.
    [(_, params)] = signatures(getattr(foundation, cls).__init__)
    assert params.endswith(default)
    assert getattr(foundation, cls)() is not None


@pytest.mark.parametrize(
    "function, default",
    [
        (
            "PidConfig.__init__",
            [
                "kp: 1.0",
                "ki: 0.0",
                "kd: 0.0",
                "integral_max: 10.0",
                "integral_deadband: 0.01",
                "derivative_lpf_alpha: 0.1",
                "output_min: -10.0",
                "output_max: 10.0",
            ],
        ),
        ("FeedforwardController.calculate", ["velocity: required", "acceleration: 0.0"]),
        (
            "MotorCalibration.__init__",
            ["ticks_to_rad: required", "vel_lpf_alpha: required", "pid: None"],
        ),
    ],
    ids=["PidConfig", "calculate", "MotorCalibration-pid"],
)
def test_argument_defaults(function, default):
    cls, name = function.split(".")
    *_, (_, params) = signatures(getattr(getattr(foundation, cls), name))
    found = []
    for param in split_params(params):
        param_name = param.split(":")[0].strip()
        if param_name == "self":
            continue
        value = param.split(" = ")[1] if " = " in param else "required"
        found.append(f"{param_name}: {value}")
    assert found == default


def test_functions_have_docstrings_only_where_given():
    assert own_text(foundation.is_speed_mode_enabled) == (
        "Return True if SpeedMode is currently active (BEMF disabled)."
    )
    assert own_text(foundation.set_speed_mode_enabled) == (
        "Set the process-wide SpeedMode flag. Should only be called by the `SetSpeedMode` step "
        "after the firmware has acknowledged the BEMF-disable command; calling it directly "
        "bypasses the firmware handshake and leaves the library/firmware state inconsistent."
    )
    assert own_text(foundation.get_transport) == ""
    assert own_text(foundation.shutdown_transport) == ""


@pytest.mark.parametrize("cls", MEMBERS, ids=str)
def test_classes_and_members_have_no_docstrings(cls):
    py_class = getattr(foundation, cls)
    assert py_class.__doc__ is None
    for name in MEMBERS[cls]:
        member = vars(py_class)[name]
        if isinstance(member, property):
            assert member.__doc__ in (None, ""), name
        else:
            assert own_text(member) == "", name


def test_position_is_typed_as_a_float32_column():
    assert foundation.Pose.position.fget.__doc__.strip().endswith(
        "-> numpy.ndarray[numpy.float32[3, 1]]"
    )


def test_pid_property_is_typed_optional_gains():
    assert foundation.MotorCalibration.pid.fget.__doc__.strip().endswith(
        "-> foundation.PidGains | None"
    )


def test_get_transport_is_declared_to_return_an_object():
    assert foundation.get_transport.__doc__.splitlines()[0] == "get_transport() -> object"


def test_subscription_has_no_constructor():
    with pytest.raises(TypeError):
        foundation.Subscription()
    prop = foundation.Subscription.subscription_id
    assert isinstance(prop, property) and prop.fset is None


def test_controllers_have_no_text_form_of_their_own():
    for cls in (foundation.PidController, foundation.FeedforwardController):
        assert "__repr__" not in vars(cls) and "__str__" not in vars(cls)
        assert repr(cls()).startswith(f"<foundation.{cls.__name__} object at 0x")


def test_pid_controller_config_is_not_reachable():
    assert not hasattr(foundation.PidController(), "config")


def test_import_leaves_numpy_out_until_position_is_used(run_python):
    run_python("""
        import sys
        import foundation
        assert "numpy" not in sys.modules
        pose = foundation.Pose()
        pose.heading = 1.0
        text = repr(pose)
        foundation.PidController().update(1.0, 0.1)
        assert "numpy" not in sys.modules
        pose.position
        assert "numpy" in sys.modules
    """)


def test_setting_position_imports_numpy(run_python):
    run_python("""
        import sys
        import foundation
        pose = foundation.Pose()
        assert "numpy" not in sys.modules
        pose.position = [1, 2, 3]
        assert "numpy" in sys.modules
        assert repr(pose) == "Pose(position=[1, 2, 3], heading=0)"
    """)


def test_position_fails_with_the_import_error_when_numpy_is_missing(run_python):
    run_python("""
        import sys
        sys.modules["numpy"] = None  # makes every import of numpy raise ImportError
        import foundation
        pose = foundation.Pose()
        for attempt in ("read", "write"):
            try:
                if attempt == "read":
                    pose.position
                else:
                    pose.position = [1.0, 2.0, 3.0]
            except ImportError:
                pass
            else:
                raise AssertionError(attempt + " did not fail")
        assert repr(pose) == "Pose(position=[0, 0, 0], heading=0)"
    """)
