import pytest

from harness import Session, closed_after_test


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


@pytest.fixture
def session(request, tmp_path):
    with closed_after_test(request, Session(tmp_path)) as s:
        yield s
