#!/usr/bin/env python3
"""Cases for scripts/check-co-await: what it must refuse, in code and in the
examples of comments, and what it must let pass."""
import importlib.machinery
import importlib.util
import os
import sys
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-co-await")


def load_checker():
    loader = importlib.machinery.SourceFileLoader("check_co_await", SCRIPT)
    spec = importlib.util.spec_from_loader("check_co_await", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


CHECKER = load_checker()

BRACED = "braced temporary inside co_await"
CAPTURING = "capturing lambda inside co_await"

# (source, expected [(line, reason)], why)
CASES = [
    ("auto r = co_await f({.x = 1});\n", [(1, BRACED)], "a braced argument"),
    ("auto r = co_await f(\n    a, {.x = 1});\n", [(1, BRACED)], "a braced argument on the next line"),
    ("auto op = f({.x = 1});\nauto r = co_await std::move(op);\n", [], "named first"),
    ("co_await run([&] { return 1; }());\n", [(1, CAPTURING)], "a capturing lambda"),
    ("co_await run([] { return 1; }());\n", [], "a lambda without captures holds nothing"),
    ('auto text = "co_await f({})";\n', [], "inside a string literal"),
    ("//   auto r = co_await load_skill_result(\n"
     "//       provider, {.source = \"file:///srv\", .ref = \"pdf\"});\n",
     [(1, BRACED)], "a comment example that spans two lines"),
    ("//   co_await\n//       f({.x = 1});\n", [(1, BRACED)], "the operand starts on the next comment line"),
    ("/* co_await f(\n   {.x = 1}); */\n", [(1, BRACED)], "a block comment that spans two lines"),
    ("int a;\n// auto r = co_await f({.x = 1});\n", [(2, BRACED)], "the line of the co_await is reported"),
    ("//   auto r = co_await std::move(op);\n//   {.x = 1} is fine here\n", [],
     "the example ends at its semicolon"),
    ("// name it before the co_await (GCC 12 destroys it twice)\n// as in {.x = 1}\n", [],
     "prose ends at a line that closes its brackets"),
    ("// co_await f(a)\nint b = g({.x = 1});\n", [], "a comment does not run on into code"),
]


class CheckCoAwait(unittest.TestCase):
    def test_cases(self):
        for source, expected, why in CASES:
            with self.subTest(why=why):
                self.assertEqual(CHECKER.check_source(source), expected)


if __name__ == "__main__":
    sys.exit(unittest.main())
