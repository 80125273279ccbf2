<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Save and reload - Server management</title>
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
<li><a href="/um/save.asp" aria-current="page">Save and reload</a></li>
<li><a href="/um/audit.asp">Audit trail</a></li>
</ul>
</nav>
</header>
<main>
<h1>Save and reload</h1>
<p>Users, groups and access limits changed here live in the agent's memory
until they are saved to its data file.</p>

<h2 id="save">Save</h2>
<form method="post" action="/goform/SaveUserManagement" aria-labelledby="save" data-um>
<input type="hidden" name="ok" value="ok">
<button type="submit">Save the user configuration</button>
<p class="output" id="save-status" role="status" aria-live="polite" hidden></p>
</form>

<h2 id="reload">Reload</h2>
<form method="post" action="/goform/LoadUserManagement" aria-labelledby="reload" data-um>
<p>Reloading replaces what is in memory with the saved data file; unsaved
changes are lost.</p>
<div class="check"><input type="checkbox" id="reload-ok" name="ok" value="ok">
<label for="reload-ok">Yes, discard unsaved changes</label></div>
<button type="submit">Reload the user configuration</button>
<p class="output" id="reload-status" role="status" aria-live="polite" hidden></p>
</form>
</main>
<footer>
<p>Served by <% write(escapeHtml(SERVER_SOFTWARE)); %>.</p>
</footer>
</body>
</html>
