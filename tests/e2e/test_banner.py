"""The update banner that the page shim draws, phase by phase."""

import json

CASES = [
    ({"phase": "download", "version": "1.2", "fraction": 0.426},
     {"text": "Downloading Quorvel 1.2\u2026 43%", "bar": "43%", "buttons": []}),
    ({"phase": "download", "fraction": 0.426},
     {"text": "Downloading Quorvel\u2026 43%", "bar": "43%", "buttons": []}),
    ({"phase": "verify"}, {"text": "Checking the update\u2026", "bar": None, "buttons": []}),
    ({"phase": "ready", "version": "1.2", "notes": "<b>Faster</b> & safer"},
     {"text": "Quorvel 1.2 is ready.<b>Faster</b> & safer"
              "It installs when you close the window or quit. Updating now reloads the page, so the vault locks."
              "Update nowLater",
      "bar": None, "buttons": ["Update now", "Later"]}),
    ({"phase": "waiting"},
     {"text": "Save your changes first: the update installs once nothing is unsaved.OK", "bar": None,
      "buttons": ["OK"]}),
    ({"phase": "install"}, {"text": "Updating Quorvel\u2026", "bar": "50%", "buttons": []}),
    ({"phase": "install", "fraction": 0.8}, {"text": "Updating Quorvel\u2026", "bar": "80%", "buttons": []}),
    ({"phase": "done", "version": "1.3"}, {"text": "Quorvel was updated to 1.3.", "bar": None, "buttons": []}),
    ({"phase": "failed", "error": "<img src=x>"},
     {"text": "The update did not install: <img src=x>Close", "bar": None, "buttons": ["Close"]}),
    ({"phase": "failed"}, {"text": "The update did not install: unknown errorClose", "bar": None, "buttons": ["Close"]}),
    ({"phase": "later"}, None),
    ({}, None),
]

DESCRIBE = """
const describe = () => {
  const el = document.getElementById('qv-update-banner');
  if (!el) return null;
  const bar = el.querySelector('div > div[style*="width"]');
  return {text: el.textContent, bar: bar ? bar.style.width : null,
          buttons: [...el.querySelectorAll('button')].map(b => b.textContent)};
};
"""


def test_each_phase_renders_as_text_with_escaped_values(session):
    session.app.start()
    session.ferrow.wait_for(r"^GET /_route")
    # Reports travel as separate requests and may reach the server out of order.
    script = DESCRIBE + "".join(
        f"window.__qvBanner({json.dumps(state)}); qvReport('banner', {{i: {i}, shown: describe()}});"
        for i, (state, _) in enumerate(CASES))
    session.ferrow.page_do(script)
    seen = sorted(session.ferrow.wait_event("banner", count=len(CASES)), key=lambda r: r["i"])
    for (state, expected), got in zip(CASES, seen):
        assert got["shown"] == expected, state


def test_update_now_posts_the_install_request_and_closes_the_banner(session):
    session.app.start()
    session.ferrow.wait_for(r"^GET /_route")
    session.ferrow.page_do(DESCRIBE + """
const posted = [];
const channel = window.webkit.messageHandlers.qv;
const post = channel.postMessage;
channel.postMessage = (m) => { posted.push(m.type); post.call(channel, m); };
window.__qvBanner({phase: 'ready', version: '2.0'});
document.querySelector('#qv-update-banner button[data-qv=install]').click();
qvReport('clicked', {posted, banner: describe()});
window.__qvBanner({phase: 'done', version: '2.0'});
window.__qvBanner({phase: 'verify'});
setTimeout(() => qvReport('later', describe()), 8500);
""")
    assert session.ferrow.wait_event("clicked") == [{"posted": ["update-install"], "banner": None}]
    # A new state cancels the "done" banner's removal timer.
    assert session.ferrow.wait_event("later")[0]["text"] == "Checking the update\u2026"
