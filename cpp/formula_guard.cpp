// Sandbox for daily panel formulas: the vocabulary of the formula language and the checks
// that keep a formula to plain arithmetic, comparisons and direct calls of named functions.
// Formulas are parsed and walked by the host's own `ast` module so that what is accepted
// here is exactly what the evaluator will see.
#include "args.hpp"
#include "glue.hpp"
#include "module_init.hpp"

namespace py = pybind11;
using namespace py::literals;
namespace args = kelvora::args;
namespace glue = kelvora::glue;

namespace {

// Messages are built from the host's text objects, so any label or identifier (whatever
// its characters) appears exactly as given.
[[noreturn]] void raise_value(py::handle label, const char *fixed, py::handle tail = py::handle()) {
    py::object msg = glue::steal(tail ? PyUnicode_FromFormat("%U%s%U", label.ptr(), fixed, tail.ptr())
                                      : PyUnicode_FromFormat("%U%s", label.ptr(), fixed));
    PyErr_SetObject(PyExc_ValueError, msg.ptr());
    throw py::error_already_set();
}

void check_name(py::handle name, py::handle label) {
    Py_ssize_t starts = PyUnicode_Tailmatch(name.ptr(), py::str("_").ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (starts < 0) throw py::error_already_set();
    if (starts || glue::contains(name, py::str("__"))) raise_value(label, " contains unsafe name: ", name);
}

// What validate_name does to an identifier: a hand-built tree can carry anything in `id`,
// and that is refused like any other non-text name, not converted to text.
void check_identifier(py::handle id, py::handle label) {
    args::require_str(id, "name");
    check_name(id, label);
}

void check_tree(py::handle tree, py::handle label) {
    // Any object standing in the module's `ast` will do, as it would for the host's own code.
    py::object ast = glue::global("ast");
    py::object allowed = glue::global("_ALLOWED_NODES");
    py::object name_cls = ast.attr("Name");
    py::object call_cls = ast.attr("Call");
    for (py::handle node : ast.attr("walk")(tree)) {
        if (!py::isinstance(node, allowed)) {
            raise_value(label, " contains unsupported syntax: ", py::type::of(node).attr("__name__"));
        }
        if (py::isinstance(node, name_cls)) {
            check_identifier(node.attr("id"), label);
        }
        // Not `else`: a hand-built node class may derive from both, and then both tests apply.
        if (py::isinstance(node, call_cls)) {
            if (!py::isinstance(node.attr("func"), name_cls)) {
                raise_value(label, " only allows direct whitelist function calls");
            }
            // Emptiness as the host sees it: a hand-built call may hold None or () here.
            if (glue::truthy(node.attr("keywords"))) {
                raise_value(label, " function calls do not allow keyword arguments");
            }
        }
    }
}

py::none validate_name(const py::object &name, const py::object &label) {
    args::require_str(name, "name");
    args::require_str(label, "label");
    check_name(name, label);
    return py::none();
}

py::none validate_expression_tree(const py::object &tree, const py::object &label) {
    args::require_str(label, "label");
    check_tree(tree, label);
    return py::none();
}

py::list expression_dependencies(const py::object &expr, const py::object &function_names,
                                 const py::object &constants, const py::object &label) {
    args::require_str(expr, "expr");
    args::require_dict(constants, "constants", /*optional=*/true);
    args::require_str(label, "label");

    py::object ast = glue::global("ast");
    py::object tree = ast.attr("parse")(expr, "mode"_a = "eval");
    check_tree(tree, label);

    // Always a new set: the caller's own set of function names must not grow.
    auto blocked = glue::steal<py::set>(PySet_New(glue::truthy(function_names) ? function_names.ptr() : nullptr));
    py::object names_to_block = glue::truthy(constants) ? constants : glue::global("CONSTANTS");
    for (py::handle key : names_to_block.attr("keys")()) {
        // A key whose comparison fails leaves its own error pending, which must be raised here.
        if (PySet_Add(blocked.ptr(), key.ptr()) != 0) throw py::error_already_set();
    }

    // dict keeps the first position of each name and drops repeats.
    py::dict seen;
    py::object name_cls = ast.attr("Name");
    for (py::handle node : ast.attr("walk")(tree)) {
        if (!py::isinstance(node, name_cls)) continue;
        py::object id = node.attr("id");
        check_identifier(id, label);
        if (blocked.contains(id)) continue;
        if (!seen.contains(id)) seen[id] = py::none();
    }
    return py::list(seen);
}

} // namespace

KELVORA_MODULE(formula_guard, "kelvora.daily_factor_engine.formula_guard", m) {
    py::module_ ast = py::module_::import("ast");
    m.attr("ast") = ast;
    py::module_ op = py::module_::import("operator");
    m.attr("operator") = op;
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"Any", "Iterable", "List", "Optional"}) {
        m.attr(name) = typing.attr(name);
    }
    py::module_ np = py::module_::import("numpy");
    m.attr("np") = np;

    py::dict bin_ops;
    for (auto [node, fn] : {std::pair{"Add", "add"}, {"Sub", "sub"}, {"Mult", "mul"}, {"Div", "truediv"},
                            {"Pow", "pow"}, {"Mod", "mod"}, {"BitAnd", "and_"}, {"BitOr", "or_"}}) {
        bin_ops[ast.attr(node)] = op.attr(fn);
    }
    m.attr("BIN_OPS") = bin_ops;

    py::dict unary_ops;
    for (auto [node, fn] : {std::pair{"UAdd", "pos"}, {"USub", "neg"}, {"Invert", "invert"}}) {
        unary_ops[ast.attr(node)] = op.attr(fn);
    }
    // `not` in a formula inverts element by element, like `~`: on boolean panels that is
    // the element-wise negation the evaluator needs, which logical `not` cannot give.
    unary_ops[ast.attr("Not")] = py::cpp_function(
        [](const py::object &x) { return glue::steal(PyNumber_Invert(x.ptr())); },
        py::name("<lambda>"), py::arg("x"));
    m.attr("UNARY_OPS") = unary_ops;

    py::dict cmp_ops;
    for (auto [node, fn] : {std::pair{"Eq", "eq"}, {"NotEq", "ne"}, {"Lt", "lt"}, {"LtE", "le"},
                            {"Gt", "gt"}, {"GtE", "ge"}}) {
        cmp_ops[ast.attr(node)] = op.attr(fn);
    }
    m.attr("CMP_OPS") = cmp_ops;

    py::dict constants;
    for (const char *name : {"nan", "inf", "pi", "e"}) {
        constants[name] = np.attr(name);
    }
    m.attr("CONSTANTS") = constants;

    py::list allowed;
    for (const char *node :
         {"Expression", "BinOp", "UnaryOp", "BoolOp", "Compare", "Call", "Name", "Load", "Constant",
          "Add", "Sub", "Mult", "Div", "Pow", "Mod", "BitAnd", "BitOr", "UAdd", "USub", "Invert", "Not",
          "And", "Or", "Eq", "NotEq", "Lt", "LtE", "Gt", "GtE"}) {
        allowed.append(ast.attr(node));
    }
    m.attr("_ALLOWED_NODES") = py::tuple(allowed);

    m.def("validate_name", &validate_name, py::arg("name"), py::kw_only(), py::arg("label") = "expression",
          "Refuse identifiers that start with '_' or contain '__'.");
    m.def("validate_expression_tree", &validate_expression_tree, py::arg("tree"), py::kw_only(),
          py::arg("label") = "expression",
          "Walk a parsed formula breadth first and refuse every construct outside the whitelist.");
    m.def("expression_dependencies", &expression_dependencies, py::arg("expr"), py::kw_only(),
          py::arg("function_names") = py::none(), py::arg("constants") = py::none(),
          py::arg("label") = "expression",
          "Parse and validate a formula; return its leaf identifiers in walk order, without repeats, "
          "less the given function names and the constant names.");
}
