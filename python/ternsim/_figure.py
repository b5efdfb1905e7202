"""The matplotlib Figure that `ternsim.figure` returns (kept apart from plot.py, which imports
matplotlib only when a picture is drawn)."""

from __future__ import annotations

import io

from matplotlib.figure import Figure


class TernsimFigure(Figure):
    """A Figure that a notebook shows as a PNG even where matplotlib's notebook support is not
    loaded (nothing has imported pyplot, which is what registers it)."""

    def _repr_png_(self) -> bytes:
        buffer = io.BytesIO()
        self.savefig(buffer, format="png")
        return buffer.getvalue()
