"""Arguments that do not bind: every native callable reports them as the host does for a
Python function with the same signature (missing, unexpected, repeated, too many positional,
and in the host's order of checks), never with pybind11's list of the values passed.

The signatures are the ones test_stubs.py compares with the stubs: each callable's docstring
(or text) signature. Every case is first made sure to fail on the plain Python function, so
that no native function is ever called with the placeholder values.
"""

import importlib
import sys
import types

import numpy as np
import pandas as pd
import pytest

from native_modules import NATIVE_MODULES
from test_stubs import NO_DEFAULT, native_callables, runtime_parameters

# From 3.13 on the host suggests the parameter a misspelt keyword most likely meant.
MEANT_SELL_PRICE = ". Did you mean 'sell_price'?" if sys.version_info >= (3, 13) else ""

POSITIONAL = ("positional-only", "positional-or-keyword")


def all_callables():
    found = []
    for module_name in NATIVE_MODULES:
        module = importlib.import_module(module_name)
        found += [(module, qualname, obj) for qualname, obj in native_callables(module).items()]
    return found


CALLABLES = all_callables()


def python_twin(qualname, params):
    """A plain Python function with the same parameters and qualified name."""
    parts, star = [], False
    for i, (name, kind, default) in enumerate(params):
        if kind == "keyword-only" and not star:
            parts.append("*")
            star = True
        prefix = {"var-positional": "*", "var-keyword": "**"}.get(kind, "")
        star = star or kind == "var-positional"
        parts.append(prefix + name + ("" if default == NO_DEFAULT or prefix else "=None"))
        if kind == "positional-only" and (i + 1 == len(params) or params[i + 1][1] != kind):
            parts.append("/")
    namespace = {}
    exec(f"def twin({', '.join(parts)}): pass", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = qualname
    return twin


class Placeholder:
    def __repr__(self):
        return "<placeholder>"


def bad_calls(params, self_bound):
    """(positional names, keyword names, extra positional count, extra keywords) per case.

    ``self_bound``: the first parameter is the instance a method descriptor insists on, so it
    is always passed and never left out.
    """
    positional = [p[0] for p in params if p[1] in POSITIONAL]
    by_keyword = {p[0] for p in params if p[1] in ("positional-or-keyword", "keyword-only")}
    required = [p[0] for p in params if p[2] == NO_DEFAULT and p[1] in POSITIONAL + ("keyword-only",)]
    required_pos = [n for n in required if n in positional]
    required_kw = [n for n in required if n not in positional]
    calls = []

    # One required argument left out: those before it by position, those after by keyword.
    for name in required:
        if self_bound and name == positional[0]:
            continue
        before = required_pos[: required_pos.index(name)] if name in required_pos else required_pos
        after = [n for n in required if n not in before and n != name]
        if all(n in by_keyword for n in after):
            calls.append((before, after, 0, {}))
    # All of them left out: the plural forms.
    calls.append((positional[:1] if self_bound else [], [], 0, {}))
    # A misspelt keyword, one that only starts with a parameter's name (up to an embedded
    # NUL), and an unknown one.
    for wrong in ([params[-1][0] + "s", params[-1][0] + "\0"] if params else []) + ["no_such_argument"]:
        calls.append((required_pos, required_kw, 0, {wrong: 1}))
    # Each positional argument given twice: by position and by keyword.
    for i, name in enumerate(positional):
        if name in by_keyword:
            calls.append((positional[: i + 1], [n for n in required_kw] + [name], 0, {}))
    # One positional argument too many, with and without the keyword-only ones.
    keyword_only = [p[0] for p in params if p[1] == "keyword-only"]
    calls.append((positional, required_kw, 1, {}))
    calls.append((positional, keyword_only, 1, {}))
    calls.append((positional, keyword_only, 2, {}))
    # The order of the checks: keywords as met, then too many positional, then missing.
    calls.append((positional, [], 1, {"no_such_argument": 1}))
    if positional and positional[-1] in by_keyword:
        calls.append((positional, [], 0, {"no_such_argument": 1, positional[-1]: 1}))
        calls.append((positional, [], 0, {positional[-1]: 1, "no_such_argument": 1}))
    given = positional[:1] if self_bound else []
    if positional and positional[-1] in by_keyword and any(n not in given and n != positional[-1] for n in required_pos):
        calls.append((given, [positional[-1]], 0, {}))
    return calls


def outcome(function, args, kwargs):
    try:
        function(*args, **kwargs)
    except TypeError as e:
        return str(e)
    return None


def call_mismatches(module, qualname, obj):
    params = runtime_parameters(qualname, obj)
    assert params is not None, f"{qualname}: no signature"
    cls_name, _, attr = qualname.rpartition(".")
    if cls_name:
        cls = getattr(module, cls_name)
        function, instance = getattr(cls, attr), cls.__new__(cls)
    else:
        function, instance = obj, None
    twin = python_twin(qualname, params)
    self_bound = isinstance(obj, types.MethodDescriptorType)
    placeholder = Placeholder()

    def value(name):
        return instance if instance is not None and name == params[0][0] else placeholder

    problems = []
    for positional, keywords, extra, extra_keywords in bad_calls(params, self_bound):
        args = [value(n) for n in positional] + [placeholder] * extra
        kwargs = {n: value(n) for n in keywords} | extra_keywords
        call = f"{qualname}(*{positional} + {extra} more, **{sorted(kwargs)})"
        expected = outcome(twin, args, kwargs)
        if expected is None:
            problems.append(f"{call}: binds, not a case")
            continue
        got = outcome(function, args, kwargs)
        if got != expected:
            problems.append(f"{call}:\n  expected {expected!r}\n  got      {got!r}")
    return problems


@pytest.mark.parametrize(("module", "qualname", "obj"), CALLABLES,
                         ids=[f"{m.__name__}.{q}" for m, q, _ in CALLABLES])
def test_arguments_that_do_not_bind_read_as_the_hosts(module, qualname, obj):
    problems = call_mismatches(module, qualname, obj)
    assert not problems, "\n".join(problems)


def test_every_module_has_callables_to_check():
    assert {m.__name__ for m, _, _ in CALLABLES} == set(NATIVE_MODULES)


def test_keyword_with_embedded_nul_names_no_parameter():
    # Keywords are compared whole: "digits\0" is not "digits", and the host names the key as
    # it is, NUL included, without pybind11's list of the values passed.
    from kelvora.backtest._portfolio_engine import _format_pct

    with pytest.raises(TypeError) as info:
        _format_pct(0.1, **{"digits\0": 1})
    assert str(info.value) == "_format_pct() got an unexpected keyword argument 'digits\x00'" + (
        ". Did you mean 'digits'?" if sys.version_info >= (3, 13) else "")


METHODS = [(module, qualname, obj) for module, qualname, obj in CALLABLES
           if "." in qualname and not isinstance(obj, types.MethodDescriptorType)]


@pytest.mark.parametrize(("module", "qualname", "obj"), METHODS, ids=[f"{m.__name__}.{q}" for m, q, _ in METHODS])
def test_self_by_keyword_binds_as_self_by_position(module, qualname, obj):
    # A method of a Python class takes its instance by keyword too, as these stubs declare it.
    # The instance is bare (no __init__ ran), so a method that reads its state fails alike
    # both ways, before any request.
    cls_name, _, attr = qualname.rpartition(".")
    cls = getattr(module, cls_name)
    function, instance = getattr(cls, attr), cls.__new__(cls)
    params = runtime_parameters(qualname, obj)
    assert params[0][0] == "self"
    others = {name: Placeholder() for name, kind, default in params[1:] if default == NO_DEFAULT}

    def result(*args, **kwargs):
        try:
            return "returned", function(*args, **kwargs)
        except Exception as e:  # the outcome itself is compared
            return type(e), str(e)

    assert result(self=instance, **others) == result(instance, **others)


# --- the backtest's own call, with real frames ----------------------------------------------

MATRICES = ["strategy_matrix", "can_buy_stock", "cant_sell_stock", "split_factor", "dividend_factor",
            "close_price", "prev_close", "buy_price", "sell_price"]


@pytest.fixture
def market():
    dates = pd.date_range("2024-01-02", periods=60, freq="B")
    columns = [f"{i:06d}.SZ" for i in range(40)]
    rng = np.random.default_rng(7)
    frames = {name: pd.DataFrame(rng.random((len(dates), len(columns))), index=dates, columns=columns)
              for name in MATRICES}
    for name in ("can_buy_stock", "cant_sell_stock"):
        frames[name] = frames[name] > 0.5
    return frames


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (lambda a, k: (a[:8], k), "missing 1 required positional argument: 'sell_price'"),
        (lambda a, k: (a[:7], k), "missing 2 required positional arguments: 'buy_price' and 'sell_price'"),
        (lambda a, k: (a[:6], k), "missing 3 required positional arguments: 'prev_close', 'buy_price', and 'sell_price'"),
        (lambda a, k: (a[:8], k | {"sell_prices": a[8]}),
         "got an unexpected keyword argument 'sell_prices'" + MEANT_SELL_PRICE),
        (lambda a, k: (a + [None, "000852", 0, 1e8, 0.001], k | {"fee": 0.002}), "got multiple values for argument 'fee'"),
        (lambda a, k: (a[:1], k | {"strategy_matrix": a[0]}), "got multiple values for argument 'strategy_matrix'"),
    ],
    ids=["sell_price-missing", "two-missing", "three-missing", "misspelt", "fee-twice", "weights-twice"],
)
def test_backtest_names_the_argument_without_the_frames(market, change, message):
    from kelvora.backtest._portfolio_engine import run_strategy_backtest_core

    args, kwargs = change([market[name] for name in MATRICES], {})
    with pytest.raises(TypeError) as info:
        run_strategy_backtest_core(*args, **kwargs)
    assert str(info.value) == "run_strategy_backtest_core() " + message


