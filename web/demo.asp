<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Demo - Server management</title>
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
<li><a href="/demo.asp" aria-current="page">Demo</a></li>
<li><a href="/um/home.asp">User management</a></li>
<li><a href="/um/password.asp">Password</a></li>
<li><form method="post" action="/goform/Logout" class="logout"><button type="submit">Log out</button></form></li>
</ul>
</nav>
</header>
<main>
<h1>Demo</h1>

<h2 id="function">A page function</h2>
<p>This page calls the page function <code>aspTest</code> with a name and
an address; it writes them into the page:</p>
<p class="output"><% aspTest('Ada Example', '12 Harbour Lane'); %></p>

<h2 id="form">A form procedure</h2>
<p>This form is posted to the form procedure <code>formTest</code>, which
answers with a page of its own showing what it received.</p>
<form method="post" action="/goform/formTest" aria-labelledby="form">
<div>
<label for="name">Name</label>
<input type="text" id="name" name="name" autocomplete="name" value="Ada Example">
</div>
<div>
<label for="address">Address</label>
<input type="text" id="address" name="address" autocomplete="street-address" value="12 Harbour Lane">
</div>
<button type="submit">Send</button>
</form>

<p><a href="/home.asp">Back to the home page</a></p>
</main>
<footer>
<p>Served by <% write(escapeHtml(SERVER_SOFTWARE)); %>.</p>
</footer>
</body>
</html>
