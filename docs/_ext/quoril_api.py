"""The API reference, read from the package's typed sources so that it cannot drift from them.

``quoril/__init__.py`` says what is public (its ``__all__``) and where each name is
defined. Signatures, types, defaults and docstrings come from the native core's stub
(``_cquoril.pyi``) and from the plain-Python modules, typed inline, read with ``ast``
(nothing is imported); what those modules declare under ``if TYPE_CHECKING:`` counts too.

    ```{quoril-api} packb unpackb
    ```

documents those names; a class comes with its public methods and properties. A name of
``__all__`` that no directive documents, and a parameter of a stub-documented callable
without a ``:param:`` line (or a line for a parameter it does not have), fail the build;
``ext`` and ``exceptions`` document their parameters in prose instead.
"""

import ast
import copy
import pathlib
import re

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

PACKAGE = pathlib.Path(__file__).resolve().parents[2] / "quoril"
MODULE = "quoril"
PROSE_DOCSTRINGS = {"ext", "exceptions"}
PARAM = re.compile(r"^:param (\w+):[ ]?(.*)$")
logger = logging.getLogger(__name__)


def statements(body):
    """The statements of a module or class body, those under ``if TYPE_CHECKING:`` included."""
    for node in body:
        if isinstance(node, ast.If) and ast.unparse(node.test) == "TYPE_CHECKING":
            yield from statements(node.body)
        else:
            yield node


class Stub:
    """One module, from its stub or typed source: its top-level definitions, type aliases
    and doc-only protocols."""

    def __init__(self, name):
        self.name = name
        stub = PACKAGE / f"{name}.pyi"
        self.path = stub if stub.exists() else PACKAGE / f"{name}.py"
        self.tree = ast.parse(self.path.read_text(encoding="utf-8"))
        self.strict = name not in PROSE_DOCSTRINGS
        self.defs, self.aliases, self.imports = {}, {}, {}
        for node in statements(self.tree.body):
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                self.defs[node.name] = node
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                if ast.unparse(node.annotation) == "TypeAlias":
                    self.aliases[node.target.id] = node.value
            elif isinstance(node, ast.Assign) and isinstance(node.value, ast.Name):
                for target in node.targets:
                    self.imports[target.id] = (name, node.value.id)
            elif isinstance(node, ast.ImportFrom) and node.level == 1:
                for alias in node.names:
                    self.imports[alias.asname or alias.name] = (node.module, alias.name)

    def docstring(self, path):
        """The docstring of a definition given as a dotted path within the module."""
        node = self.find(self.tree, path)
        return (ast.get_docstring(node) if node else None) or ""

    @staticmethod
    def find(tree, path):
        node = tree
        for part in path.split("."):
            node = next(
                (
                    n
                    for n in statements(node.body)
                    if isinstance(n, (ast.FunctionDef, ast.ClassDef)) and n.name == part
                ),
                None,
            )
            if node is None:
                return None
        return node


class Model:
    def __init__(self):
        self.stubs = {n: Stub(n) for n in ("__init__", "_cquoril", "ext", "exceptions")}
        all_node = next(
            n
            for n in statements(self.stubs["__init__"].tree.body)
            if isinstance(n, ast.Assign)
            and any(getattr(t, "id", "") == "__all__" for t in n.targets)
        )
        self.public = [ast.literal_eval(e) for e in all_node.value.elts]
        self.aliases = {}
        for stub in self.stubs.values():
            self.aliases.update(stub.aliases)
        # Protocols exist for type checking only; the reference shows them by their plain names.
        self.protocols = {}
        for stub in self.stubs.values():
            for name, node in stub.defs.items():
                if isinstance(node, ast.ClassDef) and any(
                    ast.unparse(d) == "type_check_only" for d in node.decorator_list
                ):
                    self.protocols[name] = (stub, node)

    def options(self, typed_dict):
        """The keyword-only rows of the one function whose keywords are the TypedDict's keys."""
        keys = next(
            [n.target.id for n in node.body if isinstance(n, ast.AnnAssign)]
            for stub in self.stubs.values()
            for name, node in stub.defs.items()
            if name == typed_dict and isinstance(node, ast.ClassDef)
        )
        found = []
        for stub in self.stubs.values():
            for node in stub.defs.values():
                if isinstance(node, ast.FunctionDef):
                    rows = [r for r in parameters(node) if r[1] == "kwonly"]
                    if [r[0] for r in rows] == keys:
                        found.append(rows)
        assert len(found) == 1, (typed_dict, len(found))
        return found[0]

    def resolve(self, name, stub="__init__"):
        """(stub, definition) for a public name, following re-exports and aliases."""
        seen = 0
        while name not in self.stubs[stub].defs:
            stub, name = self.stubs[stub].imports[name]
            stub = stub.split(".")[-1] if stub != "__init__" else stub
            seen += 1
            assert seen < 5, name
        return self.stubs[stub], self.stubs[stub].defs[name]

    def annotation(self, node):
        aliases, protocols = self.aliases, self.protocols

        class Expand(ast.NodeTransformer):
            def visit_Constant(self, n):
                # A quoted annotation, for a name imported for type checking only.
                if isinstance(n.value, str):
                    return self.visit(ast.parse(n.value, mode="eval").body)
                return n

            def visit_Name(self, n):
                if n.id in aliases:
                    return self.visit(copy.deepcopy(aliases[n.id]))
                if n.id in protocols:
                    return ast.Name(n.id.lstrip("_"))
                if n.id == "_datetime":  # ext's private name for the module
                    return ast.Name("datetime")
                if n.id == "_Out":
                    return ast.parse("bytes | None", mode="eval").body
                return n

        return ast.unparse(Expand().visit(copy.deepcopy(node)))


