"""Robot programs without a robot: build a simulated world and robot for the mock platform."""
