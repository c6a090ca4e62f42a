"""The form server on its own: requests written on plain sockets, each
served by one handle_request() on the test's thread, as an interaction
serves them while it polls."""

import http.client
import socket
import threading
import time
import warnings

import pytest

from .conftest import free_port

PAGE = '<!DOCTYPE html><html><body><form method="post"></form>caf\u00e9</body></html>'
SECRET = '/s3cret-path'
THANKS = '<html><body><p>Thank you, you may now close the browser.</p></body></html>'
BAD_REQUEST = ('<html><body><p>ERROR: 400: BAD_REQUEST - Missing required data for test.'
               '<br><br><a href="/s3cret-path">Click here to go back.</a></p></body></html>')


@pytest.fixture
def server(interaction):
    srv = interaction.WebInteractionTCPServer(
        ('127.0.0.1', 0), interaction.WebInteractionHTTPHandler, html_layout=PAGE, web_path=SECRET)
    srv.timeout = 5
    srv.request_timeout = 0.5
    yield srv
    srv.server_close()


def read_all(conn):
    chunks = []
    while True:
        try:
            chunk = conn.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b''.join(chunks)


def parse(answer):
    """(status, headers, body) of a raw answer; status None for none."""
    if not answer:
        return None, {}, ''
    head, _, body = answer.partition(b'\r\n\r\n')
    lines = head.decode('latin-1').split('\r\n')
    headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(':') for line in lines[1:])}
    return int(lines[0].split()[1]), headers, body.decode('utf-8')


def exchange(server, data):
    """Send a whole request, let the server serve it, read the answer."""
    with socket.create_connection(server.server_address, timeout=10) as conn:
        conn.sendall(data)
        conn.shutdown(socket.SHUT_WR)
        server.handle_request()
        return parse(read_all(conn))


def form(body, path=SECRET, length=None):
    """A form POST; `length` False leaves Content-Length out, any other
    value replaces the true length."""
    if isinstance(body, str):
        body = body.encode('utf-8')
    header = ''
    if length is not False:
        header = 'Content-Length: %s\r\n' % (len(body) if length is None else length)
    head = ('POST %s HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n%s\r\n'
            % (path, header))
    return head.encode('latin-1') + body


@pytest.mark.parametrize('path, status', [
    (SECRET, 200), (SECRET + '/', 200), (SECRET + '?lang=en', 200),
    ('/', 403), ('/favicon.ico', 403), (SECRET[:-1], 403), (SECRET + 'x', 403),
    (SECRET + '/page', 403), ('/S3CRET-PATH', 403),
])
def test_the_page_is_served_on_the_secret_path_only(server, path, status):
    got, headers, body = exchange(server, ('GET %s HTTP/1.0\r\n\r\n' % path).encode())
    assert got == status
    assert headers['content-type'] == 'text/html'
    if status == 200:
        assert body == PAGE
    else:
        assert body.startswith('<html><body><p>ERROR: 403: FORBIDDEN - ')
        assert SECRET not in body


@pytest.mark.parametrize('body, verdict', [
    ('choice=passed', {'choice': 'passed'}),
    ('choice=passed&reason=ok&comments=a%5Cnb', {'choice': 'passed', 'reason': 'ok', 'comments': 'a\nb'}),
    ('choice=failed&choice=passed', {'choice': 'failed'}),
    ('comments=&choice=blocked&reason=', {'choice': 'blocked'}),
    ('choice=passx&reason=caf%C3%A9+is+open', {'choice': 'passx', 'reason': 'caf\u00e9 is open'}),
    ('choice=skipped&comments=caf\u00e9%5Ct1', {'choice': 'skipped', 'comments': 'caf\u00e9\t1'}),
    # escapes that cannot be decoded: the comments are kept as typed
    ('choice=passed&comments=ends+with%5C', {'choice': 'passed', 'comments': 'ends with\\'}),
    ('choice=passed&comments=%5Cx4', {'choice': 'passed', 'comments': '\\x4'}),
    ('choice=passed&comments=%5Cxff%5Cn', {'choice': 'passed', 'comments': '\\xff\\n'}),
    ('choice=passed&comments=C%3A%5Cdir', {'choice': 'passed', 'comments': 'C:\\dir'}),
])
def test_a_valid_verdict_is_stored_and_thanked(server, body, verdict):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter('always')
        status, headers, page = exchange(server, form(body))
    assert (status, page) == (200, THANKS)
    assert headers['content-type'] == 'text/html'
    assert server.results == verdict
    assert list(server.results) == list(verdict)
    assert not caught


@pytest.mark.parametrize('request_bytes, status', [
    (form('reason=x&comments=y'), 400),
    (form('choice=&reason=x'), 400),
    (form('choice=undecided'), 400),
    (form('choice=Passed'), 400),
    (form(b'choice=passed&reason=\xff\xfe'), 400),                  # not UTF-8
    (form('choice=passed', length=40), 400),                        # body cut short
    (form('choice=passed', length='12abc'), 400),
    (form('choice=passed', length='-13'), 400),
    (form('choice=passed', length='1_3'), 400),
    (form('choice=passed', length=False), 411),
    (form('choice=passed', length=64 * 1024 + 1), 413),
    (form('choice=passed', length='9' * 5000), 413),
    (form('choice=passed', path='/'), 403),
    (form('choice=passed', path='/wrong-secret'), 403),
    (b'POST ' + SECRET.encode() + b' HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=XX\r\n'
     b'Content-Length: 57\r\n\r\n--XX\r\nContent-Disposition: form-data; name="choice"\r\n\r\npassed\r\n--XX--', 400),
])
def test_a_rejected_post_is_answered_and_stores_nothing(server, request_bytes, status):
    got, headers, body = exchange(server, request_bytes)
    assert got == status
    assert headers['content-type'] == 'text/html'
    assert server.results is None
    if status == 400:
        assert body == BAD_REQUEST
    elif status == 403:
        assert SECRET not in body
    else:
        # the way back leads to the secret path
        assert '<a href="/s3cret-path">' in body