def parameters(func, merged_from=(), model=None):
    """[(name, kind, annotation node, default node)] without self; overloads merged:
    each parameter's type from the last overload (the widest), its default from the first.
    ``**kwargs: Unpack[Options]`` stands for the keyword-only parameters, with their types
    and defaults, of the function whose keyword options the TypedDict ``Options`` lists."""
    rows = []
    args = func.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    for i, a in enumerate(positional):
        kind = "posonly" if i < len(args.posonlyargs) else "normal"
        rows.append([a.arg, kind, a.annotation, defaults[i]])
    for a, d in zip(args.kwonlyargs, args.kw_defaults):
        rows.append([a.arg, "kwonly", a.annotation, d])
    kwarg = ast.unparse(args.kwarg.annotation) if args.kwarg and args.kwarg.annotation else ""
    if model is not None and (m := re.fullmatch(r"'?Unpack\[(\w+)\]'?", kwarg)):
        rows += model.options(m.group(1))
    if rows and rows[0][0] in ("self", "cls"):
        rows.pop(0)
    for other in merged_from:
        for row, theirs in zip(rows, parameters(other)):
            if row[3] is None:
                row[3] = theirs[3]
    return rows


def signature(model, rows):
    parts, star = [], False
    for i, (name, kind, ann, default) in enumerate(rows):
        if kind == "kwonly" and not star:
            parts.append("*")
            star = True
        text = name
        if ann is not None:
            text += f": {model.annotation(ann)}"
        if default is not None:
            text += f" = {ast.unparse(default)}"
        parts.append(text)
        if kind == "posonly" and (i + 1 == len(rows) or rows[i + 1][1] != "posonly"):
            parts.append("/")
    return "(" + ", ".join(parts) + ")"


def split_docstring(doc):
    """(prose lines, {param: text lines}) of a docstring whose fields come last."""
    lines = doc.splitlines()
    prose, params, current = [], {}, None
    for line in lines:
        m = PARAM.match(line)
        if m:
            current = m.group(1)
            params[current] = [m.group(2)]
        elif current is not None and (line.startswith("    ") or not line.strip()):
            params[current].append(line.strip())
        else:
            current = None
            prose.append(line)
    return prose, {k: " ".join(v).strip() for k, v in params.items()}


