import ast
import contextlib
import operator
import sys

import numpy as np
import pytest

import kelvora.daily_factor_engine.formula_guard as g

UNSAFE = "expression contains unsafe name: "
SYNTAX = "expression contains unsupported syntax: "
DIRECT = "expression only allows direct whitelist function calls"
KEYWORDS = "expression function calls do not allow keyword arguments"


def test_tables_hold_host_objects_in_order():
    assert list(g.BIN_OPS.items()) == [
        (ast.Add, operator.add), (ast.Sub, operator.sub), (ast.Mult, operator.mul),
        (ast.Div, operator.truediv), (ast.Pow, operator.pow), (ast.Mod, operator.mod),
        (ast.BitAnd, operator.and_), (ast.BitOr, operator.or_),
    ]
    assert list(g.UNARY_OPS)[:3] == [ast.UAdd, ast.USub, ast.Invert]
    assert list(g.UNARY_OPS.values())[:3] == [operator.pos, operator.neg, operator.invert]
    assert list(g.UNARY_OPS)[3] is ast.Not
    assert list(g.CMP_OPS.items()) == [
        (ast.Eq, operator.eq), (ast.NotEq, operator.ne), (ast.Lt, operator.lt),
        (ast.LtE, operator.le), (ast.Gt, operator.gt), (ast.GtE, operator.ge),
    ]
    assert list(g.CONSTANTS) == ["nan", "inf", "pi", "e"]
    assert np.isnan(g.CONSTANTS["nan"]) and g.CONSTANTS["inf"] == np.inf
    assert (g.CONSTANTS["pi"], g.CONSTANTS["e"]) == (np.pi, np.e)


def test_whitelist_is_operator_tables_plus_structure():
    nodes = g._ALLOWED_NODES
    assert isinstance(nodes, tuple) and len(nodes) == 29
    assert nodes[0] is ast.Expression and nodes[-1] is ast.GtE
    assert nodes[:9] == (ast.Expression, ast.BinOp, ast.UnaryOp, ast.BoolOp, ast.Compare,
                         ast.Call, ast.Name, ast.Load, ast.Constant)
    operators = [*g.BIN_OPS, *g.UNARY_OPS, ast.And, ast.Or, *g.CMP_OPS]
    assert list(nodes[9:]) == operators
    for refused in (ast.FloorDiv, ast.BitXor, ast.LShift, ast.RShift, ast.MatMult):
        assert refused not in nodes
        assert all(refused not in t for t in (g.BIN_OPS, g.UNARY_OPS, g.CMP_OPS))


def bool_inversion_warning():
    """``~`` on a Python bool gives -2 and, from CPython 3.12 on, the host's DeprecationWarning
    (numpy's bool arrays invert element-wise without one)."""
    if sys.version_info >= (3, 12):
        return pytest.deprecated_call(match=r"Bitwise inversion '~' on bool is deprecated")
    return contextlib.nullcontext()


def test_not_entry_inverts_like_tilde():
    invert = g.UNARY_OPS[ast.Not]
    arr = np.array([True, False, True])
    np.testing.assert_array_equal(invert(arr), ~arr)
    np.testing.assert_array_equal(invert(x=arr), ~arr)
    # The entry is the host's inversion, warning included.
    with bool_inversion_warning():
        assert invert(True) == -2
    with bool_inversion_warning():
        assert g.UNARY_OPS[ast.Invert](True) == -2
    with pytest.raises(TypeError):
        invert(1.5)  # the inversion's own error passes through
    with pytest.raises(TypeError):
        invert(arr, arr)


@pytest.mark.parametrize("name", ["feat_a", "a_b", "", "x1", "a_b_c", "close5"])
def test_validate_name_accepts(name):
    assert g.validate_name(name) is None


@pytest.mark.parametrize("name", ["_a", "__x", "a__b", "x__", "_"])
def test_validate_name_refuses(name):
    with pytest.raises(ValueError) as info:
        g.validate_name(name)
    assert str(info.value) == UNSAFE + name


