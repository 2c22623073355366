"""End to end through the real libqv.so on tapes from the test-tape writer."""
import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

from conftest import harness_counts, run_python, write_tape

STATUS = 0


def transcript_callback(out):
    def cb(s, m):
        if m.MessageType == STATUS:
            t = s.qvTime
            if s.ClockUpdateInterval:
                out.append("Clock,%02d:%02d:%02d.%03d,%d" % (t.Hour, t.Minute, t.Second,
                                                              t.Millisecond, s.ClockUpdateInterval))
            else:
                out.append(s.StatusDisplay)
        return 0
    return cb


@pytest.mark.parametrize("options", [(), ("--blocks", "3"), ("--corrupt", "frame"),
                                     ("--corrupt", "time"), ("--corrupt", "block:0"),
                                     ("--corrupt", "header"), ("--no-end-of-day",)],
                         ids=lambda o: " ".join(o) or "plain")
def test_transcript_matches_the_writer(libqv, paths, tmp_path, options):
    tape, want, end = write_tape(paths, tmp_path, *options)
    got = []
    rc = libqv.ProcessTape(tape, 0, 0, 0, transcript_callback(got))
    # An error's text goes on with the channel and bit position, which the writer leaves out.
    got = [",".join(g.split(",")[:3]) if g.startswith("Error,") else g for g in got]
    assert got == want
    assert rc == {"complete": 0, "error": -3}.get(end, rc)


def test_counts_equal_the_c_clients(libqv, paths, sample_tape):
    tape, _ = sample_tape
    counts = {}

    def cb(s, m):
        counts[m.MessageType] = counts.get(m.MessageType, 0) + 1
        return 0

    rc = libqv.ProcessTape(tape, 0, 0, 0, cb)
    c_rc, c_counts = harness_counts(paths, paths["libqv"], tape)
    assert rc == c_rc == 0
    assert {t: counts.get(t, 0) for t in range(7)} == c_counts
    # The example client's summary line agrees too.
    out = subprocess.run([paths["replay"], paths["libqv"], tape], capture_output=True, text=True,
                         check=True).stdout.splitlines()[-1]
    m = re.match(r"result 0: (\d+) status messages, (\d+) clock updates, (\d+) other messages", out)
    assert m, out
    assert int(m[1]) + int(m[2]) == counts[STATUS] and int(m[3]) == sum(
        v for t, v in counts.items() if t != STATUS)


def test_two_runs_in_a_row(libqv, sample_tape):
    tape, want = sample_tape
    kept = []
    for _ in range(2):
        got = []
        cb = transcript_callback(got)
        assert libqv.ProcessTape(tape, 0, 0, 0, lambda s, m: kept.append(s) or cb(s, m)) == 0
        assert got == want
    assert kept[-1].StatusDisplay is None  # the run's texts are gone with it


def test_missing_tape(libqv):
    assert libqv.ProcessTape("/nonexistent/20240102.AA.qvb", 0, 0, 0, lambda s, m: 0) == -4


@pytest.fixture
def plain_folder():
    """A fresh folder whose path holds no '.'."""
    folder = tempfile.mkdtemp(prefix="qvt", dir="/tmp")
    assert "." not in folder
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def _fifo(folder):
    path = os.path.join(folder, "fifo")
    os.mkfifo(path)
    return path


def _folder(folder):
    path = os.path.join(folder, "tapes")
    os.mkdir(path)
    return path


def _long_tape(folder, sample):
    # An existing tape whose path (298 characters) does not fit the tape record's field.
    inner = os.path.join(folder, "d" * 200)
    os.mkdir(inner)
    path = os.path.join(inner, "t" * (298 - len(inner) - 1 - len(".qvb"))) + ".qvb"
    shutil.copyfile(sample, path)
    assert len(path) == 298
    return path


NOT_REGULAR = "Error,4294967292,0,{name}: not a regular file"
NOT_FOUND = "Error,4294967292,0,{name}: tape not found"
TOO_LONG = "Error,4294967294,0,path longer than 259 characters"


# Names that are paths: a name with a '/' is never a feed name, so what is not a regular file, or
# not there at all, is refused at once (-4 with the path and the reason), and a path too long for
# the run is refused with the reason (-2). A waiting status would mean a live run: the callable
# stops it there.
@pytest.mark.parametrize("make,rc,statuses", [
    (lambda folder, sample: "/dev/null", -4, [NOT_REGULAR]),
    (lambda folder, sample: _fifo(folder), -4, [NOT_REGULAR]),
    (lambda folder, sample: _folder(folder), -4, [NOT_REGULAR]),
    (lambda folder, sample: os.path.join(folder, "missing"), -4, [NOT_FOUND]),
    (lambda folder, sample: _long_tape(folder, sample), -2, [TOO_LONG]),
], ids=["/dev/null", "fifo", "folder", "missing", "too long"])
def test_names_that_are_paths(libqv, plain_folder, sample_tape, make, rc, statuses):
    name = make(plain_folder, sample_tape[0])
    got = []

    def cb(s, m):
        got.append(s.StatusDisplay)
        return 1 if s.Status == libqv.QvCORESTATUS_WAITFORCOREACCESS else 0

    assert (libqv.ProcessTape(name, 0, 0, 0, cb), got) == (rc, [t.format(name=name) for t in statuses])


