<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Groups - Server management</title>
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
<li><a href="/um/groups.asp" aria-current="page">Groups</a></li>
<li><a href="/um/limits.asp">Access limits</a></li>
<li><a href="/um/save.asp">Save and reload</a></li>
<li><a href="/um/audit.asp">Audit trail</a></li>
</ul>
</nav>
</header>
<main>
<h1>Groups</h1>
<p>A group gives its users an access method and privileges. Users of a
group without privileges, or of a disabled group, pass no access check.</p>

<h2 id="group-table">All groups</h2>
<% GroupTable(); %>

<h2 id="add-group">Add a group</h2>
<form method="post" action="/goform/AddGroup" aria-labelledby="add-group" data-um>
<input type="hidden" name="ok" value="ok">
<div><label for="group">Group name</label>
<input type="text" id="group" name="group" autocomplete="off" required></div>
<div><label>Access method <% MakeAccessMethodList(); %></label></div>
<div><label>Privileges <% MakePrivilegeList(); %></label></div>
<div class="check"><input type="checkbox" id="group-enabled" name="enabled" checked>
<label for="group-enabled">Enabled</label></div>
<button type="submit">Add group</button>
<p class="output" id="add-group-status" role="status" aria-live="polite" hidden></p>
</form>

<h2 id="delete-group">Delete a group</h2>
<form method="post" action="/goform/DeleteGroup" aria-labelledby="delete-group" data-um>
<div><label>Group <% MakeGroupList(); %></label></div>
<div class="check"><input type="checkbox" id="delete-group-ok" name="ok" value="ok">
<label for="delete-group-ok">Yes, delete this group</label></div>
<button type="submit">Delete group</button>
<p class="output" id="delete-group-status" role="status" aria-live="polite" hidden></p>
</form>

<p>Changes last until the agent restarts; <a href="/um/save.asp">save them</a>
to keep them.</p>
</main>
<footer>
<p>Served by <% write(escapeHtml(SERVER_SOFTWARE)); %>.</p>
</footer>
</body>
</html>
