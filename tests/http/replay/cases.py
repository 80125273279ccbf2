"""The replay corpus: (name, raw request) pairs; a list of pieces is sent
piece by piece (None: the client shuts its side). Every request carries a fixed Host unless the case is about
its absence."""

H = b"Host: replay.test:8080\r\n"


def get(path, proto=b"HTTP/1.1", extra=b"", method=b"GET", host=True):
    return method + b" " + path + b" " + proto + b"\r\n" + (H if host else b"") + extra + b"\r\n"


def post(path, body, extra=b"", proto=b"HTTP/1.1"):
    return (b"POST " + path + b" " + proto + b"\r\n" + H +
            b"Content-Type: application/x-www-form-urlencoded\r\n" +
            b"Content-Length: " + str(len(body)).encode() + b"\r\n" + extra + b"\r\n" + body)


CASES = [
    # documents of several sizes, both protocols, HEAD
    ("doc_empty", get(b"/empty.html")),
    ("doc_small_10", get(b"/a.txt", b"HTTP/1.0", host=False)),
    ("doc_small_11", get(b"/a.txt")),
    ("doc_1k", get(b"/f1k.bin")),
    ("doc_16k", get(b"/f16k.bin", b"HTTP/1.0")),
    ("doc_100k", get(b"/f100k.bin")),
    ("doc_css", get(b"/style.css")),
    ("doc_query", get(b"/a.txt?x=1&y=2")),
    ("doc_encoded", get(b"/%61.txt")),
    ("doc_nested", get(b"/sub/deeper/note.txt")),
    ("doc_dotdot", get(b"/sub/../a.txt")),
    ("doc_escape_root", get(b"/../../etc/passwd")),
    ("doc_slashes", get(b"//sub//deeper//note.txt")),
    ("head_1k", get(b"/f1k.bin", method=b"HEAD")),
    ("head_page", get(b"/home.asp", method=b"HEAD")),
    ("head_10", get(b"/a.txt", b"HTTP/1.0", method=b"HEAD")),
    ("doc_no_version", b"GET /a.txt\r\n\r\n"),
    # directories and redirects
    ("dir_root", get(b"/")),
    ("dir_root_10_nohost", get(b"/", b"HTTP/1.0", host=False)),
    ("dir_sub", get(b"/sub")),
    ("dir_sub_slash", get(b"/sub/")),
    ("dir_sub_query", get(b"/sub?q=1")),
    ("dir_bad_host", get(b"/sub", extra=b"Host: evil\r\nHost: a b\r\n", host=False)),
    ("dir_deeper", get(b"/sub/deeper/", b"HTTP/1.0")),
    # errors
    ("err_missing", get(b"/missing.txt")),
    ("err_missing_page", get(b"/sub/missing.asp")),
    ("err_doc_as_dir", get(b"/a.txt/")),
    ("err_lower_method", get(b"/a.txt", method=b"get")),
    ("err_put", get(b"/a.txt", method=b"PUT")),
    ("err_delete", get(b"/a.txt", method=b"DELETE")),
    ("err_options", get(b"*", method=b"OPTIONS")),
    ("err_no_url", b"GET\r\n\r\n"),
    ("err_garbage", b"\x01\x02garbage\r\n\r\n"),
    ("err_te", get(b"/a.txt", extra=b"Transfer-Encoding: chunked\r\n")),
    ("err_two_lengths", post(b"/goform/formTest", b"a=1", b"Content-Length: 9\r\n")),
    ("err_header_no_colon", get(b"/a.txt", extra=b"NoColonHere\r\n")),
    ("err_header_blank_name", get(b"/a.txt", extra=b"Bad Name: x\r\n")),
    ("err_nul_path", get(b"/a%00.txt")),
    ("err_long_line", get(b"/" + b"a" * 9000)),
    ("err_body_too_large", b"POST /goform/formTest HTTP/1.1\r\n" + H +
     b"Content-Length: 70000\r\n\r\n"),
    ("err_short_body", [b"POST /goform/formTest HTTP/1.1\r\n" + H +
                        b"Content-Length: 50\r\n\r\nname=x", None]),
    # pages
    ("page_home", get(b"/home.asp")),
    ("page_home_query", get(b"/home.asp?a=1&b=%3Cx%3E&a=2")),
    ("page_home_10", get(b"/home.asp", b"HTTP/1.0", host=False)),
    ("page_sub_home", get(b"/sub/home.asp?x")),
    ("page_demo", get(b"/demo.asp")),
    ("page_demo_query", get(b"/demo.asp?name=Bo&address=%26amp")),
    ("page_post", post(b"/home.asp?u=1", b"v=2&w=3")),
    # forms
    ("form_post", post(b"/goform/formTest", b"name=Bo+Lind&address=1%20Hill")),
    ("form_post_query", post(b"/goform/formTest?name=Url", b"address=Body")),
    ("form_post_empty", post(b"/goform/formTest", b"")),
    ("form_post_10", post(b"/goform/formTest", b"name=<b>", proto=b"HTTP/1.0")),
    ("form_get", get(b"/goform/formTest?name=Q&address=R")),
    ("form_unknown", post(b"/goform/nothing", b"a=1")),
    ("form_no_length", [b"POST /goform/formTest HTTP/1.0\r\n" + H + b"\r\nname=line\r\n", None]),
    ("form_split", [b"POST /goform/formTest HTTP/1.1\r\n" + H +
                    b"Content-Length: 10\r\n\r\nname=", b"Split"]),
    ("form_remote_addr", post(b"/goform/formTest", b"REMOTE_ADDR=x&name=y")),
    # odd and ordinary headers
    ("hdr_many", get(b"/a.txt", extra=b"User-Agent: replay/1.0\r\nAccept: */*\r\n"
                     b"Accept-Encoding: gzip\r\nX-My-Header:   spaced   \r\nX-Empty:\r\n"
                     b"Cookie: a=b; c=d\r\nReferer: http://x/\r\n")),
    ("hdr_basic", get(b"/a.txt", extra=b"Authorization: Basic dXNlcjpwdw==\r\n")),
    ("hdr_digest", get(b"/a.txt", extra=b'Authorization: Digest username="u", realm="r", '
                       b'nonce="n", uri="/a.txt", response="abc"\r\n')),
    ("hdr_lf_only", b"GET /a.txt HTTP/1.1\n" + H.replace(b"\r\n", b"\n") + b"X-A: 1\n\n"),
    ("hdr_keepalive_10", get(b"/a.txt", b"HTTP/1.0", extra=b"Connection: keep-alive\r\n")),
    ("hdr_close_11", get(b"/a.txt", extra=b"Connection: close\r\n")),
    ("hdr_duplicate", get(b"/a.txt", extra=b"X-Dup: 1\r\nX-Dup: 2\r\n")),
    ("hdr_8bit", get(b"/a.txt", extra=b"X-Bytes: \xe9\xff\r\n")),
    ("hdr_blank_lead", b"   GET   /a.txt   HTTP/1.1\r\n" + H + b"\r\n"),
    # more than one request on a connection: the first is answered
    ("pipelined", get(b"/a.txt") + get(b"/f1k.bin")),
    ("pipelined_10", get(b"/a.txt", b"HTTP/1.0") + get(b"/a.txt", b"HTTP/1.0")),
]
