# The demo WSGI app: "/boom" raises, so uWSGI counts an exception.
def application(environ, start_response):
    if environ.get("PATH_INFO") == "/boom":
        raise RuntimeError("boom")
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"ok\n"]
