"""The .pyi stubs against the compiled modules they describe.

stubtest compares each stub with its module but cannot read the signatures of pybind11's
functions (they live in the first line of the docstring, not in ``__text_signature__``), so
the parameters of every native callable are compared here; mypy --strict checks the stubs
themselves. Everything runs against the installed package.
"""

import ast
import importlib
import importlib.util
import inspect
import itertools
import subprocess
import sys
import types
from pathlib import Path

import pytest

from native_modules import NATIVE_MODULES

MODULES = NATIVE_MODULES

# Checked with the stubs: what callers do with the backtest's result, a dataclass at run time.
USAGE = """
import dataclasses
from typing import Any

from kelvora.backtest._portfolio_engine import _PortfolioEngineResult


def as_record(result: _PortfolioEngineResult) -> dict[str, Any]:
    match result:
        case _PortfolioEngineResult(name, daily_return):
            daily_return.sum()
    return dataclasses.asdict(result)
"""


def tool_commands(root):
    mypy_modules = [arg for name in MODULES for arg in ("-m", name)]
    return {
        # Private classes that exist only in a stub must say so with @type_check_only.
        "stubtest": [sys.executable, "-m", "mypy.stubtest", "--strict-type-check-only", *MODULES],
        "mypy": [
            sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(root / "cache"), *mypy_modules,
            "-m", "stub_usage",
        ],
    }


@pytest.fixture(scope="module")
def tool_runs(tmp_path_factory):
    """Both tools started at once (each takes a while), their output in files."""
    root = tmp_path_factory.mktemp("typecheck")
    (root / "stub_usage.py").write_text(USAGE)
    runs = {}
    for name, command in tool_commands(root).items():
        log = root / f"{name}.log"
        with log.open("w") as out:
            # Run outside the source tree, so that only the installed package is seen.
            runs[name] = (subprocess.Popen(command, cwd=root, stdout=out, stderr=subprocess.STDOUT), log)
    yield runs
    for process, _ in runs.values():
        if process.poll() is None:
            process.kill()
            process.wait()


@pytest.mark.parametrize("tool", ["stubtest", "mypy"])
def test_tool_passes(tool_runs, tool):
    process, log = tool_runs[tool]
    code = process.wait(timeout=600)
    assert code == 0, log.read_text()


# --- the stub's side ----------------------------------------------------------------------


def stub_path(module_name):
    origin = Path(importlib.util.find_spec(module_name).origin)
    return origin.with_name(module_name.rpartition(".")[2] + ".pyi")


def stub_tree(module_name):
    return ast.parse(stub_path(module_name).read_text(encoding="utf-8"))


def top_level(body):
    """The module-level statements, those under an ``if`` included (a stub's branches all count)."""
    for node in body:
        if isinstance(node, ast.If):
            yield from top_level(node.body)
            yield from top_level(node.orelse)
        else:
            yield node


def is_type_check_only(node):
    return any(ast.unparse(d).rpartition(".")[2] == "type_check_only" for d in node.decorator_list)


def stub_exports(tree):
    """Name -> statement for every name the stub lets others import.

    Definitions and assignments, ``import x as x`` and ``from m import x as x`` (a plain
    import is private to a stub), and the names listed in ``__all__``.
    """
    names = {}
    for node in top_level(tree.body):
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                if isinstance(target, ast.Name):
                    names[target.id] = node
                    if target.id == "__all__":
                        names.update((n, node) for n in ast.literal_eval(node.value))
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            for alias in node.names:
                if alias.name == "*" or alias.asname == alias.name:
                    names[alias.name] = node
    return names


def stub_functions(tree):
    """Qualified name -> ``ast.arguments`` of every function and method in the stub."""
    found = {}

    def visit(body, prefix):
        for node in body:
            if isinstance(node, ast.ClassDef) and not prefix:
                visit(node.body, node.name + ".")
            elif isinstance(node, ast.FunctionDef):
                assert prefix + node.name not in found, f"{prefix}{node.name}: overloads are not compared"
                found[prefix + node.name] = node.args
            elif isinstance(node, ast.If):
                visit(node.body, prefix)
                visit(node.orelse, prefix)

    visit(tree.body, "")
    return found


# --- the runtime's side -------------------------------------------------------------------


def is_native(obj):
    """A callable made in C++: pybind11's functions and methods or a C method descriptor."""
    return isinstance(obj, (types.BuiltinFunctionType, types.MethodDescriptorType)) or (
        type(obj).__name__ == "instancemethod"  # pybind11's methods on a Python-made class
    )


def native_callables(module):
    """Qualified name -> callable, for every native function and method the module defines."""
    found = {}
    for name, obj in vars(module).items():
        if isinstance(obj, type) and obj.__module__ == module.__name__:
            found.update((f"{name}.{attr}", m) for attr, m in vars(obj).items() if is_native(m))
        elif is_native(obj) and obj.__module__ == module.__name__:
            found[name] = obj
    return found


def docstring_arguments(qualname, obj):
    """The ``ast.arguments`` of the signature pybind11 writes as the docstring's first line."""
    name = qualname.rpartition(".")[2]
    first = (obj.__doc__ or "").partition("\n")[0]
    if not first.startswith(name + "("):
        return None
    return ast.parse(f"def {first}: ...").body[0].args


# --- one form for both --------------------------------------------------------------------

NO_DEFAULT = "<no default>"


