// Context menus of the stock pages: one open at a time, placed at the mouse and kept 8 px
// inside the window; a click elsewhere or Escape closes it.
(function () {
  'use strict';
  if (window.orvexCtx) return;
  var EDGE = 8;
  var menus = [];

  function closeAll() {
    menus.forEach(function (m) { m.hidden = true; });
  }

  function open(menu, x, y) {
    closeAll();
    if (menus.indexOf(menu) < 0) menus.push(menu);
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
      item.classList.toggle('ctx-item-active', item.dataset.status === status);
    });
    soldItem.textContent = sold ? '✓ Verkauft' : 'Verkauft';
    soldItem.classList.toggle('ctx-item-active', sold);
  }

  function register(menu) {
    if (menu && menus.indexOf(menu) < 0) menus.push(menu);
  }

  document.addEventListener('click', function (e) {
    menus.forEach(function (m) {
      if (!m.hidden && !m.contains(e.target)) m.hidden = true;
    });
  });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape') closeAll();
  });
  window.addEventListener('scroll', closeAll, { passive: true });

  window.orvexCtx = { open: open, closeAll: closeAll, register: register, markVehicle: markVehicle };
})();