def test_stop_and_result(libqv, sample_tape):
    tape, _ = sample_tape
    calls = []
    rc = libqv.ProcessTape(tape, 0, 0, 0, lambda s, m: calls.append(1) or (9 if len(calls) == 3 else 0))
    assert rc == 9 and len(calls) == 3


def test_runs_on_two_threads(paths, sample_tape):
    tape, want = sample_tape
    r = run_python(f"""
        import threading, Yarmic
        out = {{}}
        def worker(name):
            assert Yarmic.LoadYarmic({paths['libqv']!r}) == 0x0302000B
            got = []
            def cb(s, m):
                if m.MessageType == 0 and not s.ClockUpdateInterval:
                    got.append(s.StatusDisplay)
                return 0
            for _ in range(3):
                rc = Yarmic.ProcessTape({tape!r}, 0, 0, 0, cb)
            out[name] = (rc, got)
        ts = [threading.Thread(target=worker, args=(i,)) for i in range(2)]
        [t.start() for t in ts]; [t.join() for t in ts]
        print(repr(out[0])); print(repr(out[1]))
        """)
    assert r.returncode == 0, r.stderr
    statuses = [w for w in want if not w.startswith("Clock")]
    for line in r.stdout.splitlines():
        rc, got = eval(line)
        assert rc == 0 and got == statuses * 3


def test_spin_and_state_queries(libqv, paths, tmp_path):
    # A session with equities and their options: a spin at each clock change visits the symbols
    # defined so far, each as a symbol-spin message, and options only when asked for.
    tape = str(tmp_path / "20240102.SP.qv1")
    subprocess.run([paths["tapewriter"], "--session", tape, "--messages", "3000", "--symbols", "7"],
                   check=True, capture_output=True)
    spins = {libqv.QvSPIN_NON_OPTIONS: [], libqv.QvSPIN_OPTIONS: []}
    got = {}

    def cb(s, m):
        if m.MessageType == STATUS and s.ClockUpdateInterval:
            for kind, results in spins.items():
                seen = []
                rc = libqv.SpinSymbols(libqv.QvSPIN_ALL_EXGS, kind, 1,
                                       lambda s2, m2: seen.append(m2.MessageType) or 0, 0)
                results.append((rc, seen))
            got["atom"] = libqv.GetSymbolAtom32()
            got["name"] = libqv.GetTapeName()
        return 0

    assert libqv.ProcessTape(tape, 0, 0, 0, cb) == 0
    assert got["name"] == tape
    for kind, results in spins.items():
        assert results and all(rc == 0 for rc, _ in results), kind
        last = results[-1][1]
        assert last and set(last) == {libqv.QvMSG_SYMBOLSPIN}, kind
    os.unlink(tape)


def test_save_and_resume(libqv, paths, tmp_path):
    tape, want, _ = write_tape(paths, tmp_path, "--blocks", "3")
    state = str(tmp_path / f"state{os.getpid()}.qvs")
    got = {}

    def cb(s, m):
        if m.MessageType == STATUS and s.Status == libqv.QvCORESTATUS_RUNNING and "save" not in got:
            got["save"] = libqv.SaveState(state, libqv.QvSAVESTATE_ONEPASS)
        return 0

    assert libqv.ProcessTape(tape, 0, 0, 0, cb) == 0
    assert got["save"] == 0 and os.path.exists(state)
    statuses = []
    rc = libqv.ProcessTape(state, 0, 0, 0, lambda s, m: statuses.append(s.Status) or 0)
    assert rc == 0 and libqv.QvCORESTATUS_LOADED_STATE in statuses
    os.unlink(state)


