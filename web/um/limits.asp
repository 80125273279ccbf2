<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Access limits - Server management</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/style.css">
<meta name="um-user" content="<% currentUser(); %>">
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
<li><a href="/um/limits.asp" aria-current="page">Access limits</a></li>
<li><a href="/um/save.asp">Save and reload</a></li>
<li><a href="/um/audit.asp">Audit trail</a></li>
</ul>
</nav>
</header>
<main>
<h1>Access limits</h1>
<p>An access limit protects a URL and, when it ends in "/", everything
below it. With a group chosen, only that group's users may use it, with
the group's access method.</p>

<h2 id="limit-table">All access limits</h2>
<% LimitTable(); %>

<h2 id="add-limit">Add an access limit</h2>
<form method="post" action="/goform/AddAccessLimit" aria-labelledby="add-limit" data-um>
<input type="hidden" name="ok" value="ok">
<div><label for="url">URL</label>
<input type="text" id="url" name="url" autocomplete="off" placeholder="/reports/" required></div>
<div><label>Group <% MakeGroupList(); %></label></div>
<div><label>Access method <% MakeAccessMethodList(); %></label></div>
<button type="submit">Add access limit</button>
<p class="output" id="add-limit-status" role="status" aria-live="polite" hidden></p>
</form>

<h2 id="delete-limit">Delete an access limit</h2>
<form method="post" action="/goform/DeleteAccessLimit" aria-labelledby="delete-limit" data-um>
<div><label>URL <% MakeAccessLimitList(); %></label></div>
<div class="check"><input type="checkbox" id="delete-limit-ok" name="ok" value="ok">
<label for="delete-limit-ok">Yes, delete this access limit</label></div>
<button type="submit">Delete access limit</button>
<p class="output" id="delete-limit-status" role="status" aria-live="polite" hidden></p>
</form>

<p>Changes last until the agent restarts; <a href="/um/save.asp">save them</a>
to keep them.</p>
</main>
<footer>
<p>Served by <% write(escapeHtml(SERVER_SOFTWARE)); %>.</p>
</footer>
</body>
</html>
