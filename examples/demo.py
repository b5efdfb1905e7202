"""Placeholder demo until the first robot program lands."""
import foundation
print(foundation.__doc__)
