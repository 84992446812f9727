// Asks the browser confirmation named in a form's data-confirm attribute before it is sent.
// Kept out of the pages so that no page carries inline script.
(function () {
  'use strict';
  document.addEventListener('submit', function (ev) {
    var form = ev.target;
    if (!(form instanceof HTMLFormElement)) return;
    var question = form.getAttribute('data-confirm');
    if (question && !window.confirm(question)) {
      ev.preventDefault();
    }
  }, true);
})();
