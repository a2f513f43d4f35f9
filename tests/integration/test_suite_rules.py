"""The suite's own rule: a case that skips for a reason not on the machine's
list (MACHINE_SKIPS in conftest.py) fails the run, whatever skipped it."""
import os
import shutil
import subprocess

from conftest import PYTHON

HERE = os.path.dirname(os.path.abspath(__file__))

CASES = '''
import pytest

def test_runs():
    pass

def test_skips_on_a_guess():
    pytest.skip("looks absent from this build")

@pytest.mark.skipif(True, reason="feature not found")
def test_marked_skip():
    pass

def test_imports_or_skips():
    pytest.importorskip("no_such_module_here")
'''


def test_a_skip_not_on_the_machine_list_fails_the_run(tmp_path):
    shutil.copy(os.path.join(HERE, "conftest.py"), tmp_path)
    (tmp_path / "test_cases.py").write_text(CASES)
    out = subprocess.run([PYTHON, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rfE", str(tmp_path)],
                         capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert out.returncode == 1, out.stdout
    tail = out.stdout.strip().splitlines()[-1]
    assert "1 passed" in tail and "skipped" not in tail, out.stdout
    for case in ("test_skips_on_a_guess", "test_marked_skip", "test_imports_or_skips"):
        assert case in out.stdout, out.stdout
    assert "not a listed machine reason" in out.stdout
    assert "cases this machine cannot run: none" in out.stdout
