"""The type stubs shipped beside the extension modules agree with the modules themselves.

Each stub is read with ast (never imported) and compared with the imported module: the same functions
with the same parameter names, kinds, defaults and annotations, the same return annotations and
documentation strings, the same module-level data, typing aliases and re-exported package names, in both
directions. Annotations are the runtime ones, except for the names that scripts/gen_stubs.py types on its
own (its STUB_TYPES): where the module takes a value in they stand for that table's type, and where it
hands one out they keep their runtime meaning. Each stub is also exactly what the generator writes from the
module. The stubs are looked up beside the imported module, so against an installed package this also
checks that the wheel ships them. Whether the stub types accept and reject the right calls is checked by
mypy in tests/typing.
"""

import ast
import builtins
import importlib
import importlib.util
import inspect
import math
import types
import typing
from pathlib import Path

import pytest

import vexil

_SCRIPT = Path(__file__).resolve().parent.parent / "scripts" / "gen_stubs.py"
_found = importlib.util.spec_from_file_location("vexil_gen_stubs", _SCRIPT)
gen_stubs = importlib.util.module_from_spec(_found)
_found.loader.exec_module(gen_stubs)

from helpers import MODULES, NATIVE_HALVES  # noqa: E402

PACKAGE_DIR = Path(vexil.__file__).parent


def _stub_path(name):
    return PACKAGE_DIR.joinpath(*name.split(".")[1:]).with_suffix(".pyi")


def _load(name):
    """(module, parsed stub)."""
    module = importlib.import_module(name)
    path = _stub_path(name)
    assert path.is_file(), f"no stub {path} for {name}"
    return module, ast.parse(path.read_text(), filename=str(path))


def _runtime_names(module):
    """The module's names by role: own functions, data, typing aliases and names imported from other
    modules of the package; modules and names from the standard library or third parties are left out."""
    functions, data, aliases, imported = {}, {}, {}, {}
    for name, value in vars(module).items():
        if name.startswith("__") and name.endswith("__"):
            continue
        if isinstance(value, types.ModuleType) or getattr(typing, name, object()) is value:
            continue
        if inspect.isroutine(value) or isinstance(value, type):
            owner = value.__module__
            if owner == module.__name__:
                functions[name] = value
            elif owner == "vexil" or owner.startswith("vexil."):
                imported[name] = value
        elif type(value).__module__ == "typing":
            aliases[name] = value
        else:
            data[name] = value
    return functions, data, aliases, imported