@pytest.mark.parametrize(
    "expr, message",
    [
        ("a.b", SYNTAX + "Attribute"),
        ("x[0]", SYNTAX + "Subscript"),
        ("a // b", SYNTAX + "FloorDiv"),
        ("a ^ b", SYNTAX + "BitXor"),
        ("a << 1", SYNTAX + "LShift"),
        ("a @ b", SYNTAX + "MatMult"),
        ("a is b", SYNTAX + "Is"),
        ("a in b", SYNTAX + "In"),
        ("f(*args)", SYNTAX + "Starred"),
        ("a if c else b", SYNTAX + "IfExp"),
        ("lambda: 1", SYNTAX + "Lambda"),
        ("[x for x in y]", SYNTAX + "ListComp"),
        ("(y := 2)", SYNTAX + "NamedExpr"),
        ("f'{x}'", SYNTAX + "JoinedStr"),
        ("{1: 2}", SYNTAX + "Dict"),
        ("np.log(x)", DIRECT),
        ("f(x)(y)", DIRECT),
        ("a.b(x=1)", DIRECT),  # both faults: the direct-call test comes first
        ("f(x, y=1)", KEYWORDS),
        ("f(**kw)", KEYWORDS),
        ("__import__('os')", UNSAFE + "__import__"),
        ("().__class__", SYNTAX + "Attribute"),
        ("x + _private", UNSAFE + "_private"),
        # breadth-first: the shallow bad name is met before the deeper attribute
        ("_a + (b + c.d)", UNSAFE + "_a"),
        ("(b + c.d) + _a", UNSAFE + "_a"),
        ("((b + c.d) + e) + _a", UNSAFE + "_a"),
        ("(((b + c.d) + e) + f) + _a", UNSAFE + "_a"),
        ("(((b + c.d) + e) + f) + g", SYNTAX + "Attribute"),
    ],
)
def test_refused_formulas(expr, message):
    with pytest.raises(ValueError) as info:
        g.expression_dependencies(expr)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        g.validate_expression_tree(ast.parse(expr, mode="eval"))
    assert str(info.value) == message


def test_walk_order_decides_between_two_faults():
    # The attribute sits one level above the unsafe name in breadth-first order.
    with pytest.raises(ValueError, match="Attribute"):
        g.expression_dependencies("a.b + (c + (d + _e))")
    with pytest.raises(ValueError, match="unsafe name: _e"):
        g.expression_dependencies("_e + (c + (d + a.b))")



class _NameCall(ast.Name, ast.Call):
    """A hand-built node that is an identifier and a call at once."""


def _name_call(**call_attributes):
    # Built with Name's fields only and given the call's attributes afterwards: CPython 3.13
    # deprecates constructor keywords that are not among a node's fields.
    node = _NameCall(id="f", ctx=ast.Load())
    for name, value in call_attributes.items():
        setattr(node, name, value)
    return node


def _call(**fields):
    return ast.Expression(body=ast.Call(func=ast.Name(id="f", ctx=ast.Load()), args=[], **fields))


@pytest.mark.parametrize(
    "tree, message",
    [
        (_call(keywords=None), None),
        (_call(keywords=()), None),
        (_call(keywords=[ast.keyword(arg="y", value=ast.Constant(1))]), KEYWORDS),
        # its fields are those of Name, so the walk never reaches `func`: only the call test sees it
        (ast.Expression(body=_name_call(keywords=[],
                                        func=ast.Attribute(value=ast.Name(id="a", ctx=ast.Load()),
                                                           attr="b", ctx=ast.Load()))), DIRECT),
    ],
)
def test_hand_built_trees(tree, message):
    if message is None:
        assert g.validate_expression_tree(tree) is None
    else:
        with pytest.raises(ValueError) as info:
            g.validate_expression_tree(tree)
        assert str(info.value) == message


def test_module_ast_looked_up_at_call_time(monkeypatch):
    seen = []

    def walk(node):
        seen.append(node)
        return ast.walk(node)

    stand_in = type("AstStandIn", (), {"parse": staticmethod(ast.parse), "walk": staticmethod(walk),
                                       "Name": ast.Name, "Call": ast.Call})
    monkeypatch.setattr(g, "ast", stand_in)
    assert g.expression_dependencies("f(x) + y") == ["y", "f", "x"]
    assert len(seen) == 2

class ComparisonFails(Exception):
    pass


class ClashingKey:
    """A constant's key that hashes like a function name and cannot be compared with it."""

    def __hash__(self):
        return hash("f")

    def __eq__(self, other):
        raise ComparisonFails("no comparison")


class PythonHashedKey:
    """Runs Python code next, which must not start with an error left pending."""

    def __hash__(self):
        return 12345


def test_failing_key_comparison_raises_its_own_error():
    with pytest.raises(ComparisonFails):
        g.expression_dependencies("f(x) + y", function_names={"f"},
                                  constants={ClashingKey(): 1.0, PythonHashedKey(): 2.0})


def test_label_prefixes_every_message():
    with pytest.raises(ValueError) as info:
        g.expression_dependencies("_x + 1", label="daily_expr")
    assert str(info.value) == "daily_expr contains unsafe name: _x"
    with pytest.raises(ValueError) as info:
        g.validate_name("a__b", label="因子")
    assert str(info.value) == "因子 contains unsafe name: a__b"
    with pytest.raises(ValueError) as info:
        g.validate_expression_tree(ast.parse("f(y=1)", mode="eval"), label="L")
    assert str(info.value) == "L function calls do not allow keyword arguments"


