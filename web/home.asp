<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Server management</title></head>
<body>
<h1>Server management</h1>
<p>The management agent is running.</p>
</body>
</html>
