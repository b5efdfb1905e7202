// Placeholder until the calibration store lands.
