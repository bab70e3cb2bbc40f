"""Initialisation rules shared by every extension module of the package."""

import ctypes
import importlib
import importlib.machinery
import importlib.util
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


@pytest.mark.parametrize("name", MODULES)
def test_second_interpreter_refused(name):
    importlib.import_module(name)
    si = pytest.importorskip("_xxsubinterpreters")
    interp = si.create()
    try:
        with pytest.raises(si.RunFailedError, match="ImportError"):
            si.run_string(interp, f"import {name}")
    finally:
        si.destroy(interp)
