// Page frame: collapsible sidebar and light/dark theme, both remembered per browser.
(function () {
  "use strict";
  var SIDEBAR_KEY = "orvex.sidebarCollapsed";
  var THEME_KEY = "orvex.theme";
  var body = document.body;

  function load(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  }
  function store(key, value) {
    try { window.localStorage.setItem(key, value); } catch (e) { /* storage may be disabled */ }
  }

  if (load(SIDEBAR_KEY) === "1") body.classList.add("sidebar-collapsed");
  var sidebarBtn = document.getElementById("sidebar-toggle");
  if (sidebarBtn) {
    sidebarBtn.addEventListener("click", function () {
      var collapsed = body.classList.toggle("sidebar-collapsed");
      store(SIDEBAR_KEY, collapsed ? "1" : "0");
    });
  }

  var themeBtn = document.getElementById("theme-toggle");
  function applyTheme(light) {
    body.classList.toggle("light", light);
    if (themeBtn) themeBtn.textContent = light ? "☀️" : "🌙";
  }
  applyTheme(load(THEME_KEY) === "light");
  if (themeBtn) {
    themeBtn.addEventListener("click", function () {
      var light = !body.classList.contains("light");
      applyTheme(light);
      store(THEME_KEY, light ? "light" : "dark");
    });
  }
})();
