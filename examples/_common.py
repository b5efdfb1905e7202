"""Command-line options and set-up shared by the examples that run the simulated robot in a
world."""

from __future__ import annotations

import argparse
import math
import os
import pathlib
from typing import Any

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


def characterizing_parser(
    doc: str,
    world: str,
    option: str,
    *,
    world_help: str = "world file",
    quick_help: str = "a shorter characterization run (a rougher fit)",
    **option_settings: Any,
) -> argparse.ArgumentParser:
    """A parser for a program that characterizes its robot first: --out, --world (default
    examples/worlds/`world`, described as `world_help`), the program's own `option` (added with
    `option_settings`) and --quick; `doc`'s first line describes the program."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--out", type=pathlib.Path, default=HERE / "out", help="output directory")
    parser.add_argument(
        "--world",
        type=pathlib.Path,
        default=HERE / "worlds" / world,
        help=f"{world_help} (default: examples/worlds/{world})",
    )
    parser.add_argument(option, **option_settings)
    parser.add_argument("--quick", action="store_true", help=quick_help)
    return parser


def enter_output_directory(out: pathlib.Path) -> pathlib.Path:
    """`out` made absolute, created and made the working directory (where the calibration file
    and the log go)."""
    out = out.resolve()
    out.mkdir(parents=True, exist_ok=True)
    os.chdir(out)
    return out
