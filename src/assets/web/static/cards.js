// Tables shown as cards on phones (class card-table): each cell learns its column's heading,
// which the stylesheet puts before the value once the header row is hidden.
(function () {
  'use strict';
  document.querySelectorAll('table.card-table').forEach(function (table) {
    var heads = Array.prototype.map.call(table.querySelectorAll('thead th'), function (th) {
      return th.textContent.trim();
    });
    table.querySelectorAll('tbody tr').forEach(function (tr) {
      Array.prototype.forEach.call(tr.cells, function (td, i) {
        // A cell across several columns ("Noch keine Sicherungen vorhanden.") is no column's.
        if (td.colSpan > 1) return;
        if (heads[i] && !td.hasAttribute('data-label')) td.setAttribute('data-label', heads[i]);
      });
    });
  });
})();
