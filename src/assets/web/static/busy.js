// Long form actions (a backup, a restore, an upload of hundreds of megabytes) show that they
// are running: the submit button of a form with data-busy takes that text and is disabled, so
// nobody waits in front of an unchanged page or sends the action twice.
(function () {
  'use strict';
  // Bubbling phase: runs after the confirmation of confirm.js, which may cancel the submit.
  document.addEventListener('submit', function (ev) {
    var form = ev.target;
    if (!(form instanceof HTMLFormElement) || ev.defaultPrevented) return;
    var text = form.getAttribute('data-busy');
    if (!text) return;
    var buttons = form.querySelectorAll('button[type="submit"]');
    // Disabled only after the submit has started: a disabled button's form is still sent.
    window.setTimeout(function () {
      buttons.forEach(function (b) {
        if (!b.hasAttribute('data-idle')) b.setAttribute('data-idle', b.textContent);
        b.textContent = text;
        b.disabled = true;
      });
      form.setAttribute('aria-busy', 'true');
    }, 0);
  });
  // Coming back through the browser's history shows the page as it was left: idle again.
  window.addEventListener('pageshow', function () {
    document.querySelectorAll('form[data-busy]').forEach(function (form) {
      form.removeAttribute('aria-busy');
      form.querySelectorAll('button[data-idle]').forEach(function (b) {
        b.textContent = b.getAttribute('data-idle');
        b.removeAttribute('data-idle');
        b.disabled = false;
      });
    });
  });
})();
