"""Initialisation rules shared by every extension module of the package."""

import ctypes
import importlib
import importlib.machinery
import importlib.util
import re
import sys
import types

import pytest

from native_modules import NATIVE_MODULES

MODULES = NATIVE_MODULES

_api = ctypes.pythonapi
_api.PyModule_GetDef.restype = ctypes.c_void_p
_api.PyModule_GetDef.argtypes = [ctypes.py_object]
_api.PyModule_ExecDef.restype = ctypes.c_int
_api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]


@pytest.mark.parametrize("name", MODULES)
def test_is_compiled_extension(name):
    mod = importlib.import_module(name)
    assert isinstance(mod.__spec__.loader, importlib.machinery.ExtensionFileLoader)
    assert mod.__file__.endswith(".so")


@pytest.mark.parametrize("name", MODULES)
def test_reimport_returns_first_module_without_rerunning_body(name):
    first = importlib.import_module(name)
    first.__dict__["_marker_from_test"] = object()
    marker = first._marker_from_test
    saved = sys.modules.pop(name)
    try:
        again = importlib.import_module(name)
        assert again is first
        # A body that ran again would have rebuilt the namespace; the marker survives.
        assert again._marker_from_test is marker
        spec = importlib.util.find_spec(name)
        assert importlib.util.module_from_spec(spec) is first
    finally:
        sys.modules[name] = saved
        del first.__dict__["_marker_from_test"]


@pytest.mark.parametrize("name", MODULES)
def test_foreign_module_object_refused(name):
    mod = importlib.import_module(name)
    fresh = types.ModuleType(name)
    with pytest.raises(RuntimeError):
        _api.PyModule_ExecDef(fresh, _api.PyModule_GetDef(mod))
    # Nothing of the body reached the refused object.
    assert set(fresh.__dict__) <= {"__name__", "__doc__", "__package__", "__loader__", "__spec__"}


def import_in_new_interpreter(name, *, own_gil):
    """Imports `name` in a fresh subinterpreter; returns the error it raised as "Type: message",
    or None. CPython 3.13 renamed the private module _xxsubinterpreters to _interpreters and
    returns the error instead of raising RunFailedError. Before 3.12 there is no own GIL: every
    subinterpreter shares the main one."""
    if sys.version_info >= (3, 13):
        import _interpreters

        interp = _interpreters.create("isolated" if own_gil else "legacy")
        try:
            error = _interpreters.run_string(interp, f"import {name}")
        finally:
            _interpreters.destroy(interp)
        return None if error is None else f"{error.type.__name__}: {error.msg}"
    import _xxsubinterpreters

    interp = _xxsubinterpreters.create(isolated=own_gil)
    try:
        _xxsubinterpreters.run_string(interp, f"import {name}")
    except _xxsubinterpreters.RunFailedError as error:
        # Its text is "<class 'ImportError'>: message".
        return re.sub(r"^<class '(?:builtins\.)?([\w.]+)'>", r"\1", str(error))
    finally:
        _xxsubinterpreters.destroy(interp)
    return None


@pytest.mark.parametrize("name", MODULES)
def test_second_interpreter_refused(name):
    importlib.import_module(name)
    # A subinterpreter sharing the main GIL reaches the module's own check, which refuses
    # before the body imports anything.
    assert import_in_new_interpreter(name, own_gil=False) == (
        f"ImportError: module '{name}' can be imported into one interpreter per process only; "
        "it was first imported into another interpreter")
    if sys.version_info >= (3, 12):
        # The default subinterpreter has its own GIL, which the module does not declare it
        # supports: the host refuses it before the module's code runs.
        assert import_in_new_interpreter(name, own_gil=True) == (
            f"ImportError: module {name} does not support loading in subinterpreters")