# --- calls that bind still reach the function, keywords included ---------------------------


def stream_reader_read(**kwargs):
    from kelvora._download import _StreamReader

    return _StreamReader(**kwargs).read(n=1)


def service_http(**kwargs):
    from kelvora._factor import FactorService

    return FactorService(**kwargs)._http


class CannedClient:
    """Answers every GET with one value: enough to see a service method run."""

    def __init__(self, answer):
        self.answer = answer

    def get(self, path, params=None):
        return self.answer


def service_method(qualname, answer):
    """``Cls.method(self=instance)``: the instance passed by keyword, as a Python method takes it."""

    def call():
        module_name, _, rest = qualname.rpartition(".")
        module_name, _, cls_name = module_name.rpartition(".")
        cls = getattr(importlib.import_module(module_name), cls_name)
        result = getattr(cls, rest)(self=cls(CannedClient(answer)))
        return result.to_dict("list") if isinstance(result, pd.DataFrame) else result

    return call


def stream_reader_method(name, chunks=(b"ab", b"", b"c")):
    """``_StreamReader.name(self=reader)`` on a reader over ``chunks``."""

    def call():
        from kelvora._download import _StreamReader

        return getattr(_StreamReader, name)(self=_StreamReader(iter(chunks)))

    return call


@pytest.mark.parametrize(
    ("call", "kwargs", "expected"),
    [
        ("kelvora.backtest._portfolio_engine._format_pct", {"value": 0.1234, "digits": 1}, "12.3%"),
        ("kelvora._factor._to_str_list", {"value": "a"}, ["a"]),
        ("kelvora.daily_factor_engine.formula_guard.validate_name", {"name": "close", "label": "x"}, None),
        (stream_reader_read, {"chunks": iter([b"ab"])}, b"a"),  # a C-API method descriptor
        (service_http, {"http": "client"}, "client"),  # a C-API function as a method
        # Methods whose only parameter is self, the instance given by keyword.
        (service_method("kelvora._quota.QuotaService.get_quota", {"available_bytes": "7"}), {},
         {"available_bytes": 7}),
        (service_method("kelvora._factor.FactorService.list_factors", [{"factorname": "pe", "x": 1}]), {},
         [{"factorname": "pe"}]),
        (service_method("kelvora._stock.StockService.list_stocks", [{"ukey": "000001.SZ", "symbol": "PAB",
                                                                      "industry_name": "bank"}]), {},
         {"ukey": ["000001.SZ"], "industry_name": ["bank"], "symbol": ["PAB"]}),
        (stream_reader_method("_pull_one"), {}, True),
        (stream_reader_method("readall"), {}, b"abc"),
        (stream_reader_method("readable"), {}, True),
        (stream_reader_method("writable"), {}, False),
        (stream_reader_method("seekable"), {}, False),
    ],
    ids=["function", "one-keyword", "keyword-only", "descriptor-init", "service-init", "get_quota-self",
         "list_factors-self", "list_stocks-self", "_pull_one-self", "readall-self", "readable-self",
         "writable-self", "seekable-self"],
)
def test_calls_that_bind_reach_the_function(call, kwargs, expected):
    if isinstance(call, str):
        module_name, _, name = call.rpartition(".")
        call = getattr(importlib.import_module(module_name), name)
    assert call(**kwargs) == expected