@pytest.mark.parametrize("stop_on", ["the next clock", "the save's COMPLETE"])
def test_a_save_asked_for_just_before_the_run_stops(libqv, paths, tmp_path, stop_on):
    """A save asked for and the run stopped before the block's end (at the next clock callback)
    ends without a file: an Error status that says so, then -1. Stopped once the save's COMPLETE
    came (the way to save on the way out), the state resumes to exactly the rest of the tape."""
    tape, _, _ = write_tape(paths, tmp_path, "--blocks", "3")
    whole = []
    assert libqv.ProcessTape(tape, 0, 0, 0, transcript_callback(whole)) == 0
    state = str(tmp_path / f"stop{os.getpid()}.qvs")
    got, saving, asked = [], [], {}
    record = transcript_callback(got)

    def cb(s, m):
        record(s, m)
        if m.MessageType != STATUS:
            return 0
        if s.Status == libqv.QvCORESTATUS_SAVING_STATE:
            saving.append(s.StatusData)
            complete = s.StatusData == libqv.QvCSSAVESTATE_COMPLETE
            return 5 if complete and stop_on == "the save's COMPLETE" else 0
        if s.ClockUpdateInterval and "save" not in asked:
            asked["save"] = libqv.SaveState(state, libqv.QvSAVESTATE_ONEPASS)
            return 0
        return 5 if s.ClockUpdateInterval and stop_on == "the next clock" else 0

    assert libqv.ProcessTape(tape, 0, 0, 0, cb) == 5
    assert asked["save"] == 0
    if stop_on == "the next clock":
        assert saving == [libqv.QvCSSAVESTATE_ERR_CREATEFILE]
        assert "Error,4294967294,0,the run stopped before the state could be taken" in got
        assert not os.path.exists(state)
        return
    assert saving == [libqv.QvCSSAVESTATE_CAPTURE, libqv.QvCSSAVESTATE_COMPLETE]
    captured = got.index("SavingState,0,0")
    resumed = []
    assert libqv.ProcessTape(state, 0, 0, 0, transcript_callback(resumed)) == 0
    assert resumed[0].startswith("LoadedState,") and resumed[1] == "Running,0,0"
    assert resumed[2:] == whole[captured:]
    os.unlink(state)


def test_memory_stays_flat_over_real_runs(libqv, sample_tape):
    tape, _ = sample_tape
    cb = lambda s, m: 0  # noqa: E731
    for _ in range(3):
        libqv.ProcessTape(tape, 0, 0, 0, cb)
    before = sys.getallocatedblocks()
    for _ in range(20):
        libqv.ProcessTape(tape, 0, 0, 0, cb)
    assert abs(sys.getallocatedblocks() - before) < 50


def test_python_example_runs_on_the_sample(paths, sample_tape):
    tape, want = sample_tape
    example = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python",
                           "replay_trades.py")
    r = subprocess.run([sys.executable, example, paths["libqv"], tape], capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "library 3.2.11, tape " + tape
    assert lines[-1] == "Tape completed normally."
    assert f"status: {len(want)}" in r.stdout.replace("  ", "")


# A tape the decoder cannot run: both example clients end with the decoder's reason, which names
# the tape (before, qv_replay said only "result -4", and the Python example printed the loader's
# text, which speaks of "parameter 1" while the tape is its second argument).
@pytest.mark.parametrize("make,reason", [
    (lambda folder: os.path.join(folder, "20240102.none.qv1"), "tape not found"),
    (lambda folder: _folder(folder), "not a regular file"),
], ids=["missing", "folder"])
@pytest.mark.parametrize("client", ["qv_replay", "python"])
def test_example_clients_tell_why_a_tape_cannot_run(paths, plain_folder, make, reason, client):
    tape = make(plain_folder)
    example = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python",
                           "replay_trades.py")
    command = ([paths["replay"], paths["libqv"], tape] if client == "qv_replay"
               else [sys.executable, example, paths["libqv"], tape])
    r = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert r.returncode == 1, r.stdout + r.stderr
    assert f"the decoder ended the run with -4: {tape}: {reason}\n" in r.stderr, r.stderr
    assert "parameter 1" not in r.stdout + r.stderr


def test_keyboard_interrupt_stops_a_filtered_run_promptly(paths):
    # Every message is filtered out, so the program's callable never runs: the bridge itself
    # must notice the interrupt and stop the decoder long before the tape's end.
    r = run_python(f"""
        import ctypes, signal, Yarmic
        Yarmic.LoadYarmic({paths['fake']!r})
        Yarmic.FilterSymbolsRange("X", "Y", 9)
        # A real signal (no other Python thread can run while the tape holds the interpreter).
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            Yarmic.ProcessTape("fake:many:200000000", 0, 0, 0, lambda s, m: 0)
            print("completed")
        except KeyboardInterrupt:
            print("interrupted")
        fake = ctypes.CDLL({paths['fake']!r})
        fake.FakeLastRunMessages.restype = ctypes.c_ulonglong
        print(fake.FakeLastRunMessages())
        """, timeout=300)
    assert r.returncode == 0, r.stderr
    outcome, delivered = r.stdout.split()
    assert outcome == "interrupted"
    assert int(delivered) < 200000000
