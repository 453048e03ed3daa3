"""Expressions: literals of input columns, operators and named operations.

An expression is a small immutable node: an operation name and its arguments (other expressions or
plain numbers). Nodes form a directed acyclic graph; a sum built term by term is a chain as long as
its terms, so nothing here walks a graph by recursion: the text form, pickling and evaluation all
work on the graph's nodes in the order they were built (every node is built after its arguments,
so that order lists arguments before their users). Nothing is computed when a node is built;
`evaluate_all` computes the nodes over one symbol's inputs (see `inputs.SymbolInputs`).
"""
import itertools
import numbers
import operator

import numpy as np
import pandas as pd

_BINARY = {
    "add": (operator.add, "+"),
    "sub": (operator.sub, "-"),
    "mul": (operator.mul, "*"),
    "truediv": (operator.truediv, "/"),
    "floordiv": (operator.floordiv, "//"),
    "mod": (operator.mod, "%"),
    "gt": (operator.gt, ">"),
    "lt": (operator.lt, "<"),
}


def _operand(value):
    """An expression or a real number (bool excluded); anything else is refused."""
    if isinstance(value, Expr):
        return value
    if isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_)):
        return value
    return None


_ORDER = itertools.count()  # the build order of nodes, shared by all threads of a process


class Expr:
    """One node of an expression graph; `seq` is its place in the build order."""

    __slots__ = ("op", "args", "seq")

    def __init__(self, op, args):
        self.op = op
        self.args = tuple(args)
        self.seq = next(_ORDER)

    def __reduce__(self):
        # the whole graph below as one flat table, so a long chain pickles without recursion
        table, roots = flatten([self])
        return _rebuild_one, (table, roots[0])

    def __copy__(self):
        return self  # immutable

    def __deepcopy__(self, memo):
        return self

    def __bool__(self):
        raise TypeError("an expression has no truth value; it is evaluated by the simulator")

    def _binary(self, op, other, reflected=False):
        other = _operand(other)
        if other is None:
            return NotImplemented
        return Expr(op, (other, self) if reflected else (self, other))

    def __add__(self, other): return self._binary("add", other)
    def __radd__(self, other): return self._binary("add", other, True)
    def __sub__(self, other): return self._binary("sub", other)
    def __rsub__(self, other): return self._binary("sub", other, True)
    def __mul__(self, other): return self._binary("mul", other)
    def __rmul__(self, other): return self._binary("mul", other, True)
    def __truediv__(self, other): return self._binary("truediv", other)
    def __rtruediv__(self, other): return self._binary("truediv", other, True)
    def __floordiv__(self, other): return self._binary("floordiv", other)
    def __rfloordiv__(self, other): return self._binary("floordiv", other, True)
    def __mod__(self, other): return self._binary("mod", other)
    def __rmod__(self, other): return self._binary("mod", other, True)
    def __gt__(self, other): return self._binary("gt", other)
    def __lt__(self, other): return self._binary("lt", other)

    __hash__ = object.__hash__

    def __repr__(self):
        return to_text(self)


def Literal(name):
    """The input column `name`: "ts" (row time in nanoseconds) or an input key."""
    if not isinstance(name, str):
        raise TypeError(f"a literal names an input column by text, not {type(name).__name__}")
    return Expr("literal", (name,))


# Named operations: name -> evaluator(inputs, *evaluated arguments). Later additions register
# themselves with `operation`.
OPERATIONS = {}


def operation(name, evaluate):
    """Registers a named operation and returns its expression builder."""
    OPERATIONS[name] = evaluate

    def build(*args):
        for a in args:
            if not isinstance(a, (Expr, numbers.Number, str)):
                raise TypeError(f"{name}: unsupported argument of type {type(a).__name__}")
        return Expr(name, args)

    build.__name__ = name
    return staticmethod(build)


def _first(inputs, x):
    """The first present value of x, at every row."""
    present = x.dropna()
    value = present.iloc[0] if len(present) else np.nan
    return pd.Series(value, index=x.index, dtype=x.dtype if len(present) else np.float64)


class Ops:
    cos = operation("cos", lambda inputs, x: np.cos(x))
    sin = operation("sin", lambda inputs, x: np.sin(x))
    first = operation("first", _first)


def to_text(node):
    """A readable formula of an expression (the form the plan file holds); a shared node is written
    out at each of its uses."""
    if not isinstance(node, Expr):
        return repr(node)
    nodes = graph([node])
    users = _users(nodes)
    # per node its text: a string for a node used more than once (written once, copied at each use),
    # otherwise a list of pieces (strings and such lists) joined only at the end
    text = {}
    for item in nodes:
        args = [text[id(a)] if isinstance(a, Expr) else repr(a) for a in item.args]
        if item.op == "literal":
            parts = f"Literal({item.args[0]!r})"
        elif item.op in _BINARY:
            parts = ["(", args[0], f" {_BINARY[item.op][1]} ", args[1], ")"]
        else:
            parts = [f"{item.op}("]
            for i, a in enumerate(args):
                parts += [", "] * (i > 0) + [a]
            parts.append(")")
        for a in item.args:
            if isinstance(a, Expr):
                users[id(a)] -= 1
                if not users[id(a)]:
                    del text[id(a)]
        text[id(item)] = _join(parts) if users.get(id(item), 0) > 1 else parts
    return _join(text[id(node)])


