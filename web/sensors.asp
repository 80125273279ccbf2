<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<noscript><meta http-equiv="refresh" content="5"></noscript>
<script src="/sensors.js" defer></script>
<title>Sensors - Server management</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/style.css">
<style>
main { max-width: 64rem; }
table.sensors th { width: auto; }
table + table.sensors { margin-top: 1rem; }
table.sensors small { display: block; color: var(--muted); }
.table-wrap { overflow-x: auto; }
tr.bad { background: #fdecea; }
tr.bad td:last-child { font-weight: 600; color: #8a1c12; }
.sensor-note { color: var(--muted); }
.sensor-bad { background: #fdecea; border-left: 4px solid #b3261e; padding: 0.75rem 1rem; }
</style>
</head>
<body>
<header>
<p>Server management</p>
<nav aria-label="Pages">
<ul>
<li><a href="/home.asp">Home</a></li>
<li><a href="/sensors.asp" aria-current="page">Sensors</a></li>
<li><a href="/demo.asp">Demo</a></li>
<li><a href="/um/home.asp">User management</a></li>
<li><a href="/um/password.asp">Password</a></li>
<li><form method="post" action="/goform/Logout" class="logout"><button type="submit">Log out</button></form></li>
</ul>
</nav>
</header>
<main>
<h1>Sensors</h1>
<div id="health-summary"><% sensorHealth(); %></div>
<div id="sensor-status"><% sensorStatus(); %></div>
<h2 id="sensors">Sensor readings</h2>
<div id="sensor-table" class="table-wrap" tabindex="0" role="region" aria-labelledby="sensors">
<% sensorTable(); %>
</div>
<h2 id="system">System and firmware</h2>
<div id="system-info"><% systemInfo(); %></div>
<p class="sensor-note">This page refreshes every five seconds. The same data
is at <a href="/api/sensors">/api/sensors</a> (JSON) and
<a href="/metrics">/metrics</a> (Prometheus).</p>
</main>
<footer>
<p>Served by <% write(escapeHtml(SERVER_SOFTWARE)); %>.</p>
</footer>
</body>
</html>
