<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>User management - Server management</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/style.css">
<script src="/um/um.js" defer></script>
</head>
<body>
<header>
<p>Server management</p>
<nav aria-label="Pages">
<ul>
<li><a href="/home.asp">Home</a></li>
<li><a href="/sensors.asp">Sensors</a></li>
<li><a href="/demo.asp">Demo</a></li>
<li><a href="/um/home.asp" aria-current="page">User management</a></li>
<li><a href="/um/password.asp">Password</a></li>
<li><form method="post" action="/goform/Logout" class="logout"><button type="submit">Log out</button></form></li>
</ul>
</nav>
<nav aria-label="User management" class="subnav">
<ul>
<li><a href="/um/users.asp">Users</a></li>
<li><a href="/um/groups.asp">Groups</a></li>
<li><a href="/um/limits.asp">Access limits</a></li>
<li><a href="/um/save.asp">Save and reload</a></li>
<li><a href="/um/audit.asp">Audit trail</a></li>
</ul>
</nav>
</header>
<main>
<h1>User management</h1>
<p>Who may use this management interface, and how they log in.</p>
<ul>
<li><a href="/um/users.asp">Users</a>: add, show and delete users.</li>
<li><a href="/um/groups.asp">Groups</a>: access method and privileges of users.</li>
<li><a href="/um/limits.asp">Access limits</a>: which URLs are protected, and for whom.</li>
<li><a href="/um/save.asp">Save and reload</a> the user configuration.</li>
</ul>
</main>
<footer>
<p>Served by <% write(escapeHtml(SERVER_SOFTWARE)); %>.</p>
</footer>
</body>
</html>
