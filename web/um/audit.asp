<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Audit trail - Server management</title>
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
<li><a href="/um/home.asp" aria-current="true">User management</a></li>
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
<li><a href="/um/audit.asp" aria-current="page">Audit trail</a></li>
</ul>
</nav>
</header>
<main>
<h1 id="audit-table">Audit trail</h1>
<p>Who logged in or out, failed to, was locked out, whose session ended,
and who changed users, groups and access limits, from which address, and
with what result; newest first. No password is ever recorded.</p>
<% AuditTable(); %>
</main>
<footer>
<p>Served by <% write(escapeHtml(SERVER_SOFTWARE)); %>.</p>
</footer>
</body>
</html>