def _join(pieces):
    if isinstance(pieces, str):
        return pieces
    out = []
    todo = [pieces]
    while todo:
        item = todo.pop()
        if isinstance(item, str):
            out.append(item)
        else:
            todo += reversed(item)
    return "".join(out)


def _users(nodes):
    """Node id -> the number of argument places of `nodes` that hold it."""
    users = {}
    for node in nodes:
        for a in node.args:
            if isinstance(a, Expr):
                users[id(a)] = users.get(id(a), 0) + 1
    return users


def graph(roots):
    """The distinct nodes reachable from `roots`, in build order (arguments before their users)."""
    seen = {}
    todo = [r for r in roots if isinstance(r, Expr)]
    while todo:
        node = todo.pop()
        if id(node) not in seen:
            seen[id(node)] = node
            todo += [a for a in node.args if isinstance(a, Expr) and id(a) not in seen]
    return sorted(seen.values(), key=lambda node: node.seq)


def flatten(roots):
    """(table, root rows): one row (op, args, refs) per node of the graph in build order, where the
    arguments at the positions `refs` are row numbers of earlier rows; each root as its row."""
    nodes = graph(roots)
    row = {id(node): i for i, node in enumerate(nodes)}
    table = []
    for node in nodes:
        refs = tuple(i for i, a in enumerate(node.args) if isinstance(a, Expr))
        args = tuple(row[id(a)] if isinstance(a, Expr) else a for a in node.args)
        table.append((node.op, args, refs))
    return table, [row[id(r)] for r in roots]


def unflatten(table):
    """The nodes of a table made by `flatten`, built anew in its order."""
    nodes = []
    for op, args, refs in table:
        if refs:
            args = list(args)
            for i in refs:
                args[i] = nodes[args[i]]
        nodes.append(Expr(op, args))
    return nodes


def _rebuild_one(table, root):
    return unflatten(table)[root]


# Operators computed on the float64 arrays themselves where an operand is a float series of the
# evaluation's rows: pandas computes these with the same numpy operations (no alignment is needed on
# one index), but its per-call cost would dominate a graph of many small steps. Floor division and
# the remainder keep pandas' own rules for a zero divisor.
_ON_ARRAYS = {"add", "sub", "mul", "truediv", "gt", "lt"}


def _floats(value, index):
    """The float64 values of a float series on `index` (or of such values already); None otherwise."""
    if isinstance(value, np.ndarray):
        return value if value.dtype == np.float64 else None
    if isinstance(value, pd.Series) and value.dtype == np.float64 and value.index.equals(index):
        return value.to_numpy()
    return None


def _as_series(value, index):
    return pd.Series(value, index=index, copy=False) if isinstance(value, np.ndarray) else value


def _compute(node, args, inputs):
    if node.op == "literal":
        return inputs.column(node.args[0])
    index = inputs.index
    if node.op in _ON_ARRAYS:
        a, b = (_floats(v, index) if isinstance(v, (pd.Series, np.ndarray)) else v for v in args)
        if a is not None and b is not None and (isinstance(a, np.ndarray) or isinstance(b, np.ndarray)):
            with np.errstate(all="ignore"):
                value = _BINARY[node.op][0](a, b)
            return value.astype(np.float64) if node.op in ("gt", "lt") else value
    args = [_as_series(v, index) for v in args]
    if node.op in _BINARY:
        value = _BINARY[node.op][0](*args)
        if node.op in ("gt", "lt"):
            # a comparison with a missing value is false: 0.0
            value = value.astype(np.float64) if isinstance(value, pd.Series) else float(value)
        return value
    return OPERATIONS[node.op](inputs, *args)


def evaluate_all(roots, inputs):
    """Yields (i, value) for each expression `roots[i]` over `inputs` (a Series on the time index, or
    a plain number), in the order the values become ready. Each node of the graph is computed once, in
    build order, and its value is dropped as soon as its last user has been computed, so the values
    held at a time are those the builder itself held at that point of the build, whatever the length
    of the graph's chains."""
    nodes = graph(roots)
    uses = _users(nodes)  # node id -> users (argument places and roots) not yet computed
    wanted = {}  # node id -> the root numbers it answers
    for i, r in enumerate(roots):
        if isinstance(r, Expr):
            wanted.setdefault(id(r), []).append(i)
            uses[id(r)] = uses.get(id(r), 0) + 1
        else:
            yield i, r
    values = {}
    for node in nodes:
        args = [values[id(a)] if isinstance(a, Expr) else a for a in node.args]
        value = _compute(node, args, inputs)
        del args
        for a in node.args:
            if isinstance(a, Expr):
                uses[id(a)] -= 1
                if not uses[id(a)]:
                    del values[id(a)]
        for i in wanted.get(id(node), ()):
            uses[id(node)] -= 1
            yield i, value
        if uses.get(id(node)):
            values[id(node)] = value
        del value
