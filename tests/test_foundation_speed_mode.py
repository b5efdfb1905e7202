"""The speed-mode flag and the transport stub."""

import foundation
import pytest

TRANSPORT_MESSAGE = "kestrel transport is not available in this build (mock driver bundle)"


@pytest.fixture
def flag():
    """Restores the process-wide flag after the test."""
    before = foundation.is_speed_mode_enabled()
    yield
    foundation.set_speed_mode_enabled(before)


def test_false_right_after_import(run_python):
    run_python("""
        import foundation
        assert foundation.is_speed_mode_enabled() is False
    """)


def test_set_and_clear(flag):
    assert foundation.set_speed_mode_enabled(True) is None
    assert foundation.is_speed_mode_enabled() is True
    foundation.set_speed_mode_enabled(True)
    assert foundation.is_speed_mode_enabled() is True
    foundation.set_speed_mode_enabled(enabled=False)
    assert foundation.is_speed_mode_enabled() is False


class Truthy:
    """Has a truth value through __bool__, which fills the number protocol's nb_bool."""

    def __bool__(self):
        return True


@pytest.mark.parametrize(
    "value, stored",
    [
        (True, True),
        (False, False),
        (1, True),
        (0, False),
        (None, False),
        (2.5, True),
        (0.0, False),
        (Truthy(), True),
    ],
    ids=["True", "False", "one", "zero", "None", "float", "float-zero", "bool-protocol"],
)
def test_conversions(flag, value, stored):
    foundation.set_speed_mode_enabled(not stored)
    foundation.set_speed_mode_enabled(value)
    assert foundation.is_speed_mode_enabled() is stored


def test_numpy_booleans(flag):
    np = pytest.importorskip("numpy")
    foundation.set_speed_mode_enabled(np.bool_(True))
    assert foundation.is_speed_mode_enabled() is True
    foundation.set_speed_mode_enabled(np.bool_(False))
    assert foundation.is_speed_mode_enabled() is False


@pytest.mark.parametrize(
    "value",
    ["yes", "", [], [1], object()],
    ids=["string", "empty-string", "empty-list", "list", "object"],
)
@pytest.mark.parametrize("before", [True, False])
def test_refused_values_leave_the_flag(flag, value, before):
    foundation.set_speed_mode_enabled(before)
    with pytest.raises(TypeError):
        foundation.set_speed_mode_enabled(value)
    assert foundation.is_speed_mode_enabled() is before


def test_get_transport_always_raises():
    for _ in range(3):
        with pytest.raises(RuntimeError) as raised:
            foundation.get_transport()
        assert str(raised.value) == TRANSPORT_MESSAGE
        assert type(raised.value) is RuntimeError


def test_shutdown_transport_before_and_after_get_transport(run_python):
    run_python(f"""
        import foundation
        assert foundation.shutdown_transport() is None
        try:
            foundation.get_transport()
        except RuntimeError as error:
            assert str(error) == {TRANSPORT_MESSAGE!r}
        assert foundation.shutdown_transport() is None
        assert foundation.shutdown_transport() is None
    """)


def test_subscription_cannot_be_constructed():
    with pytest.raises(TypeError):
        foundation.Subscription()
    with pytest.raises(TypeError):
        foundation.Subscription(subscription_id=1)
