// Phones: the list's filters fold behind one button that says how many are set; the button
// only shows below 768 px (the stylesheet), so wider windows keep the open filter bar.
(function () {
  'use strict';
  var form = document.getElementById('vehicle-filters');
  if (!form) return;
  var set = 0;
  form.querySelectorAll('select').forEach(function (s) { if (s.value !== '') set += 1; });
  var button = document.createElement('button');
  button.type = 'button';
  button.className = 'button button-secondary filters-toggle';
  button.setAttribute('aria-controls', 'vehicle-filters');
  button.setAttribute('aria-expanded', 'false');
  button.textContent = set > 0 ? 'Filter (' + set + ' aktiv)' : 'Filter';
  button.addEventListener('click', function () {
    var open = form.classList.toggle('filters-open');
    button.setAttribute('aria-expanded', open ? 'true' : 'false');
  });
  form.parentNode.insertBefore(button, form);
})();
