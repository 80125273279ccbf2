<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Server management</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="/style.css">
</head>
<body>
<header>
<p>Server management</p>
<nav aria-label="Pages">
<ul>
<li><a href="/home.asp" aria-current="page">Home</a></li>
<li><a href="/sensors.asp">Sensors</a></li>
<li><a href="/demo.asp">Demo</a></li>
<li><a href="/um/home.asp">User management</a></li>
<li><a href="/um/password.asp">Password</a></li>
<li><form method="post" action="/goform/Logout" class="logout"><button type="submit">Log out</button></form></li>
</ul>
</nav>
</header>
<main>
<h1><% greeting(); %></h1>
<p>The management agent of this server is running. This is what it knows
about itself and about the request that brought you here.</p>

<h2 id="health">Server health</h2>
<% serverHealth(); %>
<p><a href="/sensors.asp">All sensors</a></p>

<h2 id="agent">This server</h2>
<table aria-labelledby="agent">
<tr><th scope="row">Host name</th><td><% write(escapeHtml(SERVER_NAME)); %></td></tr>
<tr><th scope="row">Address</th><td><% write(escapeHtml(SERVER_ADDR)); %></td></tr>
<tr><th scope="row">Port</th><td><% write(escapeHtml(SERVER_PORT)); %></td></tr>
<tr><th scope="row">Server software</th><td><% write(escapeHtml(SERVER_SOFTWARE)); %></td></tr>
</table>

<h2 id="request">Your request</h2>
<table aria-labelledby="request">
<tr><th scope="row">Method</th><td><% write(escapeHtml(REQUEST_METHOD)); %></td></tr>
<tr><th scope="row">Path</th><td><% write(escapeHtml(PATH_INFO)); %></td></tr>
<tr><th scope="row">Query</th><td><% write(escapeHtml(QUERY_STRING)); %></td></tr>
<tr><th scope="row">Protocol</th><td><% write(escapeHtml(SERVER_PROTOCOL)); %></td></tr>
<tr><th scope="row">Your address</th><td><% write(escapeHtml(REMOTE_ADDR)); %></td></tr>
</table>

<h2>More</h2>
<p>The <a href="/demo.asp">demo page</a> shows a page function and a form
procedure at work. <a href="/um/home.asp">User management</a> is where
users, groups and access limits are kept.</p>
</main>
<footer>
<p>Served by <% write(escapeHtml(SERVER_SOFTWARE)); %>.</p>
</footer>
</body>
</html>
