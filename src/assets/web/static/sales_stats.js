// Sales statistics: the scope drop-down shows the year/month drop-downs that apply and submits
// at once; the bar chart is drawn from the canvas' data attributes in the colours of the active
// theme, and drawn again when the theme changes.
(function () {
  'use strict';
  var scope = document.getElementById('stats-scope');
  if (scope) {
    var year = document.querySelector('.stats-year');
    var month = document.querySelector('.stats-month');
    scope.addEventListener('change', function () {
      year.hidden = scope.value === 'gesamt';
      month.hidden = scope.value !== 'month';
      scope.form.submit();
    });
  }

  var canvas = document.getElementById('sales-chart');
  if (!canvas || typeof window.Chart === 'undefined') return;
  var labels = JSON.parse(canvas.getAttribute('data-labels') || '[]');
  var values = JSON.parse(canvas.getAttribute('data-values') || '[]');

  // The stylesheet holds the colours of both themes; the chart reads the active ones.
  function themeColors() {
    var css = window.getComputedStyle(document.body);
    return {
      tick: css.getPropertyValue('--chart-tick').trim() || '#aaa',
      grid: css.getPropertyValue('--chart-grid').trim() || 'rgba(255,255,255,0.06)'
    };
  }
  var colors = themeColors();
  var chart = new window.Chart(canvas, {
    type: 'bar',
    data: {
      labels: labels,
      datasets: [{
        label: 'Verkäufe',
        data: values,
        backgroundColor: 'rgba(0,200,83,0.65)',
        borderColor: 'rgba(0,200,83,1)',
        borderWidth: 1,
        borderRadius: 4
      }]
    },
    options: {
      responsive: true,
      plugins: { legend: { display: false } },
      scales: {
        x: { ticks: { color: colors.tick }, grid: { display: false } },
        y: {
          beginAtZero: true,
          ticks: { color: colors.tick, stepSize: 1 },
          grid: { color: colors.grid }
        }
      }
    }
  });

  new MutationObserver(function () {
    var c = themeColors();
    chart.options.scales.x.ticks.color = c.tick;
    chart.options.scales.y.ticks.color = c.tick;
    chart.options.scales.y.grid.color = c.grid;
    chart.update('none');
  }).observe(document.body, { attributes: true, attributeFilter: ['class'] });
})();
