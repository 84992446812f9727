// Context menus of the stock pages: one open at a time, placed at the mouse and kept 8 px
// inside the window; a click elsewhere or Escape closes it. From the keyboard the entries are
// a menu: Up and Down move between them (round the ends), Home and End go to the first and
// the last, Enter or Space activates one (they are buttons), Escape closes the menu and gives
// the focus back to what had it when the menu opened (the row), and Tab closes it and moves on
// from there.
(function () {
  'use strict';
  if (window.orvexCtx) return;
  var EDGE = 8;
  var menus = [];
  var opener = null;  // what had the focus when the open menu opened

  function items(menu) {
    return Array.prototype.slice.call(menu.querySelectorAll('.ctx-item')).filter(function (item) {
      return !item.hidden && !item.disabled;
    });
  }

  function prepare(menu) {
    menu.setAttribute('role', 'menu');
    menu.querySelectorAll('.ctx-item').forEach(function (item) {
      item.setAttribute('role', 'menuitem');
      item.tabIndex = -1;
    });
  }

  function openMenu() {
    for (var i = 0; i < menus.length; i++) if (!menus[i].hidden) return menus[i];
    return null;
  }

  function closeAll() {
    menus.forEach(function (m) { m.hidden = true; });
  }

  // Closes the open menu and puts the focus back where it was before.
  function closeToOpener() {
    var back = opener;
    closeAll();
    opener = null;
    if (back && back !== document.body && document.contains(back) && back.focus) back.focus();
  }

  function register(menu) {
    if (menu && menus.indexOf(menu) < 0) {
      menus.push(menu);
      prepare(menu);
    }
  }

  function open(menu, x, y) {
    closeAll();
    register(menu);
    opener = document.activeElement;
    menu.style.left = '0px';
    menu.style.top = '0px';
    menu.hidden = false;
    var w = menu.offsetWidth, h = menu.offsetHeight;
    var left = x, top = y;
    if (left + w > window.innerWidth - EDGE) left -= w;
    if (top + h > window.innerHeight - EDGE) top -= h;
    if (left < 0) left = 0;
    if (top < 0) top = 0;
    menu.style.left = left + 'px';
    menu.style.top = top + 'px';
  }

  // Marks a vehicle menu for its vehicle: the current status entry and the sold entry, which
  // reads "✓ Verkauft" when the vehicle is sold.
  function markVehicle(menu, soldItem, status, sold) {
    menu.querySelectorAll('[data-status]').forEach(function (item) {
      var on = item.dataset.status === status;
      item.classList.toggle('ctx-item-active', on);
      item.setAttribute('aria-current', on ? 'true' : 'false');
    });
    soldItem.textContent = sold ? '✓ Verkauft' : 'Verkauft';
    soldItem.classList.toggle('ctx-item-active', sold);
  }

  document.addEventListener('click', function (e) {
    menus.forEach(function (m) {
      if (!m.hidden && !m.contains(e.target)) m.hidden = true;
    });
  });

  document.addEventListener('keydown', function (e) {
    var menu = openMenu();
    if (!menu) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      closeToOpener();
      return;
    }
    if (e.key === 'Tab') {
      closeToOpener();  // the browser's Tab then moves on from the opener
      return;
    }
    var list = items(menu);
    if (list.length === 0) return;
    var at = list.indexOf(document.activeElement);
    var next = -1;
    if (e.key === 'ArrowDown') next = at < 0 ? 0 : (at + 1) % list.length;
    else if (e.key === 'ArrowUp') next = at < 0 ? list.length - 1 : (at - 1 + list.length) % list.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = list.length - 1;
    if (next < 0) return;
    e.preventDefault();  // no page scrolling under the menu
    list[next].focus();
  });
  window.addEventListener('scroll', closeAll, { passive: true });

  window.orvexCtx = { open: open, closeAll: closeAll, register: register, markVehicle: markVehicle };
})();