def test_a_later_rejected_post_leaves_the_verdict(server):
    exchange(server, form('choice=failed&reason=first'))
    exchange(server, form('reason=second'))
    exchange(server, form('choice=passed', path='/other'))
    assert server.results == {'choice': 'failed', 'reason': 'first'}


def test_a_client_still_sending_an_oversized_body_reads_the_413(server):
    # the answer comes before the body is read; the connection must not be
    # reset under the client while it is still sending
    answer = []

    def run():
        conn = http.client.HTTPConnection(*server.server_address, timeout=10)
        try:
            conn.request('POST', SECRET, body=b'choice=passed&comments=' + b'x' * 8000000,
                         headers={'Content-Type': 'application/x-www-form-urlencoded'})
            response = conn.getresponse()
            answer.append((response.status, response.read().decode()))
        except OSError as e:
            answer.append(e)
        finally:
            conn.close()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    started = time.monotonic()
    server.handle_request()
    # answered at once, not after the body (bounds several times the wait,
    # for a loaded machine)
    assert time.monotonic() - started < 5
    thread.join(10)
    status, page = answer[0]
    assert status == 413 and 'REQUEST_ENTITY_TOO_LARGE' in page
    assert server.results is None


def _silent(conn):
    pass


def _trickling(conn):
    # a byte every 50 ms: every read succeeds, the request never ends
    for byte in b'GET ' + SECRET.encode() + b' HTTP/1.0\r\nX-Long: ' + b'a' * 200:
        conn.sendall(bytes([byte]))
        time.sleep(0.05)


def _body_never_comes(conn):
    conn.sendall(form('choice=passed', length=50)[:-len('choice=passed')])


@pytest.mark.parametrize('client, status', [
    (_silent, None), (_trickling, None), (_body_never_comes, 408),
])
def test_a_request_is_cut_off_at_its_time_limit(server, client, status):
    answer = []

    def run():
        # the client sends what it sends, then waits for the server to end
        with socket.create_connection(server.server_address, timeout=10) as conn:
            try:
                client(conn)
            except OSError:
                pass
            answer.append(read_all(conn))

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    started = time.monotonic()
    server.handle_request()
    elapsed = time.monotonic() - started
    thread.join(10)
    # the 0.5 s limit, several times over at most: a client left alone would
    # hold the server for 10 s
    assert 0.4 < elapsed < 5
    assert parse(answer[0])[0] == status
    assert server.results is None


def test_near_the_interaction_deadline_a_request_gets_a_second(server):
    server.request_timeout = 30
    server.deadline = time.time() - 5
    with socket.create_connection(server.server_address, timeout=10):
        started = time.monotonic()
        server.handle_request()
        # the second, not the 30 s the request would otherwise have
        assert 0.8 < time.monotonic() - started < 8


def test_a_server_without_a_given_path_makes_an_unguessable_one(interaction):
    servers = [interaction.WebInteractionTCPServer(('127.0.0.1', 0), interaction.WebInteractionHTTPHandler,
                                                   html_layout=PAGE) for _ in range(2)]
    try:
        paths = [s.web_path for s in servers]
        assert paths[0] != paths[1]
        assert all(p.startswith('/') and len(p) > 40 for p in paths)
        servers[0].timeout = 5
        assert exchange(servers[0], b'GET / HTTP/1.0\r\n\r\n')[0] == 403
    finally:
        for s in servers:
            s.server_close()


def test_the_page_is_required_before_anything_is_bound(interaction):
    port = free_port()
    with pytest.raises(TypeError):
        interaction.WebInteractionTCPServer(('127.0.0.1', port), interaction.WebInteractionHTTPHandler)
    with socket.socket() as s:
        s.bind(('127.0.0.1', port))


def test_answered_requests_are_logged_at_debug_and_nothing_on_stderr(server, log, capsys):
    exchange(server, b'GET ' + SECRET.encode() + b' HTTP/1.0\r\n\r\n')
    exchange(server, form('choice=undecided'))
    exchange(server, form('choice=passed'))
    assert log.messages('DEBUG') == ['"GET /s3cret-path HTTP/1.0" 200 -',
                                     '"POST /s3cret-path HTTP/1.0" 400 -',
                                     '"POST /s3cret-path HTTP/1.0" 200 -']
    assert capsys.readouterr().err == ''


def test_control_characters_of_a_request_are_escaped_in_the_log(server, log):
    # anyone who reaches the port writes the request line: a terminal
    # escape, a bell, a C1 control and a backslash, refused with a 403
    exchange(server, b'GET /a\x1b[2Jb\x07c\x9bd\\e\x7f HTTP/1.0\r\n\r\n')
    exchange(server, b'GET ' + SECRET.encode() + b'?caf\xe9 HTTP/1.0\r\n\r\n')
    assert log.messages('DEBUG') == ['"GET /a\\x1b[2Jb\\x07c\\x9bd\\\\e\\x7f HTTP/1.0" 403 -',
                                     '"GET /s3cret-path?caf\u00e9 HTTP/1.0" 200 -']
