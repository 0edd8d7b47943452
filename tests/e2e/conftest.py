import os
from pathlib import Path

import pytest

from harness import Session, closed_after_test

# The exit status of a test file none of whose tests could run (a tool is
# missing): ctest reports it as skipped (SKIP_RETURN_CODE in CMakeLists.txt),
# where pytest would exit 0, or 5 when a whole module was skipped.
SKIPPED_EXIT = 77


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


@pytest.fixture
def session(request, tmp_path):
    with closed_after_test(request, Session(tmp_path)) as s:
        yield s


def skip_lines(skipped):
    """One line per skipped test (or module): where, and why."""
    lines = []
    for report in skipped:
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        lines.append(f"{report.nodeid}: {reason.removeprefix('Skipped: ')}")
    return lines


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None:
        return
    stats = reporter.stats
    skipped = stats.get("skipped", [])
    ran = any(stats.get(kind) for kind in ("passed", "failed", "error", "xfailed", "xpassed"))
    if skipped and not ran and exitstatus in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED):
        session.exitstatus = SKIPPED_EXIT
    # ctest shows nothing of a file that passed: its skips go where
    # scripts/test.sh lists them after the run.
    log = os.environ.get("QUORVEL_SKIP_LOG")
    if log:
        path = Path(log)
        if skipped:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("".join(line + "\n" for line in skip_lines(skipped)))
        else:
            path.unlink(missing_ok=True)
