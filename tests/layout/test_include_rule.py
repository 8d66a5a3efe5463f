"""The layering check: today's tree keeps it, and a wrong include breaks it."""
import pathlib
import shutil

import pytest

import include_rule

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"


def test_the_tree_keeps_the_rule():
    assert include_rule.check(SRC) == []


@pytest.mark.parametrize("file, include", [
    ("link/spack.cc", "backend/posix/posix.h"),        # the core reaching a backend
    ("display/display.cc", "parser/parser.h"),          # a layer reaching up
    ("server/prompt.cc", "backend/quodle-host/line.h"),      # a backend header outside the main
    ("main.cc", "backend/quodle-host/line.h"),               # quodle86 with quodle-host's backend
    ("server/server_main.cc", "shell/shell.h"),         # quodle-host with quodle86's shell
])
def test_an_include_that_breaks_the_rule_is_named(tmp_path, file, include):
    copy = tmp_path / "src"
    shutil.copytree(SRC, copy)
    with open(copy / file, "a") as f:
        f.write(f'#include "{include}"\n')
    faults = include_rule.check(copy)
    assert len(faults) == 1 and faults[0].startswith(f"{file}:") and include in faults[0]


def test_a_folder_missing_from_the_table_is_named(tmp_path):
    copy = tmp_path / "src"
    shutil.copytree(SRC, copy)
    (copy / "extra").mkdir()
    (copy / "extra" / "x.cc").write_text('#include "state/state.h"\n')
    assert include_rule.check(copy) == ["extra/x.cc: folder 'extra' is not in the layering table"]
