<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Users - Server management</title>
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
<li><a href="/um/users.asp" aria-current="page">Users</a></li>
<li><a href="/um/groups.asp">Groups</a></li>
<li><a href="/um/limits.asp">Access limits</a></li>
<li><a href="/um/save.asp">Save and reload</a></li>
<li><a href="/um/audit.asp">Audit trail</a></li>
</ul>
</nav>
</header>
<main>
<h1>Users</h1>
<p>Users log in with their user ID and password. A user belongs to one
group, whose access method and privileges apply.</p>

<h2 id="user-table">All users</h2>
<% UserTable(); %>

<h2 id="add-user">Add a user</h2>
<form method="post" action="/goform/AddUser" aria-labelledby="add-user" data-um>
<input type="hidden" name="ok" value="ok">
<div><label for="user">User ID</label>
<input type="text" id="user" name="user" autocomplete="off" required></div>
<div><label for="password">Password</label>
<input type="password" id="password" name="password" autocomplete="new-password" required></div>
<div><label for="passconf">Password again</label>
<input type="password" id="passconf" name="passconf" autocomplete="new-password" required></div>
<div><label>Group <% MakeGroupList(); %></label></div>
<div class="check"><input type="checkbox" id="user-enabled" name="enabled" checked>
<label for="user-enabled">Enabled</label></div>
<button type="submit">Add user</button>
<p class="output" id="add-user-status" role="status" aria-live="polite" hidden></p>
</form>

<h2 id="show-user">Show a user</h2>
<form method="post" action="/goform/DisplayUser" aria-labelledby="show-user" data-um>
<input type="hidden" name="ok" value="ok">
<div><label>User <% MakeUserList(); %></label></div>
<button type="submit">Show user</button>
<p class="output" id="show-user-status" role="status" aria-live="polite" hidden></p>
</form>

<h2 id="delete-user">Delete a user</h2>
<form method="post" action="/goform/DeleteUser" aria-labelledby="delete-user" data-um>
<div><label>User <% MakeUserList(); %></label></div>
<div class="check"><input type="checkbox" id="delete-user-ok" name="ok" value="ok">
<label for="delete-user-ok">Yes, delete this user</label></div>
<button type="submit">Delete user</button>
<p class="output" id="delete-user-status" role="status" aria-live="polite" hidden></p>
</form>

<p>Changes take effect at once and last until the agent restarts;
<a href="/um/save.asp">save them</a> to keep them.</p>
</main>
<footer>
<p>Served by <% write(escapeHtml(SERVER_SOFTWARE)); %>.</p>
</footer>
</body>
</html>
