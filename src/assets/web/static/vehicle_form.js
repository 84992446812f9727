// Vehicle form: the colour drop-down follows the chosen model, and the traffic light mirrors
// status and sold flag (the sale date and its reset button are usable only while sold).
(function () {
  'use strict';
  var form = document.getElementById('vehicle-form');
  if (!form) return;
  var model = document.getElementById('vf-model');
  var color = document.getElementById('vf-color');
  var lifecycle = document.getElementById('vf-lifecycle');
  var sold = document.getElementById('vf-sold');
  var soldAt = document.getElementById('vf-sold-at');
  var reset = document.getElementById('vf-reset');
  var soldBulb = document.getElementById('vf-bulb-sold');
  var statusBulbs = document.querySelectorAll('.vf-bulb[data-status]');
  var wantedColor = form.dataset.colorId || '';

  function setOptions(first, items) {
    while (color.options.length) color.remove(0);
    color.add(new Option(first, ''));
    items.forEach(function (c) {
      var opt = new Option(c.name, String(c.id));
      if (String(c.id) === wantedColor) opt.selected = true;
      color.add(opt);
    });
  }

  // Each request gets a number; only the answer to the newest one may fill the list, so a slow
  // answer for a model chosen before cannot offer that model's colours for the current one.
  var request = 0;

  function loadColors() {
    var id = model.value;
    var mine = ++request;
    if (!id) { setOptions('Erst Modell wählen', []); return; }
    fetch('/api/models/' + encodeURIComponent(id) + '/colors', { credentials: 'same-origin' })
      .then(function (resp) {
        if (!resp.ok) throw new Error('HTTP ' + resp.status);
        return resp.json();
      })
      .then(function (list) {
        if (mine !== request) return;
        if (!Array.isArray(list)) throw new Error('keine Liste');
        setOptions('Farbe wählen', list);
      })
      .catch(function () {
        if (mine === request) setOptions('Fehler beim Laden', []);
      });
  }

  function syncAmpel() {
    statusBulbs.forEach(function (b) {
      b.classList.toggle('on', b.dataset.status === lifecycle.value);
    });
    soldBulb.classList.toggle('on', sold.checked);
    soldAt.disabled = !sold.checked;
    if (reset) reset.disabled = !sold.checked;
  }

  model.addEventListener('change', function () {
    wantedColor = color.value || wantedColor;
    loadColors();
  });
  color.addEventListener('change', function () { wantedColor = color.value; });
  lifecycle.addEventListener('change', syncAmpel);
  sold.addEventListener('change', syncAmpel);

  statusBulbs.forEach(function (b) {
    b.addEventListener('click', function () {
      lifecycle.value = lifecycle.value === b.dataset.status ? 'nicht_vorhanden' : b.dataset.status;
      syncAmpel();
    });
  });
  soldBulb.addEventListener('click', function () {
    sold.checked = !sold.checked;
    syncAmpel();
  });

  // FIN: the same rule as the server's, shown while typing (the server decides on saving).
  var vin = document.getElementById('vf-vin');
  var vinHint = document.getElementById('vf-vin-hint');
  var VIN_LETTERS = 'ABCDEFGHJKLMNPRSTUVWXYZ';
  var VIN_VALUES = [1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 7, 9, 2, 3, 4, 5, 6, 7, 8, 9];
  var VIN_WEIGHTS = [8, 7, 6, 5, 4, 3, 2, 10, 0, 9, 8, 7, 6, 5, 4, 3, 2];
  function vinValue(c) {
    if (c >= '0' && c <= '9') return c.charCodeAt(0) - 48;
    var at = VIN_LETTERS.indexOf(c);
    return at < 0 ? -1 : VIN_VALUES[at];
  }
  function checkVin() {
    var text = vin.value.replace(/[ \t]/g, '').replace(/[a-z]/g, function (c) { return c.toUpperCase(); });
    var msg = '', kind = '';
    if (text !== '') {
      var bad = text.split('').some(function (c) { return vinValue(c) < 0; });
      if (bad) { msg = 'Nur A–Z (ohne I, O und Q) und 0–9.'; kind = 'bad'; }
      else if (text.length !== 17) { msg = text.length + ' von 17 Zeichen'; kind = 'bad'; }
      else {
        var sum = 0;
        for (var i = 0; i < 17; i++) sum += vinValue(text[i]) * VIN_WEIGHTS[i];
        var digit = sum % 11 === 10 ? 'X' : String(sum % 11);
        if (text[8] !== digit) { msg = 'Prüfziffer passt nicht — bitte prüfen'; kind = 'warn'; }
      }
    }
    vinHint.textContent = msg;
    vinHint.className = 'hint vf-vin-hint' + (kind ? ' ' + kind : '');
  }
  if (vin && vinHint) {
    vin.addEventListener('input', checkVin);
    checkVin();
  }

  syncAmpel();
  if (model.value) loadColors();
})();
