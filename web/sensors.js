// Refreshes the sensor views of this page in place every five seconds, so
// keyboard focus and the scroll position stay where the reader left them.
// Without script the page reloads itself instead (its noscript refresh).
(function () {
  "use strict";
  var parts = ["health-summary", "sensor-status", "sensor-table", "system-info"];

  function refresh() {
    fetch(location.pathname, { credentials: "same-origin", cache: "no-store" })
      .then(function (r) { return r.ok ? r.text() : null; })
      .then(function (text) {
        if (text === null) return;
        var next = new DOMParser().parseFromString(text, "text/html");
        parts.forEach(function (id) {
          var now = document.getElementById(id), fresh = next.getElementById(id);
          if (now && fresh && now.innerHTML !== fresh.innerHTML) now.innerHTML = fresh.innerHTML;
        });
        document.documentElement.dataset.refreshed = String(Date.now());
      })
      .catch(function () { /* the next round tries again */ });
  }

  setInterval(refresh, 5000);
})();
