<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Log in - Server management</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/style.css">
</head>
<body>
<header>
<p>Server management</p>
<nav aria-label="Pages">
<ul>
<li><a href="/home.asp">Home</a></li>
<li><a href="/sensors.asp">Sensors</a></li>
<li><a href="/demo.asp">Demo</a></li>
<li><a href="/um/home.asp">User management</a></li>
<li><a href="/um/password.asp">Password</a></li>
<li><form method="post" action="/goform/Logout" class="logout"><button type="submit">Log out</button></form></li>
</ul>
</nav>
</header>
<main>
<h1 id="login">Log in</h1>
<% loginMessage(); %>
<form method="post" action="/goform/Login" aria-labelledby="login">
<input type="hidden" name="next" value="<% loginField("next"); %>">
<div><label for="user">User ID</label>
<input type="text" id="user" name="user" value="<% loginField("user"); %>" autocomplete="username" autofocus required></div>
<div><label for="password">Password</label>
<input type="password" id="password" name="password" autocomplete="current-password" required></div>
<button type="submit">Log in</button>
</form>
</main>
<footer>
<p>Served by <% write(escapeHtml(SERVER_SOFTWARE)); %>.</p>
</footer>
</body>
</html>
