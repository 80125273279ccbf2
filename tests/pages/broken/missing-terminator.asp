<html><body>
<p><% write('fine'); %></p>
<p><% write('a') %></p>
</body></html>