class Writer:
    def __init__(self, model, directive):
        self.model, self.directive, self.out = model, directive, []

    def emit(self, line="", depth=0):
        self.out.append(("   " * depth + line) if line else "")

    def warn(self, message):
        logger.warning(message, location=self.directive.get_location())

    def body(self, stub, path, rows, depth, strict):
        doc = stub.docstring(path)
        if strict and not doc:
            self.warn(f"{path} has no docstring in quoril/{stub.path.name}")
        prose, documented = split_docstring(doc)
        if strict:
            names = {r[0] for r in rows}
            for name in sorted(names - documented.keys()):
                self.warn(
                    f"{path}: parameter {name} has no :param: line in quoril/{stub.path.name}"
                )
            for name in sorted(documented.keys() - names):
                self.warn(f"{path}: :param {name}: names no parameter in quoril/{stub.path.name}")
        self.emit()
        for line in prose:
            self.emit(line, depth)
        self.emit()
        for name, _, ann, default in rows:
            text = documented.get(name, "")
            if default is not None:
                text += f" Default: ``{ast.unparse(default)}``."
            self.emit(f":param {name}: {text.strip()}", depth)
            if ann is not None:
                self.emit(f":type {name}: {self.model.annotation(ann)}", depth)
        self.emit()

    def function(self, stub, node, public_name, depth=0, method=False, path=None):
        rows = parameters(node, model=self.model)
        returns = f" -> {self.model.annotation(node.returns)}" if node.returns else ""
        directive = "method" if method else "function"
        self.emit(f".. py:{directive}:: {public_name}{signature(self.model, rows)}{returns}", depth)
        if method and any(ast.unparse(d) == "staticmethod" for d in node.decorator_list):
            self.emit(":staticmethod:", depth + 1)
        self.body(stub, path or node.name, rows, depth + 1, strict=stub.strict)

    def klass(self, stub, node, public_name, exception=False):
        members = [
            n for n in statements(node.body) if isinstance(n, (ast.FunctionDef, ast.AnnAssign))
        ]
        inits = [
            n
            for n in members
            if isinstance(n, ast.FunctionDef) and n.name in ("__init__", "__new__")
        ]
        rows = parameters(inits[-1], inits[:-1]) if inits else []
        self.emit(
            f".. py:{'exception' if exception else 'class'}:: {public_name}"
            f"{signature(self.model, rows) if inits else ''}"
        )
        bases = [ast.unparse(b) for b in node.bases if not ast.unparse(b).startswith("Generic")]
        # A base that is a typed named tuple shows as the tuple, its fields as properties.
        fields = []
        for i, base in enumerate(bases):
            tuple_node = stub.defs.get(base)
            if tuple_node is not None and "NamedTuple" in map(ast.unparse, tuple_node.bases):
                fields = [n for n in tuple_node.body if isinstance(n, ast.AnnAssign)]
                types = ", ".join(self.model.annotation(f.annotation) for f in fields)
                bases[i] = f"tuple[{types}]"
        self.body(stub, node.name, rows, 1, strict=stub.strict)
        if bases and bases != ["Exception"]:
            shown = ", ".join(
                f":exc:`{b}`" if b in self.model.public else f"``{b}``" for b in bases
            )
            self.emit(f"Derives from {shown}.", 1)
            self.emit()
        for field in fields:
            self.emit(f".. py:property:: {field.target.id}", 1)
            self.emit(f":type: {self.model.annotation(field.annotation)}", 2)
            self.emit()
            self.emit()
        for member in members:
            if isinstance(member, ast.AnnAssign):
                name = member.target.id
                if name.startswith("_"):
                    continue
                self.emit(f".. py:attribute:: {name}", 1)
                self.emit(f":type: {self.model.annotation(member.annotation)}", 2)
                self.emit()
                continue
            if member.name.startswith("_") or any(
                ast.unparse(d) == "overload" for d in member.decorator_list
            ):
                continue
            if any(ast.unparse(d) == "property" for d in member.decorator_list):
                self.emit(f".. py:property:: {member.name}", 1)
                self.emit(f":type: {self.model.annotation(member.returns)}", 2)
                self.emit()
                for line in stub.docstring(f"{node.name}.{member.name}").splitlines():
                    self.emit(line, 2)
                self.emit()
                continue
            self.function(
                stub, member, member.name, depth=1, method=True, path=f"{node.name}.{member.name}"
            )

    def protocol(self, name):
        stub, node = self.model.protocols[name]
        self.emit(f".. py:class:: {name.lstrip('_')}")
        self.emit()
        methods = [n for n in node.body if isinstance(n, ast.FunctionDef)]
        shown = ", ".join(
            f"``{m.name}{signature(self.model, parameters(m))} -> "
            f"{self.model.annotation(m.returns)}``"
            for m in methods
        )
        self.emit(f"For type checking only: any object with {shown}.", 1)
        self.emit()


class QuorilApi(SphinxDirective):
    required_arguments = 1
    optional_arguments = 50

    def run(self):
        model = self.env.app.quoril_model
        writer = Writer(model, self)
        writer.emit(f".. py:currentmodule:: {MODULE}")
        writer.emit()
        for name in self.arguments:
            if name == "protocols":
                for proto in sorted(model.protocols):
                    writer.protocol(proto)
                continue
            if name not in model.public:
                writer.warn(f"{name} is not in quoril.__all__")
                continue
            stub, node = model.resolve(name)
            if isinstance(node, ast.ClassDef):
                is_exc = stub.name == "exceptions"
                writer.klass(stub, node, name, exception=is_exc)
            else:
                writer.function(stub, node, name)
            self.env.domaindata.setdefault("quoril_api", set()).add(name)
        container = nodes.container()
        # The pages are MyST; what is generated here is reST.
        lines = ["```{eval-rst}", *writer.out, "```"]
        self.state.nested_parse(
            StringList(lines, source="quoril stubs"), self.content_offset, container
        )
        return container.children


def check_all_documented(app, env):
    done = env.domaindata.get("quoril_api", set())
    missing = [n for n in app.quoril_model.public if n not in done]
    if missing:
        logger.warning(f"public names missing from the API reference: {', '.join(missing)}")


def setup(app):
    app.quoril_model = Model()
    app.add_directive("quoril-api", QuorilApi)
    app.connect("env-check-consistency", check_all_documented)
    return {"parallel_read_safe": False, "version": "1"}
