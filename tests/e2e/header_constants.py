"""Integer constants read from the project's C headers at test time, so that
the tests use the values the code is built with."""
import ast
import os
import re

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

_LINE = re.compile(r"^\s*(?:#define\s+([A-Za-z_]\w*)[ \t]+(.+?)|([A-Za-z_]\w*)\s*=\s*(.+?)\s*,?)\s*(?://.*)?$", re.M)
_OPERATORS = {ast.Add: lambda a, b: a + b, ast.Sub: lambda a, b: a - b, ast.Mult: lambda a, b: a * b,
              ast.LShift: lambda a, b: a << b, ast.RShift: lambda a, b: a >> b,
              ast.BitOr: lambda a, b: a | b, ast.BitAnd: lambda a, b: a & b}


def _evaluate(node, known):
    """An integer expression of numbers, names in `known`, + - * << >> | &
    and parentheses; None for anything else."""
    if isinstance(node, ast.Constant) and type(node.value) is int:
        return node.value
    if isinstance(node, ast.Name):
        return known.get(node.id)
    if isinstance(node, ast.BinOp) and type(node.op) in _OPERATORS:
        a, b = _evaluate(node.left, known), _evaluate(node.right, known)
        return None if a is None or b is None else _OPERATORS[type(node.op)](a, b)
    return None


def read_constants(*path):
    """The integer constants of the header at TOP/path...: "#define NAME
    VALUE" lines and "NAME = VALUE," enumerators whose VALUE is a number
    (u suffix allowed) or an expression of numbers and names defined above
    it. Other definitions (strings, register operand lists) are left out."""
    with open(os.path.join(TOP, *path)) as f:
        text = f.read()
    found = {}
    for m in _LINE.finditer(text):
        name, value = (m.group(1), m.group(2)) if m.group(1) else (m.group(3), m.group(4))
        value = re.sub(r"\b(0x[0-9A-Fa-f]+|\d+)[uU]\b", r"\1", value)
        try:
            tree = ast.parse(value, mode="eval")
        except SyntaxError:
            continue
        number = _evaluate(tree.body, found)
        if number is not None:
            found[name] = number
    return found
