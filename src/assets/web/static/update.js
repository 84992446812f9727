// System update page: follows a running installation. Polls the status every two seconds,
// shows the download progress, rides out the restart of the server and reports the new
// version once the restarted program answers.
(function () {
  'use strict';
  const box = document.getElementById('update-progress');
  if (!box) return;
  const state = box.dataset.state;
  if (state !== 'downloading' && state !== 'installing') return;

  const target = box.dataset.target;
  const fill = document.getElementById('update-bar-fill');
  const msg = document.getElementById('update-msg');
  let wasDown = false;  // a poll failed: the server went away for the restart

  function show(percent, text) {
    fill.style.width = percent + '%';
    msg.textContent = text;
  }

  function again() {
    setTimeout(poll, 2000);
  }

  async function poll() {
    let s;
    try {
      const res = await fetch('/admin/update/status', { credentials: 'same-origin', cache: 'no-store' });
      if (!res.ok) throw new Error(String(res.status));
      s = await res.json();
    } catch (e) {
      wasDown = true;
      show(100, 'ORVEX wird neu gestartet …');
      again();
      return;
    }
    if (s.current === target) {
      location.href = '/admin/update?ok=' + encodeURIComponent('ORVEX läuft jetzt mit Version ' + target + '.');
      return;
    }
    if (s.state === 'error' || (wasDown && s.state === '')) {
      location.reload();
      return;
    }
    if (s.state === 'downloading') {
      show(s.progress, s.message + ' ' + s.progress + ' %');
    } else if (s.state === 'installing') {
      show(100, s.message);
    }
    again();
  }

  setTimeout(poll, 1000);
})();
