import pytest

from harness import Session


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


@pytest.fixture
def session(request, tmp_path):
    s = Session(tmp_path)
    try:
        yield s
    finally:
        report = getattr(request.node, "report_call", None)
        if report is not None and report.failed:
            # What the program and the desktop looked like when the test failed.
            print(s.diagnostics())
        s.close()
