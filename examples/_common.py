"""Command-line options shared by the examples that run the simulated robot in a world."""

from __future__ import annotations

import argparse
import math
import pathlib

HERE = pathlib.Path(__file__).resolve().parent


def run_parser(
    doc: str, world: str, seconds: float, task: str, out_help: str = "output directory"
) -> argparse.ArgumentParser:
    """A parser with --out, --world (default examples/worlds/`world`), --seconds (default
    `seconds`, how long to `task`) and --real-time; `doc`'s first line describes the program."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument(
        "--out", type=pathlib.Path, default=HERE / "out", help=f"{out_help} (default: examples/out)"
    )
    parser.add_argument(
        "--world",
        type=pathlib.Path,
        default=HERE / "worlds" / world,
        help=f"world file (default: examples/worlds/{world})",
    )
    parser.add_argument(
        "--seconds",
        type=float,
        default=seconds,
        help=f"how long to {task}, simulated seconds (default: {seconds:g})",
    )
    parser.add_argument("--real-time", action="store_true", help="run on the real clock")
    return parser


def parse_run_args(parser: argparse.ArgumentParser, argv: list[str] | None) -> argparse.Namespace:
    """Parses `argv`; exits with a usage error unless --seconds is a positive number."""
    args = parser.parse_args(argv)
    if not args.seconds > 0 or not math.isfinite(args.seconds):
        parser.error("--seconds must be a positive number")
    return args