def _stub_names(tree):
    functions, data, aliases, imported, plain_imports, classes = {}, {}, {}, {}, set(), {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            classes[node.name] = node
        elif isinstance(node, ast.FunctionDef):
            assert node.name not in functions, f"{node.name} defined twice"
            functions[node.name] = node
        elif isinstance(node, ast.AnnAssign):
            assert node.value is None, f"{node.target.id}: data carries a type, not a value"
            data[node.target.id] = node.annotation
        elif isinstance(node, ast.Assign):
            (target,) = node.targets
            aliases[target.id] = node.value
        elif isinstance(node, ast.ImportFrom):
            for a in node.names:
                if a.asname is None:
                    plain_imports.add(a.name)
                else:
                    imported[a.asname] = (node.module, a.name)
        elif isinstance(node, ast.Import):
            plain_imports.update(a.asname or a.name.split(".")[0] for a in node.names)
        elif not (isinstance(node, ast.Expr) and isinstance(node.value, ast.Constant) and node is tree.body[0]):
            raise AssertionError(f"unexpected statement in stub: {ast.dump(node)[:80]}")
    return functions, data, aliases, imported, plain_imports, classes


def _is_callable_type(node):
    """Callable[[parameters], result]."""
    return (
        isinstance(node, ast.Subscript)
        and ast.unparse(node.value).endswith("Callable")
        and isinstance(node.slice, ast.Tuple)
        and len(node.slice.elts) == 2
        and isinstance(node.slice.elts[0], ast.List)
    )


def _agrees(stub, runtime, taken, namespace):
    """Stub annotation node against the runtime one: the same, except for the generator's own names, which
    stand where a value is taken in (taken) for the generator's type, and where one is handed out for
    something that means in the module what the name means there at run time."""
    if isinstance(runtime, ast.Name) and runtime.id in gen_stubs.STUB_TYPES:
        if taken:
            return ast.unparse(stub) == ast.unparse(ast.parse(gen_stubs.STUB_TYPES[runtime.id].takes))
        return eval(ast.unparse(stub), dict(namespace)) == namespace[runtime.id]
    if type(stub) is not type(runtime):
        return False
    if _is_callable_type(runtime):
        if not _is_callable_type(stub):
            return False
        (stub_params, stub_result), (params, result) = stub.slice.elts, runtime.slice.elts
        return (
            len(stub_params.elts) == len(params.elts)
            and all(_agrees(s, r, not taken, namespace) for s, r in zip(stub_params.elts, params.elts, strict=False))
            and _agrees(stub_result, result, taken, namespace)
        )
    for (field, s), (_, r) in zip(ast.iter_fields(stub), ast.iter_fields(runtime), strict=False):
        if field == "ctx":
            continue
        if isinstance(r, list):
            if not (isinstance(s, list) and len(s) == len(r)):
                return False
            pairs = list(zip(s, r, strict=False))
        else:
            pairs = [(s, r)]
        for a, b in pairs:
            if isinstance(b, ast.AST):
                if not (isinstance(a, ast.AST) and _agrees(a, b, taken, namespace)):
                    return False
            elif a != b:
                return False
    return True


def _same_annotation(stub_node, runtime_annotation, taken, module):
    """Stub annotation (ast node or None) against the runtime annotation (a string, or missing)."""
    if runtime_annotation is inspect.Parameter.empty:
        return stub_node is None
    if stub_node is None or not isinstance(runtime_annotation, str):
        return False
    return _agrees(stub_node, ast.parse(runtime_annotation, mode="eval").body, taken, vars(module))


def _same_default(stub_node, runtime_default):
    if runtime_default is inspect.Parameter.empty:
        return stub_node is None
    if stub_node is None:
        return False
    if isinstance(stub_node, ast.Constant) and stub_node.value is Ellipsis:
        return True  # written as "..."; only its presence is stated
    value = ast.literal_eval(stub_node)
    if type(value) is not type(runtime_default):
        return False
    if isinstance(value, float) and math.isnan(value):
        return math.isnan(runtime_default)
    return value == runtime_default


def _stub_parameters(node):
    """[(name, kind, default node or None, annotation node or None)] of a stub def, in order."""
    a = node.args
    P = inspect.Parameter
    positional = [(x, P.POSITIONAL_ONLY) for x in a.posonlyargs] + [(x, P.POSITIONAL_OR_KEYWORD) for x in a.args]
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    out = [(x.arg, kind, d, x.annotation) for (x, kind), d in zip(positional, defaults, strict=True)]
    if a.vararg:
        out.append((a.vararg.arg, P.VAR_POSITIONAL, None, a.vararg.annotation))
    out += [(x.arg, P.KEYWORD_ONLY, d, x.annotation) for x, d in zip(a.kwonlyargs, a.kw_defaults, strict=True)]
    if a.kwarg:
        out.append((a.kwarg.arg, P.VAR_KEYWORD, None, a.kwarg.annotation))
    return out


def test_package_is_marked_typed():
    assert (PACKAGE_DIR / "py.typed").is_file()


def test_no_stub_without_a_module():
    stubs = {p.relative_to(PACKAGE_DIR) for p in PACKAGE_DIR.rglob("*.pyi")}
    assert stubs <= {_stub_path(m).relative_to(PACKAGE_DIR) for m in MODULES + NATIVE_HALVES}


@pytest.mark.parametrize("name", [m for m in NATIVE_HALVES if _stub_path(m).is_file()])
def test_hand_written_stub_of_a_native_half_names_its_functions(name):
    # Not generated: the stub's functions are the module's, with the same parameters.
    module = importlib.import_module(name)
    tree = ast.parse(_stub_path(name).read_text())
    functions = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    assert functions
    for node in functions:
        runtime = inspect.signature(getattr(module, node.name))
        assert [(n, k) for n, k, _, _ in _stub_parameters(node)] == [
            (p.name, p.kind) for p in runtime.parameters.values()
        ]


@pytest.mark.parametrize("name", MODULES)
def test_stub_is_what_the_generator_writes(name):
    module = importlib.import_module(name)
    assert _stub_path(name).read_text() == gen_stubs.stub_text(module)


@pytest.mark.parametrize("name", MODULES)
def test_stub_functions_match_the_module(name):
    module, tree = _load(name)
    runtime, _, _, _ = _runtime_names(module)
    stub, _, _, _, _, _ = _stub_names(tree)
    assert list(stub) == list(runtime), "functions differ (names or order)"
    for fname, func in runtime.items():
        node = stub[fname]
        sig = inspect.signature(func)
        params = _stub_parameters(node)
        assert [(p, k) for p, k, _, _ in params] == [(p.name, p.kind) for p in sig.parameters.values()], fname
        for (pname, _, default, annotation), p in zip(params, sig.parameters.values(), strict=True):
            assert _same_default(default, p.default), f"{fname}: default of {pname}"
            assert _same_annotation(annotation, p.annotation, True, module), f"{fname}: annotation of {pname}"
        assert _same_annotation(node.returns, sig.return_annotation, False, module), f"{fname}: return annotation"
        doc = ast.get_docstring(node, clean=False)
        if func.__doc__ is None:
            assert doc is None and len(node.body) == 1, f"{fname}: docstring"
        else:
            assert doc is not None, f"{fname}: docstring"
            assert inspect.cleandoc(doc) == inspect.cleandoc(func.__doc__), f"{fname}: docstring"


@pytest.mark.parametrize("name", MODULES)
def test_stub_data_and_imports_match_the_module(name):
    module, tree = _load(name)
    _, data, aliases, imported = _runtime_names(module)
    _, stub_data, stub_aliases, stub_imported, plain_imports, classes = _stub_names(tree)
    assert ast.get_docstring(tree, clean=False) == module.__doc__

    # data: the same names, each declared with the type of its value (the outer type: dict, float, ...)
    assert set(stub_data) == set(data)
    for dname, annotation in stub_data.items():
        outer = ast.unparse(annotation.value if isinstance(annotation, ast.Subscript) else annotation)
        if outer == "None":
            assert data[dname] is None, dname
        elif outer != "Any":
            assert isinstance(data[dname], getattr(builtins, outer)), f"{dname}: {outer}"

    # aliases: the stub's expression, evaluated with the module's own names, gives the runtime object,
    # unless the generator declares the alias as the wider type that the module accepts
    assert set(stub_aliases) == set(aliases)
    for aname, expr in stub_aliases.items():
        row = gen_stubs.STUB_TYPES.get(aname)
        if row is None or row.declares is None:
            assert eval(compile(ast.Expression(expr), "<stub>", "eval"), vars(module)) == aliases[aname], aname

    # classes: only the stub's own private helpers (the module defines none)
    for cname in classes:
        assert cname.startswith("_") and not hasattr(module, cname), cname

    # names bound from the package's other modules, both ways
    assert set(stub_imported) == set(imported)
    for local, (origin, there) in stub_imported.items():
        assert getattr(importlib.import_module(origin), there) is imported[local], local

    # every name that the stub's annotations and aliases use is bound in the stub or a builtin
    bound = set(stub_data) | set(stub_aliases) | set(stub_imported) | plain_imports | set(classes)
    used = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.arg, ast.AnnAssign)):
            exprs = [node.annotation]
        elif isinstance(node, ast.FunctionDef):
            exprs = [node.returns]
        elif isinstance(node, ast.ClassDef):
            exprs = node.bases
        elif isinstance(node, ast.Assign):
            exprs = [node.value]
        else:
            continue
        for expr in filter(None, exprs):
            used |= {n.id for n in ast.walk(expr) if isinstance(n, ast.Name)}
    assert {n for n in used if not hasattr(builtins, n)} <= bound
