// The dependants dialog of the master data pages: it opens with the keyboard inside it, so
// arrow keys and Page Down scroll its list, and Escape answers it like "Abbrechen".
(function () {
  'use strict';
  var dialog = document.querySelector('.modal-overlay .modal');
  if (!dialog) return;
  var cancel = dialog.querySelector('.modal-actions a');
  var body = dialog.querySelector('.modal-body');
  if (body) body.focus({ preventScroll: true });
  document.addEventListener('keydown', function (e) {
    if (e.key !== 'Escape' || !cancel) return;
    e.preventDefault();
    window.location.assign(cancel.href);
  });
})();
