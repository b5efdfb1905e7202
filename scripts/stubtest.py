"""Checks the stubs in stubs/ against the built extension modules; exits non-zero on a mismatch.

Three checks:

1. mypy's stubtest: every public name of the modules is in the stubs and every name of the
   stubs exists at run time, with the same kind (class, method, static method, property).
2. Signatures that stubtest cannot see. The binding layer puts a function's signature only into
   the first line of its docstring (``update(self: ..., error: ..., dt: ...) -> float``, one
   numbered line per overload), so stubtest cannot compare parameters. This script reads those
   lines and compares each overload's parameter names, their order, which have defaults and
   the literal default values with the stubs' definitions.
3. Every class, function and attribute in the stubs has a docstring.

    PYTHONPATH=build/python .venv/bin/python scripts/stubtest.py
"""

from __future__ import annotations

import ast
import importlib
import os
import pathlib
import re
import sys
import types

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUBS = ROOT / "stubs"
MODULES = {
    "foundation": "foundation/__init__.pyi",
    "opticline": "opticline/__init__.pyi",
    "opticline._sim": "opticline/_sim.pyi",
}

# One parameter as the stubs and the docstrings both give it: name, and the default's text (None
# when it has none).
Param = tuple[str, str | None]


def split_top(text: str, sep: str = ",") -> list[str]:
    """Splits at `sep` outside brackets and quotes."""
    parts, depth, quote, start = [], 0, "", 0
    for i, ch in enumerate(text):
        if quote:
            if ch == quote and text[i - 1] != "\\":
                quote = ""
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == sep and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


def parse_doc_signature(line: str, name: str) -> list[Param] | None:
    """Parameters of one docstring signature line `name(a: T, b: T = d) -> R`."""
    match = re.match(rf"^(?:\d+\. )?{re.escape(name)}\((.*)\) -> .*$", line.strip())
    if not match:
        return None
    params: list[Param] = []
    for part in split_top(match.group(1)):
        if part in ("/", "*"):
            continue
        head, _, default = part.partition("=")
        pname = split_top(head, ":")[0].strip() if ":" in head else head.strip()
        params.append((pname, default.strip() or None))
    return params


def runtime_signatures(obj: object, name: str) -> list[list[Param]] | None:
    """The overloads of a binding function, or None when it is not one (stubtest covers
    functions with a real text signature)."""
    if getattr(obj, "__text_signature__", None):
        return None
    doc = getattr(obj, "__doc__", None) or ""
    lines = doc.splitlines()
    if not lines:
        return None
    if lines[0].startswith(f"{name}(*args, **kwargs)"):
        found = [parse_doc_signature(line, name) for line in lines if re.match(r"^\d+\. ", line)]
    else:
        found = [parse_doc_signature(lines[0], name)]
    sigs = [s for s in found if s is not None]
    return sigs or None


def stub_params(node: ast.FunctionDef) -> list[Param]:
    args = node.args
    positional = args.posonlyargs + args.args
    defaults: list[ast.expr | None] = [None] * (len(positional) - len(args.defaults))
    defaults += list(args.defaults)
    params = [
        (a.arg, None if d is None else ast.unparse(d))
        for a, d in zip(positional, defaults, strict=True)
    ]
    params += [
        (a.arg, None if d is None else ast.unparse(d))
        for a, d in zip(args.kwonlyargs, args.kw_defaults, strict=True)
    ]
    return params


def stub_functions(path: pathlib.Path) -> dict[str, list[list[Param]]]:
    """Qualified name -> parameter lists of every function in a stub (several for overloads)."""
    tree = ast.parse(path.read_text(), str(path))
    found: dict[str, list[list[Param]]] = {}

    def visit(body: list[ast.stmt], prefix: str) -> None:
        for node in body:
            if isinstance(node, ast.ClassDef):
                visit(node.body, f"{prefix}{node.name}.")
            elif isinstance(node, ast.FunctionDef):
                decorators = {ast.unparse(d) for d in node.decorator_list}
                if decorators & {"property"} or any(d.endswith(".setter") for d in decorators):
                    continue
                found.setdefault(prefix + node.name, []).append(stub_params(node))

    visit(tree.body, "")
    return found


