import ast
from typing import Any, Callable, Iterable, List, Optional

BIN_OPS: dict[type[ast.operator], Callable[[Any, Any], Any]]
UNARY_OPS: dict[type[ast.unaryop], Callable[[Any], Any]]
CMP_OPS: dict[type[ast.cmpop], Callable[[Any, Any], Any]]
CONSTANTS: dict[str, float]
_ALLOWED_NODES: tuple[type[ast.AST], ...]

def validate_name(name: str, *, label: str = "expression") -> None: ...
def validate_expression_tree(tree: ast.AST, *, label: str = "expression") -> None: ...
def expression_dependencies(
    expr: str,
    *,
    function_names: Optional[Iterable[str]] = None,
    constants: Optional[dict[str, Any]] = None,
    label: str = "expression",
) -> List[str]: ...