@pytest.mark.parametrize(
    "expr, kwargs, expected",
    [
        ("f(x) + y", {}, ["y", "f", "x"]),
        ("f(x) + y", {"function_names": {"f"}}, ["y", "x"]),
        ("ts_mean(close, 5) / close - 1", {}, ["close", "ts_mean"]),
        ("ts_mean(close, 5) / close - 1", {"function_names": {"ts_mean"}}, ["close"]),
        ("ts_mean(close, 5) / close - 1", {"function_names": iter(["ts_mean"])}, ["close"]),
        ("a + b * a", {}, ["a", "b"]),
        ("-a + b", {}, ["b", "a"]),
        ("e * x + pi", {}, ["x"]),
        ("nan", {}, []),
        ("inf - x", {"constants": None}, ["x"]),
        ("nan + k", {"constants": {"k": 1}}, ["nan"]),
        ("nan + k", {"constants": {}}, ["k"]),
        ("True + None + 'txt' + b'x' + ...", {}, []),
        ("a and not b or c < d <= w", {}, ["a", "c", "d", "w", "b"]),
        ("f(x)", {"function_names": []}, ["f", "x"]),
    ],
)
def test_dependencies(expr, kwargs, expected):
    assert g.expression_dependencies(expr, **kwargs) == expected


def test_dependencies_leave_arguments_untouched():
    names = {"f"}
    constants = {"k": 1}
    g.expression_dependencies("f(k) + z", function_names=names, constants=constants)
    assert names == {"f"} and constants == {"k": 1}


@pytest.mark.parametrize("expr", ["x = 1", "", "a +", "(a", "import os", "1 +* 2"])
def test_parser_errors_pass_through(expr):
    with pytest.raises(SyntaxError):
        g.expression_dependencies(expr)


@pytest.mark.parametrize(
    "expr",
    ["(" * 500 + "a" + ")" * 500, "-" * 200_000 + "a", "+".join(["a"] * 200_000),
     "f(" * 2000 + "a" + ")" * 2000],
)
def test_hostile_sizes_end_in_host_errors_or_results(expr):
    try:
        result = g.expression_dependencies(expr)
    except (SyntaxError, RecursionError, MemoryError):
        return
    assert result in (["a"], ["f", "a"])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: g.validate_name(None), "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (lambda: g.validate_name(b"x"), "Argument 'name' has incorrect type (expected str, got bytes)"),
        (lambda: g.validate_name("x", label=None), "Argument 'label' has incorrect type (expected str, got NoneType)"),
        (lambda: g.validate_expression_tree(None, label=1), "Argument 'label' has incorrect type (expected str, got int)"),
        (lambda: g.expression_dependencies(1), "Argument 'expr' has incorrect type (expected str, got int)"),
        (lambda: g.expression_dependencies("_bad", constants=[]), "Argument 'constants' has incorrect type (expected dict, got list)"),
        (lambda: g.expression_dependencies("x", label=b"l"), "Argument 'label' has incorrect type (expected str, got bytes)"),
        # a hand-built tree: its identifiers go through validate_name, type check included
        (lambda: g.validate_expression_tree(ast.Expression(body=ast.Name(id=None, ctx=ast.Load()))),
         "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (lambda: g.validate_expression_tree(ast.Expression(body=ast.Name(id=5, ctx=ast.Load()))),
         "Argument 'name' has incorrect type (expected str, got int)"),
    ],
)
def test_type_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_subclasses_refused():
    class Text(str):
        pass

    class Mapping(dict):
        pass

    with pytest.raises(TypeError, match=r"expected str, got Text"):
        g.validate_name(Text("a"))
    with pytest.raises(TypeError, match=r"expected dict, got Mapping"):
        g.expression_dependencies("a", constants=Mapping(k=1))


@pytest.mark.parametrize("call", [
    lambda: g.validate_name("a", "label"),
    lambda: g.validate_expression_tree(ast.parse("a", mode="eval"), "label"),
    lambda: g.expression_dependencies("a", None),
])
def test_only_first_parameter_is_positional(call):
    with pytest.raises(TypeError):
        call()


def test_first_parameter_by_keyword():
    assert g.validate_name(name="ok") is None
    assert g.validate_expression_tree(tree=ast.parse("a", mode="eval")) is None
    assert g.expression_dependencies(expr="a + b") == ["a", "b"]
