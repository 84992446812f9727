// Pinboard: "Leere anzeigen", the two sort modes, the place on the board across a form post,
// the pins' tooltips, and for writers the context menus of pins and boxes. A pin's status and
// sold flag are its classes ("pin lagernd sold"), its id is in its link, its stand days, FIN
// and notes in data-t ("412 WB10… notes"); a box's model and colour ids are in its id
// ("box-12-3"). Empty boxes come as a list on their column (data-empty) and are built here
// the first time they are shown.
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
  // The place on the board: the scroll position and, when a box was acted on, where that box
  // was in the window. Boxes far from the window are not laid out and count with an estimated
  // height (style.css), so after the reload the box, not the scroll position, is what comes
  // back to the same place.
  function saveScroll(box) {
    var place = { y: window.scrollY };
    if (box && box.id) {
      place.box = box.id;
      place.top = box.getBoundingClientRect().top;
    }
    store('sessionStorage', SCROLL_KEY, JSON.stringify(place));
  }

  // Sorting within each column.
  var buttons = document.querySelectorAll('.pinnwand-sort-btn');
  // "model colour" from the box's header (manufacturer, model, colour), compared in German
  // order (Ä beside A, case not counted), as the server sends the boxes.
  var GERMAN = new Intl.Collator('de', { sensitivity: 'base' });
  function modelKey(box) {
    var names = box.firstElementChild.children;
    return names[1].textContent + ' ' + names[2].textContent;
  }
  function pinCount(box) { return box.children[1].children.length; }
  function applySort(mode) {
    if (mode !== 'count') mode = 'alpha';
    board.querySelectorAll('.pinnwand-boxes').forEach(function (col) {
      var boxes = Array.prototype.slice.call(col.children).map(function (b, i) {
        return { el: b, at: i, model: modelKey(b), count: mode === 'count' ? pinCount(b) : 0 };
      });
      var sorted = boxes.slice().sort(function (a, b) {
        if (b.count !== a.count) return b.count - a.count;
        var byName = GERMAN.compare(a.model, b.model);
        if (byName !== 0) return byName;
        return a.at - b.at;
      });
      // The server sends the boxes in the order of "A–Z": a column already in order stays
      // untouched instead of being rebuilt.
      if (sorted.every(function (b, i) { return b.at === i; })) return;
      sorted.forEach(function (b) { col.appendChild(b.el); });
    });
    buttons.forEach(function (btn) {
      btn.classList.toggle('active', btn.getAttribute('data-sort') === mode);
    });
  }
  buttons.forEach(function (btn) {
    btn.addEventListener('click', function () {
      sortMode = btn.getAttribute('data-sort');
      store('localStorage', SORT_KEY, sortMode);
      applySort(sortMode);
    });
  });

  // Show empty boxes: built from their columns' lists the first time, then sorted in.
  var showEmpty = document.getElementById('pinnwand-show-empty');
  function buildEmpty() {
    board.querySelectorAll('.pinnwand-boxes[data-empty]').forEach(function (col) {
      var list = col.getAttribute('data-empty');
      col.removeAttribute('data-empty');
      if (!list) return;
      var manufacturer = col.previousElementSibling.textContent;
      list.split('\n').forEach(function (line) {
        var f = line.split('\t');
        var box = document.createElement('div');
        box.className = 'pinnwand-box pinnwand-box-empty';
        box.id = 'box-' + f[0];
        var header = document.createElement('header');
        [manufacturer, f[1], f[2]].forEach(function (text, i) {
          if (i > 0) header.appendChild(document.createTextNode(' '));
          var span = document.createElement('span');
          span.textContent = text;
          header.appendChild(span);
        });
        var footer = document.createElement('footer');
        footer.textContent = '0 Fahrzeuge';
        box.appendChild(header);
        box.appendChild(document.createElement('div'));
        box.appendChild(footer);
        col.appendChild(box);
      });
    });
  }
  var sortMode = load('localStorage', SORT_KEY) || 'alpha';
  function applyEmpty(on) {
    if (on) buildEmpty();
    board.classList.toggle('show-empty', on);
  }
  if (showEmpty) {
    showEmpty.checked = load('localStorage', EMPTY_KEY) === '1';
    applyEmpty(showEmpty.checked);
    showEmpty.addEventListener('change', function () {
      store('localStorage', EMPTY_KEY, showEmpty.checked ? '1' : '0');
      applyEmpty(showEmpty.checked);
      applySort(sortMode);
    });
  }
  applySort(sortMode);

  // A pin's tooltip, written when it is first pointed at or focused.
  var LABELS = { nicht_vorhanden: 'Nicht vorhanden', bestellt: 'Bestellt', lagernd: 'Lagernd', vorfuehrer: 'Vorführer' };
  function addTitle(e) {
    var p = e.target;
    if (!p.classList || !p.classList.contains('pin') || p.hasAttribute('title')) return;
    var status = p.classList[1] || '';
    var tip = LABELS[status] || status;
    if (p.classList.contains('sold')) tip += ' · Verkauft';
    var t = p.getAttribute('data-t');
    if (t !== null) {
      var i = t.indexOf(' '), j = t.indexOf(' ', i + 1);
      var days = t.slice(0, i), vin = j < 0 ? t.slice(i + 1) : t.slice(i + 1, j), notes = j < 0 ? '' : t.slice(j + 1);
      if (vin) tip += ' · FIN ' + vin;
      if (days) tip += ' · ' + days + (days === '1' ? ' Standtag' : ' Standtage');
      if (notes) tip += ' · ' + notes;
    }
    p.setAttribute('title', tip);
  }
  board.addEventListener('mouseover', addTitle);
  board.addEventListener('focusin', addTitle);

  // The pins link to the vehicle pages, which come back here: they learn that as they are used.
  function addBack(e) {
    var a = e.target.closest && e.target.closest('a.pin');
    if (a && !/[?&]back=/.test(a.getAttribute('href'))) a.setAttribute('href', a.getAttribute('href') + '?back=/pinnwand');
  }
  board.addEventListener('click', addBack, true);
  board.addEventListener('auxclick', addBack, true);
  board.addEventListener('contextmenu', addBack, true);

  // The place: remembered just before a form is sent (the menus name their box), restored
  // once after loading.
  document.addEventListener('submit', function () { saveScroll(null); }, true);
  var saved = load('sessionStorage', SCROLL_KEY);
  if (saved !== null) {
    try { window.sessionStorage.removeItem(SCROLL_KEY); } catch (e) { /* ignore */ }
    var place = null;
    try { place = JSON.parse(saved); } catch (e) { place = null; }
    if (typeof place === 'number') place = { y: place };
    if (place && typeof place === 'object') {
      var placeBox = place.box ? document.getElementById(place.box) : null;
      var toBox = function () {
        if (!placeBox || typeof place.top !== 'number') return;
        var off = placeBox.getBoundingClientRect().top - place.top;
        if (Math.abs(off) >= 1) window.scrollBy(0, off);
      };
      var restore = function () {
        window.scrollTo(0, Number(place.y) || 0);
        toBox();
      };
      // The board is held back for the first frame (pinnwand.html); its place needs it laid out.
      document.documentElement.classList.remove('pinnwand-later');
      restore();
      if (document.readyState !== 'complete') window.addEventListener('load', restore);
      // The boxes that come near the window are laid out in the next frames and take their
      // real height; the browser keeps some element in view in place, not necessarily one of
      // the box's column. So the box is put back for a few frames, unless the person scrolls.
      var frames = 12;
      var stop = function () { frames = 0; };
      ['wheel', 'touchstart', 'keydown', 'mousedown'].forEach(function (ev) {
        window.addEventListener(ev, stop, { passive: true, once: true });
      });
      var settle = function () {
        if (frames-- <= 0) return;
        toBox();
        window.requestAnimationFrame(settle);
      };
      if (placeBox) window.requestAnimationFrame(settle);
    }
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

  function send(form, at) {
    saveScroll(at);
    form.submit();
  }

  board.addEventListener('contextmenu', function (e) {
    var p = e.target.closest('.pin');
    if (p) {
      e.preventDefault();
      pin = p;
      window.orvexCtx.markVehicle(pinMenu, soldItem, p.classList[1] || '', p.classList.contains('sold'));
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
    var id = (/^\/vehicles\/(\d+)\//.exec(pin.getAttribute('href')) || ['', ''])[1];
    window.orvexCtx.closeAll();
    var at = pin.closest('.pinnwand-box');
    if (item.hasAttribute('data-status')) {
      statusForm.action = '/vehicles/' + id + '/status';
      statusForm.elements.status.value = item.dataset.status;
      send(statusForm, at);
    } else {
      soldForm.action = '/vehicles/' + id + '/sold';
      soldForm.elements.sold.value = pin.classList.contains('sold') ? '0' : '1';
      send(soldForm, at);
    }
  });

  boxMenu.addEventListener('click', function (e) {
    var item = e.target.closest('.ctx-item');
    if (!item || !box) return;
    window.orvexCtx.closeAll();
    var ids = /^box-(\d+)-(\d+)$/.exec(box.id) || ['', '', ''];
    newForm.elements.model_id.value = ids[1];
    newForm.elements.color_id.value = ids[2];
    newForm.elements.lifecycle_status.value = item.dataset.newStatus;
    newForm.elements.sold.value = item.dataset.newSold;
    newForm.elements.notes.value = '';
    send(newForm, box);
  });
})();
