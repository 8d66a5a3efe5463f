"""Fixtures of the end-to-end tests: the program under test (the path in
the environment's QUODLE86), terminals and consoles that are always ended
after the test, and a failing test's report with what each of them showed.

    QUODLE86=build/quodle86 python3 -m pytest tests/e2e
"""

import os

import pytest

from ptyconsole import Console
from screens import PROMPT
from tmuxterm import Term


@pytest.fixture(scope="session")
def program():
    path = os.environ.get("QUODLE86")
    if not path:
        pytest.exit("set QUODLE86 to the program to test, e.g. QUODLE86=build/quodle86", 2)
    path = os.path.abspath(path)
    if not os.access(path, os.X_OK):
        pytest.exit("QUODLE86=%s is not an executable program" % path, 2)
    return path


@pytest.fixture
def opened(request):
    """What the test opened (anything with a close()), closed after it; a
    failing test's report shows its terminals and consoles."""
    things = []
    request.node.e2e_opened = things
    yield things
    for thing in reversed(things):
        thing.close()


@pytest.fixture
def terms(opened):
    """terms(argv, cwd=None, env=None): argv in a terminal of its own."""
    def start(argv, **kw):
        term = Term(argv, **kw)
        opened.append(term)
        return term
    return start


@pytest.fixture
def quodle(program, terms):
    """quodle(*options, wrap=None, cwd=None, env=None): the program with
    `options` in a terminal, at its first prompt; `wrap` is a command line
    that runs it, given the program's own as its last arguments."""
    def start(*options, wrap=None, **kw):
        argv = [program, *options]
        term = terms(list(wrap) + argv if wrap else argv, **kw)
        term.wait_for(PROMPT)
        return term
    return start


@pytest.fixture
def consoles(opened, program):
    """consoles(*options, cwd=None): the program with `options` on a pty
    console of its own (ptyconsole.Console)."""
    def start(*options, cwd=None):
        console = Console([program, *options], cwd=cwd)
        opened.append(console)
        return console
    return start


def _showing(thing):
    try:
        if isinstance(thing, Term):
            col, row = thing.cursor()
            return "%s\n(cursor at column %d, row %d)" % (thing.text(), col, row)
        return thing.report()
    except Exception as e:  # noqa: BLE001 - the report must not hide the failure
        return "(could not be read: %s)" % e


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    shows = [t for t in getattr(item, "e2e_opened", []) if isinstance(t, (Term, Console))]
    for i, thing in enumerate(shows, 1):
        what = "screen" if isinstance(thing, Term) else "console"
        report.sections.append(("%s %d at the failure" % (what, i), _showing(thing)))
