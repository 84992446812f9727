// Vehicle list: filters submit on change, delete asks first, headers sort the rows in the
// browser, and writers get a context menu per row for quick status and sold changes. The rows
// carry no forms and no repeated tooltips: the page's one delete form and one menu are filled
// from the row's data attributes, and the name, FIN and notes cells get their tooltip on hover.
// Nothing here walks every row while the page loads: that is left to the first sort and to
// idle time, so a list of thousands is usable as soon as it has arrived.
(function () {
  'use strict';

  // The sort survives a reload and a change, as the pinboard's does: "key:1" or "key:-1".
  var SORT_KEY = 'orvex.vehicles.sort';
  function rememberSort(cur) {
    try {
      if (cur.dir === 0) window.localStorage.removeItem(SORT_KEY);
      else window.localStorage.setItem(SORT_KEY, cur.key + ':' + cur.dir);
    } catch (e) { /* storage unavailable */ }
  }
  function rememberedSort() {
    var v = null;
    try { v = window.localStorage.getItem(SORT_KEY); } catch (e) { return null; }
    var m = /^([a-z]+):(-?1)$/.exec(v || '');
    return m ? { key: m[1], dir: Number(m[2]) } : null;
  }

  // Sort headers are buttons for the keyboard: reached with Tab, sorted with Enter or Space.
  function sortByKeyboard(headers) {
    headers.forEach(function (th) {
      th.tabIndex = 0;
      th.setAttribute('role', 'button');
      th.addEventListener('keydown', function (e) {
        if (e.key !== 'Enter' && e.key !== ' ') return;
        e.preventDefault();
        th.click();
      });
    });
  }

  // Rows open their menu from the keyboard: Tab reaches the row, Enter (or the menu key,
  // Shift+F10) opens the menu below it with its first entry focused, Escape goes back. The rows
  // become reachable as they get their actions (fillRows).
  function menuByKeyboard(table, openFor) {
    table.addEventListener('keydown', function (e) {
      var row = e.target;
      if (!row.matches || !row.matches('tr.vehicle-row')) return;
      var menuKey = e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey);
      if (e.key !== 'Enter' && !menuKey) return;
      e.preventDefault();
      var box = row.getBoundingClientRect();
      openFor(row, box.left + 24, box.bottom);
    });
  }

  document.querySelectorAll('#vehicle-filters select[data-autosubmit]').forEach(function (sel) {
    sel.addEventListener('change', function () { sel.form.submit(); });
  });

  var table = document.getElementById('vehicle-table');
  if (table) {
    // The rows' groups (tbody.vehicle-rows: a first one that fills the window, then a hundred
    // rows each; see style.css): the columns keep the widths that the first group and the
    // server's row of the list's widest texts (tfoot.vehicle-widths) gave them, those of every
    // row laid out, and from then on each group is laid out only when it comes near the window.
    var groups = Array.prototype.slice.call(table.tBodies);
    var FIRST = groups[0].rows.length;
    var GROUP = groups.length > 1 ? groups[1].rows.length : FIRST;
    var groupOf = function (i) {
      return i < FIRST ? 0 : Math.min(groups.length - 1, 1 + Math.floor((i - FIRST) / GROUP));
    };
    var groupRows = function () {
      // Measured with only the first group and the widest texts laid out, as the page arrived:
      // all widths are read before the first is written, so the table is laid out once, not
      // once per column.
      table.classList.remove('rows-grouped');
      var head = table.tHead.rows[0];
      var widths = Array.prototype.map.call(head.cells, function (cell) {
        return cell.getBoundingClientRect().width;
      });
      var rowWidth = head.getBoundingClientRect().width;
      // The other groups' height until they are laid out: the first one's rows, a group's worth.
      var groupHeight = Math.round(groups[0].getBoundingClientRect().height / FIRST * GROUP);
      var style = table.style;
      widths.forEach(function (w, i) { style.setProperty('--col-' + (i + 1), w + 'px'); });
      style.setProperty('--row-w', rowWidth + 'px');
      style.setProperty('--group-h', groupHeight + 'px');
      table.classList.add('rows-grouped');
    };
    // Long names are cut to two lines (style.css), each name on its own: the manufacturer after
    // the bold model and the colour come as bare text and get an element here, a group at a
    // time like the actions below. The first group before its height is taken for the others.
    var wrapText = function (cell, node) {
      if (!node || node.nodeType !== 3) return;
      var part = document.createElement('span');
      cell.insertBefore(part, node);
      part.appendChild(node);
    };
    var nameRows = function (list) {
      for (var i = 0; i < list.length; i++) {
        var cells = list[i].cells;
        if (cells.length < 3) continue;
        wrapText(cells[1], cells[1].lastChild);
        wrapText(cells[2], cells[2].firstChild);
      }
    };
    // The grouping waits for the first frame after the page is parsed (at the latest for its
    // load event): the browser paints between the scripts at the page's end, and the
    // measurement and the new layout of the first group would otherwise come before the page is
    // ready. The first group's names and actions (fillRows, below) are done then too, before its
    // height is taken for the others. What needs the later groups laid out, the place kept
    // across a change (place.js), waits for it through window.orvexList.ready.
    var grouped = groups.length < 2;
    var waiting = [];
    var groupOnce = function () {
      if (grouped) return;
      grouped = true;
      fillRows(groups[0].rows);
      groupRows();
      // Cards below 768 px and the table above it have other widths and group heights.
      var wide = window.matchMedia('(min-width: 768px)');
      if (wide.addEventListener) wide.addEventListener('change', groupRows);
      waiting.splice(0).forEach(function (f) { f(); });
    };
    window.orvexList = {
      ready: function (f) { if (grouped) f(); else waiting.push(f); }
    };
    if (!grouped) {
      document.addEventListener('DOMContentLoaded', function () {
        window.requestAnimationFrame(groupOnce);
      });
      window.addEventListener('load', groupOnce);
    }

    // Writers' rows end in a cell for the actions. The first group comes with its links; the
    // other groups' cells are filled here, and their names wrapped: a group as it comes near
    // the window, the rest bit by bit while the browser is idle, and all of them before the rows
    // are sorted.
    var writer = !!table.querySelector('th.vehicle-actions-head');
    var actions = null;
    if (writer) {
      actions = document.createDocumentFragment();
      var link = function (text) {
        var a = document.createElement('a');
        a.textContent = text;
        actions.appendChild(a);
        actions.appendChild(document.createTextNode(' '));
      };
      link('Protokoll');
      link('Bearbeiten');
      var del = document.createElement('button');
      del.type = 'button';
      del.className = 'link-danger vehicle-delete';
      del.textContent = 'Löschen';
      actions.appendChild(del);
    }
    var fillRows = function (list) {
      nameRows(list);
      if (!writer) return;
      for (var i = 0; i < list.length; i++) {
        var row = list[i];
        if (row.tabIndex === 0) continue;
        row.tabIndex = 0;
        var cell = row.cells[8];
        if (!cell || cell.firstChild) continue;
        var id = row.dataset.id;
        var parts = actions.cloneNode(true);
        parts.childNodes[0].href = '/vehicles/' + id + '/protocol';
        parts.childNodes[2].href = '/vehicles/' + id + '/edit';
        cell.className = 'vehicle-actions';
        cell.appendChild(parts);
      }
    };
    var filled = 0;  // groups[0 .. filled) are done (a group may be done twice: that is a no-op)
    var fillAll = function () {
      for (; filled < groups.length; filled++) fillRows(groups[filled].rows);
    };
    if (groups.length < 2) {
      fillAll();
    } else {
      if (window.IntersectionObserver) {
        var near = new IntersectionObserver(function (entries) {
          entries.forEach(function (en) {
            if (en.isIntersecting) fillRows(en.target.rows);
          });
        }, { rootMargin: '100% 0px' });
        groups.slice(1).forEach(function (g) { near.observe(g); });
      }
      var idle = window.requestIdleCallback || function (f) {
        return setTimeout(function () { f({ timeRemaining: function () { return 8; } }); }, 1);
      };
      var step = function (deadline) {
        while (filled < groups.length && deadline.timeRemaining() > 2) fillRows(groups[filled++].rows);
        if (filled < groups.length) idle(step);
      };
      if (filled < groups.length) idle(step);
    }

    // The whole names, FIN and note, as the cells' tooltips: on hover, and for all of a row's
    // cells when it gets the focus (its names then show in full, see style.css).
    var TITLED = [1, 2, 3, 7];
    var titleFor = function (cell) {
      if (TITLED.indexOf(cell.cellIndex) < 0 || cell.hasAttribute('title')) return;
      var text = cell.textContent;
      if (cell.cellIndex === 1 && cell.firstChild) {
        var model = cell.firstChild.textContent;
        text = text.length > model.length ? model + ' — ' + text.slice(model.length) : model;
      } else if (cell.cellIndex === 3) {
        text = cell.parentNode.dataset.vin || '';
      }
      cell.title = text;
    };
    table.addEventListener('mouseover', function (e) {
      var cell = e.target.closest && e.target.closest('tr.vehicle-row > td');
      if (cell) titleFor(cell);
    });
    table.addEventListener('focusin', function (e) {
      var row = e.target.closest && e.target.closest('tr.vehicle-row');
      if (row) Array.prototype.forEach.call(row.cells, titleFor);
    });

    // Delete: one form for the page, its address from the row.
    var deleteForm = document.getElementById('vehicle-delete-form');
    table.addEventListener('click', function (e) {
      var button = e.target.closest && e.target.closest('button.vehicle-delete');
      if (!button || !deleteForm) return;
      var id = button.closest('tr.vehicle-row').dataset.id;
      if (!window.confirm('Fahrzeug #' + id + ' wirklich löschen?')) return;
      deleteForm.action = '/vehicles/' + id + '/delete';
      deleteForm.submit();
    });

    // Column sorting: ascending, descending, then back to the order the server sent. The rows
    // in the server's order and their keys are read on the first sort, not while the page loads.
    var rows = null;
    var keys = {};
    var RANK = { nicht_vorhanden: 0, bestellt: 1, lagernd: 2, vorfuehrer: 3 };
    var GERMAN = new Intl.Collator('de', { sensitivity: 'base' });
    var keyOf = {
      id: function (r) { return Number(r.dataset.id); },
      model: function (r) {
        // The model cell holds the model in bold, then the manufacturer.
        var cell = r.cells[1], model = cell.firstChild ? cell.firstChild.textContent : '';
        return cell.textContent.slice(model.length) + ' ' + model;
      },
      color: function (r) { return r.cells[2].textContent; },
      lifecycle: function (r) {
        var k = r.dataset.lifecycle;
        return Object.prototype.hasOwnProperty.call(RANK, k) ? RANK[k] : 99;
      },
      sold: function (r) { return r.dataset.sold === '1' ? 1 : 0; },
      vin: function (r) { return r.dataset.vin || ''; },
      standtage: function (r) { return Number(r.dataset.standtage); }
    };
    var current = { key: null, dir: 0 };
    var headers = table.querySelectorAll('th.sortable');

    function paint() {
      headers.forEach(function (th) {
        var arrow = th.querySelector('.sort-arrow');
        var on = th.dataset.sort === current.key && current.dir !== 0;
        th.classList.toggle('sort-asc', on && current.dir === 1);
        th.classList.toggle('sort-desc', on && current.dir === -1);
        if (arrow) arrow.textContent = on ? (current.dir === 1 ? ' ▲' : ' ▼') : '';
      });
    }

    function apply() {
      if (!rows) rows = Array.prototype.slice.call(table.querySelectorAll('tr.vehicle-row'));
      fillAll();
      // Positions into the server's order, sorted by the key (read once per row and key).
      var order = rows.map(function (r, i) { return i; });
      if (current.dir !== 0) {
        var k = keys[current.key] || (keys[current.key] = rows.map(keyOf[current.key]));
        var dir = current.dir;
        // Names go in German order (Ä beside A, case not counted), as the server lists them.
        var byName = current.key === 'model' || current.key === 'color';
        order.sort(function (a, b) {
          var ka = k[a], kb = k[b];
          var c = byName ? GERMAN.compare(ka, kb) : (ka < kb ? -1 : ka > kb ? 1 : 0);
          return c !== 0 ? c * dir : a - b;
        });
      }
      // Back into the groups in the new order, a group's worth each.
      order.forEach(function (at, i) {
        groups[groupOf(i)].appendChild(rows[at]);
      });
      paint();
    }

    headers.forEach(function (th) {
      th.addEventListener('click', function () {
        var key = th.dataset.sort;
        if (current.key !== key) { current.key = key; current.dir = 1; }
        else if (current.dir === 1) current.dir = -1;
        else if (current.dir === -1) { current.dir = 0; current.key = null; }
        else current.dir = 1;
        rememberSort(current);
        apply();
      });
    });
    sortByKeyboard(headers);
    // The remembered sort, once the rows are grouped (the first paint shows the server's order
    // either way) and before the place kept across a change is looked for among them.
    window.orvexList.ready(function () {
      var remembered = rememberedSort();
      if (remembered && keyOf[remembered.key]) {
        current = remembered;
        apply();
      }
    });
  }

  // Context menu (present only for writers).
  var menu = document.getElementById('vehicle-ctx');
  if (!menu || !window.orvexCtx || !table) return;
  window.orvexCtx.register(menu);
  var statusForm = document.getElementById('ctx-status-form');
  var soldForm = document.getElementById('ctx-sold-form');
  var soldItem = menu.querySelector('[data-sold-toggle]');
  var target = null;

  function openFor(row, x, y) {
    target = row;
    window.orvexCtx.markVehicle(menu, soldItem, row.dataset.lifecycle, row.dataset.sold === '1');
    window.orvexCtx.open(menu, x, y);
  }
  table.addEventListener('contextmenu', function (e) {
    var row = e.target.closest('tr.vehicle-row');
    if (!row) return;
    e.preventDefault();
    openFor(row, e.clientX, e.clientY);
  });
  menuByKeyboard(table, function (row, x, y) {
    openFor(row, x, y);
    var first = menu.querySelector('.ctx-item');
    if (first) first.focus();
  });
  menu.addEventListener('keydown', function (e) {
    if (e.key !== 'Escape' || !target) return;
    window.orvexCtx.closeAll();
    target.focus();
  });

  menu.addEventListener('click', function (e) {
    var item = e.target.closest('.ctx-item');
    if (!item || !target) return;
    var id = target.dataset.id;
    if (item.hasAttribute('data-status')) {
      statusForm.action = '/vehicles/' + id + '/status';
      statusForm.elements.status.value = item.dataset.status;
      statusForm.submit();
    } else if (item.hasAttribute('data-sold-toggle')) {
      soldForm.action = '/vehicles/' + id + '/sold';
      soldForm.elements.sold.value = target.dataset.sold === '1' ? '0' : '1';
      soldForm.submit();
    }
    window.orvexCtx.closeAll();
  });
})();
