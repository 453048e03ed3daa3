"""Expressions: literals of input columns, operators and named operations.

An expression is a small immutable tree node: an operation name and its arguments (other
expressions or plain numbers). Nothing is computed when it is built; `evaluate` computes a tree
over one symbol's inputs (see `inputs.SymbolInputs`).
"""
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


class Expr:
    """One node of an expression tree."""

    __slots__ = ("op", "args")

    def __init__(self, op, args):
        self.op = op
        self.args = tuple(args)

    def __getstate__(self):
        return (self.op, self.args)

    def __setstate__(self, state):
        self.op, self.args = state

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
    """A readable formula of a tree (the form the plan file holds)."""
    if not isinstance(node, Expr):
        return repr(node)
    if node.op == "literal":
        return f"Literal({node.args[0]!r})"
    if node.op in _BINARY:
        a, b = node.args
        return f"({to_text(a)} {_BINARY[node.op][1]} {to_text(b)})"
    return f"{node.op}({', '.join(to_text(a) for a in node.args)})"


def evaluate(node, inputs, memo):
    """Value of `node` over `inputs`: a Series on the time index, or a plain number.
    `memo` holds the values of nodes already computed (shared subtrees are computed once)."""
    if not isinstance(node, Expr):
        return node
    key = id(node)
    if key in memo:
        return memo[key][1]
    if node.op == "literal":
        value = inputs.column(node.args[0])
    else:
        args = [evaluate(a, inputs, memo) for a in node.args]
        if node.op in _BINARY:
            value = _BINARY[node.op][0](*args)
            if node.op in ("gt", "lt"):
                # a comparison with a missing value is false: 0.0
                value = value.astype(np.float64) if isinstance(value, pd.Series) else float(value)
        else:
            value = OPERATIONS[node.op](inputs, *args)
    memo[key] = (node, value)  # the node is kept so that its id is not reused
    return value
