// Dashboard tooltips: one floating box under the hovered lamp or label row.
(function () {
  'use strict';
  var EDGE = 8, GAP = 6;
  var tip = document.createElement('div');
  tip.className = 'th-tooltip stock-float-tip';
  tip.hidden = true;
  document.body.appendChild(tip);

  function show(el) {
    tip.textContent = el.getAttribute('data-tooltip');
    tip.hidden = false;
    var r = el.getBoundingClientRect();
    var w = tip.offsetWidth;
    var left = r.left + r.width / 2 - w / 2;
    var max = document.documentElement.clientWidth - EDGE - w;
    if (left > max) left = max;
    if (left < EDGE) left = EDGE;
    tip.style.left = (left + window.scrollX) + 'px';
    tip.style.top = (r.bottom + GAP + window.scrollY) + 'px';
  }

  document.querySelectorAll('[data-tooltip]').forEach(function (el) {
    el.addEventListener('mouseenter', function () { show(el); });
    el.addEventListener('mouseleave', function () { tip.hidden = true; });
    el.addEventListener('focus', function () { show(el); });
    el.addEventListener('blur', function () { tip.hidden = true; });
  });
})();
