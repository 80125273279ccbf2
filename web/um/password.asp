<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Password - Server management</title>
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
<li><a href="/um/home.asp">User management</a></li>
<li><a href="/um/password.asp" aria-current="page">Password</a></li>
<li><form method="post" action="/goform/Logout" class="logout"><button type="submit">Log out</button></form></li>
</ul>
</nav>
</header>
<main>
<h1>Your password</h1>
<p>Change the password you log in with. The new password
must have at least 8 characters. Your other sessions end; this one stays.</p>

<h2 id="change-password">Change your password</h2>
<form method="post" action="/goform/ChangePassword" aria-labelledby="change-password" data-um>
<div><label for="old">Current password</label>
<input type="password" id="old" name="old" autocomplete="current-password" required></div>
<div><label for="password">New password</label>
<input type="password" id="password" name="password" autocomplete="new-password" minlength="8" required></div>
<div><label for="passconf">New password again</label>
<input type="password" id="passconf" name="passconf" autocomplete="new-password" minlength="8" required></div>
<button type="submit">Change password</button>
<p class="output" id="change-password-status" role="status" aria-live="polite" hidden></p>
</form>
</main>
<footer>
<p>Served by <% write(escapeHtml(SERVER_SOFTWARE)); %>.</p>
</footer>
</body>
</html>
