"""The page bridge in the real web view: calls, replies and who may call."""

import time

from harness import wait_until

# Reports every reply the application evaluates in the page, whatever its id.
SPY_ON_REPLIES = """
const original = window.__qvReply;
window.__qvReply = (id, v, e) => { qvReport('reply', {id, v, e}); return original(id, v, e); };
"""


def report_call(name, args="undefined", tag="result"):
    return (f"quorvelDesktop.call({name!r}, {args}).then("
            f"v => qvReport({tag!r}, {{v}}), e => qvReport({tag!r}, {{error: e.message}}));")


def start(session):
    session.app.start()
    session.ferrow.wait_for(r"^GET /_route\?hash=$")


def test_calls_are_numbered_per_document_and_unknown_names_reject(session):
    start(session)
    session.ferrow.page_do(SPY_ON_REPLIES + report_call("status") + report_call("canUnlock", "{vault: ''}"))
    results = session.ferrow.wait_event("result", count=2)
    assert {"error": "Unknown desktop call: status"} in results
    replies = session.ferrow.wait_event("reply", count=2)
    assert sorted(r["id"] for r in replies) == [1, 2]
    can_unlock = next(r["v"] for r in results if "v" in r)
    assert can_unlock["saved"] is False and can_unlock["biometry"] in ("password", "touchid")

    # A new document starts counting again.
    session.ferrow.page_do("location.reload();")
    wait_until(lambda: len(session.ferrow.page_loads()) == 2, what="the reload")
    session.ferrow.page_do(SPY_ON_REPLIES + report_call("status"))
    replies = session.ferrow.wait_event("reply", count=3)
    assert replies[-1]["id"] == 1


def test_calls_from_a_subframe_or_another_origin_get_no_reply(session):
    start(session)
    # The frame posts a call with id 99 as soon as it loads; the main page's
    # own call afterwards shows that messages were being answered.
    session.ferrow.page_do(SPY_ON_REPLIES + """
const frame = document.createElement('iframe');
frame.src = '/frame.html';
frame.onload = () => {
  frame.contentWindow.webkit.messageHandlers.qv.postMessage({type: 'appIcon', svg: '<svg/>'});
  setTimeout(() => { """ + report_call("status") + """ }, 300);
};
document.body.appendChild(frame);
""")
    session.ferrow.wait_event("result")
    assert [r["id"] for r in session.ferrow.events("reply")] == [1]
    assert "appIconSVG" not in session.app.defaults(), "an embedded frame cannot set the icon"

    # The channel of a frame that has gone, kept by the page and used
    # afterwards, reaches nothing and breaks nothing.
    session.ferrow.page_do("""
const gone = document.querySelector('iframe');
const channel = gone.contentWindow.webkit.messageHandlers.qv;
gone.remove();
setTimeout(() => {
  try { channel.postMessage({type: 'call', id: 98, name: 'status', args: {}}); } catch (e) {}
  """ + report_call("status", tag="after-removal") + """
}, 300);
""")
    assert session.ferrow.wait_event("after-removal") == [{"error": "Unknown desktop call: status"}]
    assert [r["id"] for r in session.ferrow.events("reply")] == [1, 2]

    # The same server under the name "localhost" is another origin.
    marks = len(session.ferrow.lines())
    session.ferrow.page_do(f"location.href = 'http://localhost:{session.ferrow.port}/#/';")
    session.ferrow.wait_for(r"^GET /$", after=marks)
    session.ferrow.wait_for(r"^GET /_route", after=marks)
    session.ferrow.page_do(SPY_ON_REPLIES + report_call("status", tag="localhost")
                           + "setTimeout(() => qvReport('waited', {}), 1500);")
    session.ferrow.wait_event("waited")
    assert session.ferrow.events("localhost") == []
    assert [r["id"] for r in session.ferrow.events("reply")] == [1, 2]


def test_a_pop_ups_call_is_answered_in_the_pop_up(session):
    session.app.start()
    session.ferrow.wait_for(r"^GET /_route\?hash=$")
    # The main page's own call 1 is long settled; the pop-up counts from 1 too.
    session.ferrow.page_do("""
quorvelDesktop.call('status').catch(() => qvReport('main-call', {}));
const w = window.open('/page2');
const timer = setInterval(() => {
  let desk;
  try { desk = w.document.readyState === 'complete' && w.quorvelDesktop; } catch (e) { return; }
  if (!desk) return;
  clearInterval(timer);
  desk.call('status').then(v => qvReport('popup-call', {v}), e => qvReport('popup-call', {error: e.message}));
}, 50);
""")
    session.ferrow.wait_event("main-call")
    assert session.ferrow.wait_event("popup-call") == [{"error": "Unknown desktop call: status"}]