def default_text(node):
    if node is None:
        return NO_DEFAULT
    try:
        return repr(ast.literal_eval(node))  # 1e8 and 100000000.0 alike; 2 and 2.0 not
    except ValueError:
        return ast.unparse(node)


def from_ast(args):
    """(name, kind, default) per parameter, in order."""
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    params = [
        (a.arg, "positional-only" if i < len(args.posonlyargs) else "positional-or-keyword", default_text(d))
        for i, (a, d) in enumerate(zip(positional, defaults))
    ]
    if args.vararg:
        params.append((args.vararg.arg, "var-positional", NO_DEFAULT))
    params += [(a.arg, "keyword-only", default_text(d)) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        params.append((args.kwarg.arg, "var-keyword", NO_DEFAULT))
    return params


def from_signature(signature):
    kinds = {
        inspect.Parameter.POSITIONAL_ONLY: "positional-only",
        inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional-or-keyword",
        inspect.Parameter.VAR_POSITIONAL: "var-positional",
        inspect.Parameter.KEYWORD_ONLY: "keyword-only",
        inspect.Parameter.VAR_KEYWORD: "var-keyword",
    }
    return [
        (p.name, kinds[p.kind], NO_DEFAULT if p.default is p.empty else repr(p.default))
        for p in signature.parameters.values()
    ]


def runtime_parameters(qualname, obj):
    """The callable's parameters from its text signature, else from pybind11's docstring."""
    try:
        return from_signature(inspect.signature(obj))
    except ValueError:
        args = docstring_arguments(qualname, obj)
        return None if args is None else from_ast(args)


def without_self(params):
    """A method's parameters after ``self``, whose kind the two sides write differently."""
    if not params or params[0][0] != "self":
        return None
    return params[1:]


def signature_mismatches(module_name):
    module = importlib.import_module(module_name)
    stubbed = stub_functions(stub_tree(module_name))
    problems = []
    for qualname, obj in native_callables(module).items():
        runtime = runtime_parameters(qualname, obj)
        if runtime is None:
            problems.append(f"{qualname}: no signature at run time (docstring {obj.__doc__!r})")
            continue
        if qualname not in stubbed:
            problems.append(f"{qualname}: not in the stub")
            continue
        stub = from_ast(stubbed[qualname])
        if "." in qualname:
            runtime, stub = without_self(runtime), without_self(stub)
            if runtime is None or stub is None:
                problems.append(f"{qualname}: a method's first parameter must be self on both sides")
                continue
        if runtime != stub:
            pairs = itertools.zip_longest(runtime, stub, fillvalue="(none)")
            problems.append(f"{qualname}: " + "; ".join(f"runtime {r} but stub {s}" for r, s in pairs if r != s))
    return problems


@pytest.mark.parametrize("module_name", MODULES)
def test_native_signatures_match_the_stub(module_name):
    problems = signature_mismatches(module_name)
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_exports_exist_at_run_time(module_name):
    # stubtest does not flag a name the stub re-exports from another checked module, so an
    # import that type-checks could still fail when run.
    module = importlib.import_module(module_name)
    missing = [
        name
        for name, node in stub_exports(stub_tree(module_name)).items()
        if not hasattr(module, name) and not (isinstance(node, ast.ClassDef) and is_type_check_only(node))
    ]
    assert missing == []


# --- the comparison itself ----------------------------------------------------------------


@pytest.mark.parametrize(
    ("runtime", "stub", "same"),
    [
        ("f(a: object, b: object = None, *, c: object = 'x') -> dict", "def f(a: int, b: int | None = None, *, c: str = 'x') -> dict[str, int]: ...", True),
        ("f(total_money: object = 100000000.0) -> object", "def f(total_money: float = 1e8) -> float: ...", True),
        ("f(n: object = -1) -> bytes", "def f(n: int = -1) -> bytes: ...", True),
        ("f(a: object, b: object) -> None", "def f(b: int, a: int) -> None: ...", False),
        ("f(a: object, label: object = 'x') -> None", "def f(a: int, *, label: str = 'x') -> None: ...", False),
        ("f(digits: object = 2) -> str", "def f(digits: float = 2.0) -> str: ...", False),
        ("f(a: object, b: object = None) -> None", "def f(a: int, b: int | None) -> None: ...", False),
        ("f(a: object = 'large') -> None", "def f(a: str = ...) -> None: ...", False),
        ("f(a: object) -> None", "def f(a: int, /) -> None: ...", False),
    ],
    ids=["kinds-and-defaults", "float-spelling", "negative", "order", "kind", "int-vs-float", "missing-default",
         "unwritten-default", "positional-only"],
)
def test_comparison(runtime, stub, same):
    class Native:
        __doc__ = runtime + "\n\nWhat it does."

    runtime_params = from_ast(docstring_arguments("f", Native))
    stub_params = from_ast(ast.parse(stub).body[0].args)
    assert (runtime_params == stub_params) is same


def test_exports_follow_the_stub_rules():
    tree = ast.parse(
        "import os\nimport io as io\nfrom typing import Any, TYPE_CHECKING as TYPE_CHECKING\n"
        "from m import A as B\nif TYPE_CHECKING:\n    from m import C as C\n"
        "X: int\nY = 1\n__all__ = ['Z']\n@type_check_only\nclass _P: ...\ndef f() -> None: ...\n"
    )
    exports = stub_exports(tree)
    assert sorted(exports) == ["C", "TYPE_CHECKING", "X", "Y", "Z", "_P", "__all__", "f", "io"]
    assert is_type_check_only(exports["_P"])
