"""Prints the unittest classes of the given test modules that hold tests,
one "module.Class" per line, without importing them (ast only). A class
counts when it derives, within its module, from unittest.TestCase and it or
one of its bases defines a test_ method."""
import ast
import os
import sys


def classes_with_tests(path):
    tree = ast.parse(open(path).read(), path)
    classes = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            bases = [ast.unparse(b) for b in node.bases]
            tests = any(isinstance(n, ast.FunctionDef) and n.name.startswith("test") for n in node.body)
            classes[node.name] = (bases, tests)

    def is_case(name, seen=()):
        if name in ("unittest.TestCase", "TestCase"):
            return True
        if name not in classes or name in seen:
            return False
        return any(is_case(b, seen + (name,)) for b in classes[name][0])

    def has_tests(name, seen=()):
        if name not in classes or name in seen:
            return False
        bases, tests = classes[name]
        return tests or any(has_tests(b, seen + (name,)) for b in bases)

    return [n for n in classes if is_case(n) and has_tests(n)]


for path in sys.argv[1:]:
    module = os.path.splitext(os.path.basename(path))[0]
    for name in classes_with_tests(path):
        print("%s.%s" % (module, name))
