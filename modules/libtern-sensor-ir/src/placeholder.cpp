// Placeholder until the IR sensor lands.
