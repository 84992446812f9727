// Keeps the person's place on the vehicle list across a change: the vehicle pages and the
// list's own forms learn the list address (its filters) to come back to, the scroll position
// is kept for that address, and the answer's highlighted row ("hl") is marked and brought into
// view. The one-time parameters are then taken out of the address bar, so a reload shows the
// plain list again.
(function () {
  'use strict';
  var PLACE_KEY = 'orvex.vehicles.place';
  var ONCE = ['ok', 'warn', 'err', 'hl'];

  // The list address without the one-time parameters.
  function listAddress() {
    var params = new URLSearchParams(window.location.search);
    ONCE.forEach(function (k) { params.delete(k); });
    var q = params.toString();
    return window.location.pathname + (q ? '?' + q : '');
  }

  function save(key, value) {
    try { window.sessionStorage.setItem(key, value); } catch (e) { /* storage unavailable */ }
  }
  function load(key) {
    try { return window.sessionStorage.getItem(key); } catch (e) { return null; }
  }

  var here = listAddress();

  // Forms sent by script (the context menu) carry the address from the start; forms the
  // person sends (delete) get it as they go.
  function markForms() {
    document.querySelectorAll('input[type=hidden][name=redirect]').forEach(function (input) {
      input.value = here;
    });
  }
  document.addEventListener('submit', function (e) {
    var form = e.target;
    if (!form || form.method !== 'post' || form.elements.redirect) return;
    if (!/^\/vehicles\/\d+\/delete$/.test(form.getAttribute('action') || '')) return;
    var input = document.createElement('input');
    input.type = 'hidden';
    input.name = 'redirect';
    input.value = here;
    form.appendChild(input);
  }, true);

  // Links to the form, the protocol and "new" take the address along as "back".
  var VEHICLE_LINK = /^\/vehicles\/(new|\d+\/edit|\d+\/protocol)$/;
  function addBack(e) {
    var a = e.target.closest && e.target.closest('a[href]');
    if (!a) return;
    var href = a.getAttribute('href');
    if (!VEHICLE_LINK.test(href)) return;
    a.setAttribute('href', href + '?back=' + encodeURIComponent(here));
  }
  document.addEventListener('click', addBack, true);
  document.addEventListener('auxclick', addBack, true);
  document.addEventListener('contextmenu', addBack, true);

  // The scroll position belongs to the address it was taken on.
  window.addEventListener('pagehide', function () {
    save(PLACE_KEY, JSON.stringify({ at: here, y: window.scrollY }));
  });

  function restore() {
    var params = new URLSearchParams(window.location.search);
    var hl = params.get('hl');
    var had = ONCE.some(function (k) { return params.has(k); });
    var saved = null;
    try { saved = JSON.parse(load(PLACE_KEY) || 'null'); } catch (e) { saved = null; }
    // The answer's message floats over the list instead of pushing it down, so the rows stay
    // where they were and the message is seen wherever the list is scrolled to.
    var flash = document.querySelector('.content > .flash');
    if (had && flash) flash.classList.add('flash-toast');
    if (had && saved && saved.at === here) window.scrollTo(0, Number(saved.y) || 0);
    if (hl && /^\d+$/.test(hl)) {
      var row = document.querySelector('tr.vehicle-row[data-id="' + hl + '"]');
      if (row) {
        row.classList.add('row-highlight');
        var box = row.getBoundingClientRect();
        if (box.top < 0 || box.bottom > window.innerHeight) {
          row.scrollIntoView({ block: 'center' });
        }
      }
    }
    if (had && window.history && window.history.replaceState) {
      window.history.replaceState(window.history.state, '', here);
    }
  }

  markForms();
  // The list lays out its later rows only once it has grouped them (vehicles.js).
  if (window.orvexList) window.orvexList.ready(restore);
  else restore();
})();
