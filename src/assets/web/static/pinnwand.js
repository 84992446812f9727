// Pinboard: "Leere anzeigen", the two sort modes, the scroll position across a form post, and
// for writers the context menus of pins and boxes.
(function () {
  'use strict';
  var SCROLL_KEY = 'orvex.pinnwand.scrollY';
  var EMPTY_KEY = 'orvex.pinnwand.showEmpty';
  var SORT_KEY = 'orvex.pinnwand.sort';
  var board = document.getElementById('pinnwand-board');
  if (!board) return;

  function store(kind, key, value) {
    try { window[kind].setItem(key, value); } catch (e) { /* storage unavailable */ }
  }
  function load(kind, key) {
    try { return window[kind].getItem(key); } catch (e) { return null; }
  }
  function saveScroll() { store('sessionStorage', SCROLL_KEY, String(window.scrollY)); }

  // Show empty boxes.
  var showEmpty = document.getElementById('pinnwand-show-empty');
  function applyEmpty(on) { board.classList.toggle('show-empty', on); }
  if (showEmpty) {
    showEmpty.checked = load('localStorage', EMPTY_KEY) === '1';
    applyEmpty(showEmpty.checked);
    showEmpty.addEventListener('change', function () {
      store('localStorage', EMPTY_KEY, showEmpty.checked ? '1' : '0');
      applyEmpty(showEmpty.checked);
    });
  }

  // Sorting within each column.
  var buttons = document.querySelectorAll('.pinnwand-sort-btn');
  function modelKey(box) { return (box.getAttribute('data-model') || '').toLowerCase(); }
  function applySort(mode) {
    if (mode !== 'count') mode = 'alpha';
    board.querySelectorAll('.pinnwand-boxes').forEach(function (col) {
      var boxes = Array.prototype.slice.call(col.querySelectorAll(':scope > .pinnwand-box'));
      boxes.sort(function (a, b) {
        if (mode === 'count') {
          var d = Number(b.getAttribute('data-count')) - Number(a.getAttribute('data-count'));
          if (d !== 0) return d;
        }
        var ka = modelKey(a), kb = modelKey(b);
        return ka < kb ? -1 : (ka > kb ? 1 : 0);
      });
      boxes.forEach(function (b) { col.appendChild(b); });
    });
    buttons.forEach(function (btn) {
      btn.classList.toggle('active', btn.getAttribute('data-sort') === mode);
    });
  }
  buttons.forEach(function (btn) {
    btn.addEventListener('click', function () {
      var mode = btn.getAttribute('data-sort');
      store('localStorage', SORT_KEY, mode);
      applySort(mode);
    });
  });
  applySort(load('localStorage', SORT_KEY) || 'alpha');

  // Scroll position: remembered just before any form is sent, restored once after loading.
  document.addEventListener('submit', saveScroll, true);
  var saved = load('sessionStorage', SCROLL_KEY);
  if (saved !== null) {
    try { window.sessionStorage.removeItem(SCROLL_KEY); } catch (e) { /* ignore */ }
    var y = Number(saved) || 0;
    var restore = function () { window.scrollTo(0, y); };
    restore();
    if (document.readyState !== 'complete') window.addEventListener('load', restore);
  }

  // Context menus (present only for writers).
  var pinMenu = document.getElementById('pin-ctx');
  var boxMenu = document.getElementById('box-ctx');
  if (!pinMenu || !boxMenu || !window.orvexCtx) return;
  window.orvexCtx.register(pinMenu);
  window.orvexCtx.register(boxMenu);
  var statusForm = document.getElementById('pin-status-form');
  var soldForm = document.getElementById('pin-sold-form');
  var newForm = document.getElementById('box-new-form');
  var soldItem = pinMenu.querySelector('[data-sold-toggle]');
  var pin = null, box = null;

  function send(form) { saveScroll(); form.submit(); }

  board.addEventListener('contextmenu', function (e) {
    var p = e.target.closest('.pin');
    if (p) {
      e.preventDefault();
      pin = p;
      window.orvexCtx.markVehicle(pinMenu, soldItem, p.dataset.status, p.dataset.sold === '1');
      window.orvexCtx.open(pinMenu, e.clientX, e.clientY);
      return;
    }
    var b = e.target.closest('.pinnwand-box');
    if (b) {
      e.preventDefault();
      box = b;
      window.orvexCtx.open(boxMenu, e.clientX, e.clientY);
    }
  });

  pinMenu.addEventListener('click', function (e) {
    var item = e.target.closest('.ctx-item');
    if (!item || !pin) return;
    var id = pin.dataset.id;
    window.orvexCtx.closeAll();
    if (item.hasAttribute('data-status')) {
      statusForm.action = '/vehicles/' + id + '/status';
      statusForm.elements.status.value = item.dataset.status;
      send(statusForm);
    } else {
      soldForm.action = '/vehicles/' + id + '/sold';
      soldForm.elements.sold.value = pin.dataset.sold === '1' ? '0' : '1';
      send(soldForm);
    }
  });

  boxMenu.addEventListener('click', function (e) {
    var item = e.target.closest('.ctx-item');
    if (!item || !box) return;
    window.orvexCtx.closeAll();
    newForm.elements.model_id.value = box.dataset.modelId;
    newForm.elements.color_id.value = box.dataset.colorId;
    newForm.elements.lifecycle_status.value = item.dataset.newStatus;
    newForm.elements.sold.value = item.dataset.newSold;
    newForm.elements.notes.value = '';
    send(newForm);
  });
})();
