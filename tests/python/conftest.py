"""Shared fixtures of the Yarmic module tests.

The build passes the paths through the environment (see python.cmake): the module's folder on
PYTHONPATH, QV_LIBQV, the fake decoder libraries QV_FAKE_FULL / QV_FAKE_NOEXCL / QV_FAKE_NOWAIT,
the tape writer QV_TAPEWRITER, the C harness QV_HARNESS and the example client QV_REPLAY.
"""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture(scope="session", autouse=True)
def _remove_temporary_files(tmp_path_factory):
    """Tapes and state files the tests write live under one folder, removed at the end."""
    yield
    shutil.rmtree(tmp_path_factory.getbasetemp(), ignore_errors=True)


def _path(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: run the tests through ctest")
    return value


@pytest.fixture(scope="session")
def paths():
    return {
        "libqv": _path("QV_LIBQV"),
        "fake": _path("QV_FAKE_FULL"),
        "fake_noexcl": _path("QV_FAKE_NOEXCL"),
        "fake_nowait": _path("QV_FAKE_NOWAIT"),
        "tapewriter": _path("QV_TAPEWRITER"),
        "harness": _path("QV_HARNESS"),
        "replay": _path("QV_REPLAY"),
    }


@pytest.fixture
def Y():
    """The module, with nothing loaded and no filter on the calling thread before and after."""
    import Yarmic

    Yarmic.UnloadYarmic()
    Yarmic.ExcludeSymbols(None)  # an unusable spec switches filtering off
    yield Yarmic
    Yarmic.ExcludeSymbols(None)
    Yarmic.UnloadYarmic()


@pytest.fixture
def fake(Y, paths):
    assert Y.LoadYarmic(paths["fake"]) == 0x0302000B
    return Y


@pytest.fixture
def libqv(Y, paths):
    assert Y.LoadYarmic(paths["libqv"]) == 0x0302000B
    return Y


def write_tape(paths, folder, *options):
    """Writes a sample tape with the test-tape writer; returns (path, transcript, end).

    The transcript lists the status and clock events a run must report ("Running,0,0",
    "Clock,09:30:00.025,1", ...); end is how the run ends ("complete" or "error")."""
    tape = os.path.join(str(folder), "20240102.AA.qvb")
    lines = subprocess.run(
        [paths["tapewriter"], "--sample", tape, "--intent", "-", *options],
        check=True, capture_output=True, text=True).stdout.splitlines()
    end = lines[-1].split()[-1] if lines and lines[-1].startswith("end") else None
    return tape, [l for l in lines if not l.startswith("end")], end


@pytest.fixture(scope="session")
def sample_tape(tmp_path_factory, paths):
    """The sample tape and its transcript."""
    folder = tmp_path_factory.mktemp(f"tape{os.getpid()}")
    tape, transcript, _ = write_tape(paths, folder)
    yield tape, transcript
    if os.path.exists(tape):
        os.unlink(tape)


def run_python(code, env_extra=None, timeout=120):
    """Runs `code` in a fresh interpreter (for cases that may crash or must start clean)."""
    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, env=env)


def harness_counts(paths, library, tape, flags=0):
    out = subprocess.run([paths["harness"], library, tape, str(flags)], check=True,
                         capture_output=True, text=True).stdout.split()
    fields = dict(item.split("=") for item in out)
    return int(fields["result"]), {t: int(fields[f"t{t}"]) for t in range(7)}