def same_default(stub: str | None, runtime: str | None) -> bool:
    if (stub is None) != (runtime is None):
        return False
    if stub is None or stub == "...":
        return True
    try:
        return ast.literal_eval(stub) == ast.literal_eval(runtime or "")
    except (ValueError, SyntaxError):
        return stub == runtime


def same_signature(stub: list[Param], runtime: list[Param]) -> bool:
    return [n for n, _ in stub] == [n for n, _ in runtime] and all(
        same_default(s, r) for (_, s), (_, r) in zip(stub, runtime, strict=True)
    )


def accepts(stub: list[Param], runtime: list[Param]) -> bool:
    return same_signature(stub[: len(runtime)], runtime) and all(
        d is not None for _, d in stub[len(runtime) :]
    )


def check_signatures() -> list[str]:
    errors = []
    for module_name, stub_file in MODULES.items():
        module = (
            importlib.import_module(module_name)
            if "." not in module_name
            else getattr(
                importlib.import_module(module_name.split(".")[0]), module_name.split(".")[1]
            )
        )
        for qualname, stub_sigs in stub_functions(STUBS / stub_file).items():
            obj: object = module
            for part in qualname.split("."):
                obj = getattr(obj, part, None)
            if obj is None or isinstance(obj, types.ModuleType):
                continue  # stubtest reports names missing at run time
            runtime_sigs = runtime_signatures(obj, qualname.rsplit(".", 1)[-1])
            if runtime_sigs is None:
                continue
            # Every stub overload is one of the runtime's, and every runtime overload is
            # accepted by a stub overload (which may add parameters with defaults).
            stub_known = all(any(same_signature(s, r) for r in runtime_sigs) for s in stub_sigs)
            runtime_covered = all(any(accepts(s, r) for s in stub_sigs) for r in runtime_sigs)
            if not (stub_known and runtime_covered):
                errors.append(
                    f"{module_name}.{qualname}: stub {stub_sigs} != runtime {runtime_sigs}"
                )
    return errors


def check_docstrings() -> list[str]:
    """Every class, function and attribute of the stubs carries a docstring (a property's setter
    shares its getter's)."""
    missing: list[str] = []

    def visit(body: list[ast.stmt], prefix: str) -> None:
        for i, node in enumerate(body):
            if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
                setter = any(ast.unparse(d).endswith(".setter") for d in node.decorator_list)
                if not setter and not ast.get_docstring(node):
                    missing.append(f"{prefix}{node.name}")
                if isinstance(node, ast.ClassDef):
                    visit(node.body, f"{prefix}{node.name}.")
            elif isinstance(node, ast.AnnAssign):
                after = body[i + 1] if i + 1 < len(body) else None
                if not (
                    isinstance(after, ast.Expr)
                    and isinstance(after.value, ast.Constant)
                    and isinstance(after.value.value, str)
                ):
                    missing.append(f"{prefix}{ast.unparse(node.target)}")

    for path in sorted(STUBS.rglob("*.pyi")):
        visit(ast.parse(path.read_text(), str(path)).body, f"{path.relative_to(STUBS)}: ")
    return missing


def main() -> int:
    import opticline
    from mypy import stubtest

    # `opticline._sim` is a submodule object made inside the extension, not an importable file:
    # enter it in sys.modules so that stubtest can compare it with its stub.
    sys.modules["opticline._sim"] = opticline._sim
    os.environ["MYPYPATH"] = str(STUBS) + os.pathsep + os.environ.get("MYPYPATH", "")
    status = stubtest.test_stubs(stubtest.parse_options(["foundation", "opticline", *sys.argv[1:]]))
    errors = check_signatures()
    for error in errors:
        print(f"error: signature differs: {error}")
    if not errors:
        print("Signatures from the binding's docstrings match the stubs")
    undocumented = check_docstrings()
    for name in undocumented:
        print(f"error: no docstring: {name}")
    return 1 if errors or undocumented else status


if __name__ == "__main__":
    sys.exit(main())
