// Placeholder so the library has a translation unit until the control primitives land.
