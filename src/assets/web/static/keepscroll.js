// Pages whose own forms answer with the same page (the models page's toggles, create and
// delete): the scroll position is taken just before a form is sent and given back once when
// the answer shows the same address, so the person stays at the row they changed.
(function () {
  'use strict';
  var KEY = 'orvex.keepscroll';
  function here() { return window.location.pathname + window.location.search; }
  // The one-time message parameters do not make another page.
  function page(address) { return address.replace(/[?&](ok|warn|err)=[^&]*/g, '').replace(/^([^?]*)&/, '$1?'); }

  document.addEventListener('submit', function (e) {
    var form = e.target;
    if (!form || form.method !== 'post') return;
    try {
      window.sessionStorage.setItem(KEY, JSON.stringify({ at: page(here()), y: window.scrollY }));
    } catch (err) { /* storage unavailable */ }
  }, true);

  var saved = null;
  try {
    saved = JSON.parse(window.sessionStorage.getItem(KEY) || 'null');
    window.sessionStorage.removeItem(KEY);
  } catch (err) { saved = null; }
  if (saved && saved.at === page(here())) {
    var y = Number(saved.y) || 0;
    window.scrollTo(0, y);
    if (document.readyState !== 'complete') {
      window.addEventListener('load', function () { window.scrollTo(0, y); });
    }
  }
})();
