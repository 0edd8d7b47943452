(() => {
  if (window.__qvShim) return;
  window.__qvShim = true;

  const post = (m) => {
    try {
      window.webkit.messageHandlers.qv.postMessage(m);
    } catch (e) {
      // No channel (a page opened outside the app): nothing to tell.
    }
  };

  document.documentElement.classList.add('mac-app', 'glass');

  let seq = 0;
  const waiting = new Map();
  window.__qvReply = (id, value, error) => {
    const pending = waiting.get(id);
    if (!pending) return;
    waiting.delete(id);
    if (error) pending.reject(new Error(error));
    else pending.resolve(value);
  };
  window.quorvelDesktop = {
    mac: true,
    call(name, args = {}) {
      return new Promise((resolve, reject) => {
        // No channel: the web process's extension is of another build than
        // the program, which was updated under it, and installed none.
        if (!window.webkit?.messageHandlers?.qv) {
          reject(new Error('Quorvel was updated. Restart it to use the new version.'));
          return;
        }
        const id = ++seq;
        waiting.set(id, { resolve, reject });
        post({ type: 'call', id, name, args });
      });
    },
  };

  // A blob address that the page revokes right after its click can lose the
  // race with the web view's own download, so the bytes are read at once and
  // the application asks where to save them.
  const grab = (a) => {
    const href = a.href || '';
    if (!a.hasAttribute('download') || !/^(blob|data):/.test(href)) return false;
    const name = a.getAttribute('download') || 'download';
    fetch(href)
      .then((r) => r.blob())
      .then((blob) => new Promise((resolve, reject) => {
        const reader = new FileReader();
        reader.onload = () => resolve(reader.result);
        reader.onerror = () => reject(reader.error);
        reader.readAsDataURL(blob);
      }))
      .then((url) => {
        const text = String(url);
        const comma = text.indexOf(',');
        post({ type: 'save', name, data: comma < 0 ? '' : text.slice(comma + 1) });
      })
      .catch((e) => console.error('Quorvel: could not save', e));
    return true;
  };
  const click = HTMLAnchorElement.prototype.click;
  HTMLAnchorElement.prototype.click = function () {
    if (!grab(this)) click.call(this);
  };
  document.addEventListener('click', (e) => {
    const a = e.target && e.target.closest ? e.target.closest('a[download]') : null;
    if (a && grab(a)) e.preventDefault();
  }, true);

  let hideTimer = null;
  window.__qvBanner = (s) => {
    s = s || {};
    let el = document.getElementById('qv-update-banner');
    if (!el) {
      el = document.createElement('div');
      el.id = 'qv-update-banner';
      el.setAttribute('role', 'status');
      // Never taller than the window, whatever a state carries: the notes
      // scroll within their own bounded box, and anything else long scrolls
      // within the banner. Long words break only where they would overflow
      // ("anywhere" would make a megabyte of text cost half a minute of
      // layout, since it changes the text's smallest width).
      el.style.cssText = 'position:fixed;right:16px;bottom:16px;z-index:2147483647;max-width:360px;' +
        'max-height:calc(100vh - 32px);overflow:auto;overflow-wrap:break-word;box-sizing:border-box;' +
        'padding:12px 14px;border-radius:12px;font:13px/1.4 -apple-system,BlinkMacSystemFont,sans-serif;' +
        'background:rgba(28,28,30,.96);color:#f5f5f7;box-shadow:0 8px 30px rgba(0,0,0,.35);' +
        'border:1px solid rgba(255,255,255,.12)';
      (document.body || document.documentElement).appendChild(el);
    }
    if (hideTimer) {
      clearTimeout(hideTimer);
      hideTimer = null;
    }
    const esc = (t) => (t === null || t === undefined ? '' : String(t)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;'));
    const v = s.version ? ' ' + esc(s.version) : '';
    const round = (f) => Math.round((f || 0) * 100);
    const pct = round(s.fraction);
    const bar = (f) => '<div style="margin-top:8px;height:4px;border-radius:2px;background:rgba(255,255,255,.15)">' +
      '<div style="height:4px;border-radius:2px;background:#0a84ff;width:' + round(f) + '%"></div></div>';
    const btn = (id, label, primary) => '<button data-qv="' + id + '" style="' +
      'font:inherit;font-weight:600;margin:10px 8px 0 0;' +
      'padding:5px 12px;border-radius:8px;cursor:pointer;border:1px solid ' +
      (primary ? '#0a84ff' : 'rgba(255,255,255,.25)') + ';' +
      'background:' + (primary ? '#0a84ff' : 'transparent') + ';color:#fff">' + label + '</button>';
    let html;
    switch (s.phase) {
      case 'download':
        html = 'Downloading Quorvel' + v + '\u2026 ' + pct + '%' + bar(s.fraction || 0);
        break;
      case 'verify':
        html = 'Checking the update\u2026';
        break;
      case 'ready':
        html = '<b>Quorvel' + v + ' is ready.</b>' +
          (s.notes ? '<div data-qv="notes" style="opacity:.8;margin-top:4px;max-height:min(40vh,240px);' +
            'overflow:auto">' + esc(s.notes) + '</div>' : '') +
          '<div style="opacity:.7;margin-top:4px">It installs when you close the window or quit. ' +
          'Updating now reloads the page, so the vault locks.</div>' +
          btn('install', 'Update now', true) + btn('later', 'Later', false);
        break;
      case 'waiting':
        html = 'Save your changes first: the update installs once nothing is unsaved.' + btn('later', 'OK', false);
        break;
      case 'install':
        html = 'Updating Quorvel\u2026' + bar(s.fraction || 0.5);
        break;
      case 'done':
        html = 'Quorvel was updated to' + v + '.';
        hideTimer = setTimeout(() => el.remove(), 8000);
        break;
      case 'failed':
        html = 'The update did not install: ' + esc(s.error || 'unknown error') + btn('later', 'Close', false);
        break;
      default:
        el.remove();
        return;
    }
    el.innerHTML = html;
    el.querySelectorAll('button[data-qv]').forEach((b) => {
      b.addEventListener('click', () => {
        if (b.getAttribute('data-qv') === 'install') post({ type: 'update-install' });
        el.remove();
      });
    });
  };
})();
