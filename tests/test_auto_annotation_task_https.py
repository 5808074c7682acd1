"""Auto-annotation tasks over HTTPS: the credential goes only to a verified server."""

from __future__ import annotations

import contextlib
import http.server
import json
import logging
import os
import shutil
import ssl
import subprocess
import sys
import threading

import pytest

from aat_support import Model, request, run_task, write_wrapper, REAL_FFMPEG, REAL_FFPROBE

from morvane_protocol.auto_annotation_task import AutoAnnotationTask

HERE = os.path.dirname(os.path.abspath(__file__))


# ---- HTTPS: the credential goes only to a verified peer -------------------------------------------


def _private_authority(directory):
    """A certificate authority of the test's own and a server certificate for 127.0.0.1 that it signed."""
    ca, ca_key = directory / "ca.pem", directory / "ca-key.pem"
    cert, key, request_file = directory / "cert.pem", directory / "key.pem", directory / "cert.csr"
    extensions = directory / "server.ext"
    extensions.write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    for args in (
        ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=Test private CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout",
         str(ca_key), "-out", str(ca)],
        ["req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", str(key), "-out",
         str(request_file)],
        ["x509", "-req", "-in", str(request_file), "-CA", str(ca), "-CAkey", str(ca_key), "-CAcreateserial", "-days",
         "1", "-extfile", str(extensions), "-out", str(cert)],
    ):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    return ca, cert, key


class _QuietHandler(http.server.BaseHTTPRequestHandler):
    """A request handler that logs nothing; `reply(body)` answers 200 with `body`."""

    def reply(self, body, content_type=None):
        self.send_response(200)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def _tls(cert, key):
    """A server's TLS context with that certificate and key."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def _serve(server, secure_context=None):
    """Serves on threads of its own, over TLS with `secure_context`; returns the server (shut it down)."""
    if secure_context is not None:
        server.socket = secure_context.wrap_socket(server.socket, server_side=True)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@contextlib.contextmanager
def _https_body(directory, body, content_type):
    """An HTTPS server on 127.0.0.1 that answers every GET with `body`, with a certificate from a private
    authority made in `directory`: yields its origin ("https://127.0.0.1:PORT"), the authority's certificate and
    the list of the Authorization headers of the requests it received."""
    ca, cert, key = _private_authority(directory)
    seen = []

    class Handler(_QuietHandler):
        def do_GET(self):
            seen.append(self.headers.get("Authorization"))
            self.reply(body, content_type)

    server = _serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler), _tls(cert, key))
    try:
        yield f"https://127.0.0.1:{server.server_address[1]}", ca, seen
    finally:
        server.shutdown()
        server.server_close()


@pytest.fixture
def https_video(tmp_path, videos):
    """An HTTPS server serving the small video (_https_body); it records the Authorization header of every
    request."""
    with open(videos["small"], "rb") as f:
        body = f.read()
    with _https_body(tmp_path, body, "video/x-matroska") as (origin, ca, seen):
        yield {"url": f"{origin}/small.mkv", "ca": str(ca), "seen": seen}


def test_https_credential_reaches_only_a_verified_server(api, https_video, tmp_path, monkeypatch, caplog, capfd):
    secret = "secret-pat-123"
    kwargs = dict(crossorigin="use-credentials", authorization_value=secret)
    # Nobody vouches for the server's certificate: no request reaches it, the start fails clearly.
    task = AutoAnnotationTask("task-t1-1", request(https_video["url"], **kwargs), runner=Model(), base_url=api.base_url)
    with pytest.raises(RuntimeError, match="ffprobe failed with non-zero exit code"):
        task.start()
    assert https_video["seen"] == [] and task.ffmpeg is None

    # Only ffprobe trusts the certificate: ffmpeg checks the peer as well, sends nothing, and the
    # task fails with ffmpeg's exit status.
    bin_dir = tmp_path / "bin"
    write_wrapper(bin_dir, "ffprobe", f'exec "{REAL_FFPROBE}" -ca_file "{https_video["ca"]}" "$@"')
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    task = AutoAnnotationTask("task-t1-1", request(https_video["url"], **kwargs), runner=Model(), base_url=api.base_url)
    task.start()
    probed = len(https_video["seen"])
    assert probed >= 1
    task.thread.join(30)
    assert task.is_done() and len(https_video["seen"]) == probed
    assert api.notices() == ["task-active", "task-failed"]
    assert api.annotations()[-1].data.metadata["details"].startswith("ffmpeg failed with non-zero exit code: ")
    earlier = len(api.notices())

    # The operator's programs trust the test's authority (wrappers first on PATH add -ca_file).
    write_wrapper(bin_dir, "ffmpeg", f'exec "{REAL_FFMPEG}" -ca_file "{https_video["ca"]}" "$@"')
    capfd.readouterr()
    with caplog.at_level(logging.DEBUG, logger="morvane"):
        run_task(api, https_video["url"], **kwargs)
    # The header line ends as ffmpeg expects: neither program complains of it (ffprobe's standard error is
    # logged, ffmpeg's goes to the runner's).
    assert "No trailing CRLF" not in caplog.text and "No trailing CRLF" not in capfd.readouterr().err
    assert api.notices()[earlier:] == ["task-active", "task-completed"]
    assert len(https_video["seen"]) >= probed + 2 and set(https_video["seen"]) == {f"Key {secret}"}
    assert secret not in caplog.text
    line = next(r.getMessage() for r in caplog.records if "Starting subprocess: ffmpeg" in r.getMessage())
    assert ("ffmpeg -loglevel warning -headers 'Authorization: Key ***REDACTED***' -tls_verify 1 -max_redirects 0 "
            "-protocol_blacklist http -format_whitelist '<every demuxer but ") in line
    assert "' -protocol_whitelist https,tcp,tls,crypto -correct_ts_overflow 0 -i " + https_video["url"] in line


class _Recorder:
    """What a server received: (path, Authorization header) of every request, in order."""

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()

    def add(self, path, authorization):
        with self.lock:
            self.requests.append((path, authorization))

    def __call__(self):
        with self.lock:
            return list(self.requests)


def _self_signed(directory):
    """A certificate for 127.0.0.1 that no authority vouches for (it signed itself)."""
    cert, key = directory / "untrusted-cert.pem", directory / "untrusted-key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return cert, key


@pytest.fixture(scope="module")
def playlists(tmp_path_factory):
    """A short HLS playlist with its MPEG-TS segments, and a DASH manifest with its fragments."""
    d = tmp_path_factory.mktemp("playlists")
    source = ["-loglevel", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "2"]
    subprocess.run([REAL_FFMPEG, *source, "-c:v", "mpeg2video", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                    "-hls_segment_filename", str(d / "seg%d.ts"), str(d / "playlist.m3u8")], check=True, timeout=60)
    subprocess.run([REAL_FFMPEG, *source, "-c:v", "mpeg4", "-f", "dash", str(d / "manifest.mpd")], check=True,
                   timeout=60)
    return d


@pytest.fixture
def downgrading_host(tmp_path, videos, playlists):
    """An HTTPS server on 127.0.0.1 (certificate from a private authority made here) whose answers lead the
    credential away from it: to a plain HTTP server, or to an HTTPS server whose certificate nobody vouches
    for (it signed itself); both record every request they get. `/redirect.mkv` answers with a redirect to
    the video on the plain server; `/hls-<where>.m3u8` and `/dash-<where>.mpd` are an HLS playlist and a
    DASH manifest whose segments are on the plain server (`plain`), on the self-signed one (`untrusted`),
    or on this server under `/redirect/`, which redirects each to the plain server (`redirecting`). They
    misbehave only for requests whose User-Agent is in `misbehave_for` (every request when it holds None);
    the others get the video."""
    ca, cert, key = _private_authority(tmp_path)
    with open(videos["small"], "rb") as f:
        video = f.read()
    plain_seen, untrusted_seen, secure_seen, misbehave_for = _Recorder(), _Recorder(), _Recorder(), {None}

    def file_body(path):
        return video if path.endswith(".mkv") else (playlists / path.rsplit("/", 1)[-1]).read_bytes()

    def recording(seen):
        class Handler(_QuietHandler):
            def do_GET(self):
                seen.add(self.path, self.headers.get("Authorization"))
                self.reply(file_body(self.path))

        return Handler

    plain = _serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0), recording(plain_seen)))
    plain_base = f"http://127.0.0.1:{plain.server_address[1]}"
    untrusted = _serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0), recording(untrusted_seen)),
                       _tls(*_self_signed(tmp_path)))
    untrusted_base = f"https://127.0.0.1:{untrusted.server_address[1]}"

    def playlist(path):
        where = path.rsplit("-", 1)[-1].split(".")[0]
        base = {"plain": plain_base, "untrusted": untrusted_base, "redirecting": f"{secure_base}/redirect"}[where]
        if path.endswith(".m3u8"):
            return "".join(f"{base}/{line}\n" if line.endswith(".ts") else line + "\n"
                           for line in (playlists / "playlist.m3u8").read_text().splitlines()).encode()
        return (playlists / "manifest.mpd").read_text().replace("<Period", f"<BaseURL>{base}/</BaseURL><Period",
                                                                  1).encode()

    class Secure(_QuietHandler):
        def do_GET(self):
            secure_seen.add(self.path, self.headers.get("Authorization"))
            misbehave = None in misbehave_for or self.headers.get("User-Agent") in misbehave_for
            if self.path.startswith("/redirect/") or (self.path == "/redirect.mkv" and misbehave):
                target = "small.mkv" if self.path == "/redirect.mkv" else self.path[len("/redirect/"):]
                self.send_response(302)
                self.send_header("Location", f"{plain_base}/{target}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if self.path.endswith((".m3u8", ".mpd")):
                body = playlist(self.path) if misbehave else video
            else:
                body = file_body(self.path)
            self.reply(body)

    secure = _serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0), Secure), _tls(cert, key))
    secure_base = f"https://127.0.0.1:{secure.server_address[1]}"
    try:
        yield {"base": secure_base, "ca": str(ca), "plain_seen": plain_seen, "untrusted_seen": untrusted_seen,
               "secure_seen": secure_seen, "misbehave_for": misbehave_for}
    finally:
        for server in (secure, untrusted, plain):
            server.shutdown()
            server.server_close()


_REDIRECT = "the video's host probably answered with a redirect, which is not followed while the video's credential is sent"


def _opens_further(name):
    return (f"the input is a playlist or another format that opens further addresses of its own ({name}), which is not "
            "read while the video's credential is sent: the credential could go to those addresses with their servers' "
            "certificates unchecked and their redirects followed")


@pytest.mark.parametrize("path, reason", [
    ("/redirect.mkv", _REDIRECT),
    # A playlist is refused whatever its segments' addresses: FFmpeg would send them the header without
    # checking their servers or refusing their redirects.
    ("/hls-plain.m3u8", _opens_further("hls")),
    ("/hls-untrusted.m3u8", _opens_further("hls")),
    ("/hls-redirecting.m3u8", _opens_further("hls")),
    ("/dash-untrusted.mpd", _opens_further("dash")),
    ("/dash-redirecting.mpd", _opens_further("dash")),
])
@pytest.mark.parametrize("who", ["ffprobe", "ffmpeg"])
def test_the_credential_never_follows_the_video_to_an_unverified_server(api, downgrading_host, tmp_path, monkeypatch,
                                                                        caplog, capfd, path, reason, who):
    import morvane_protocol.auto_annotation_task as aat
    from morvane_protocol.utils import ffmpeg

    # An operator who lets plain http videos through still never sends the credential over plain http.
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "http,https,tcp,tls,crypto")
    bin_dir = tmp_path / "bin"
    ca = downgrading_host["ca"]
    write_wrapper(bin_dir, "ffprobe", f'exec "{REAL_FFPROBE}" -ca_file "{ca}" "$@"')
    # ffmpeg names itself, so that the host can lead only ffmpeg astray (after a probe that went well).
    write_wrapper(bin_dir, "ffmpeg", f'exec "{REAL_FFMPEG}" -ca_file "{ca}" -user_agent task-ffmpeg "$@"')
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    downgrading_host["misbehave_for"].clear()
    downgrading_host["misbehave_for"].add(None if who == "ffprobe" else "task-ffmpeg")
    url = downgrading_host["base"] + path
    secret = "pat-never-in-clear"
    task = AutoAnnotationTask("task-t1-1", request(url, crossorigin="use-credentials", authorization_value=secret),
                              runner=Model(), base_url=api.base_url)
    with caplog.at_level(logging.DEBUG, logger="morvane"):
        if who == "ffprobe":
            # Refused at the start, with the rule that refused it.
            with pytest.raises(RuntimeError) as info:
                task.start()
            said = str(info.value)
            assert said.startswith("ffprobe failed with non-zero exit code: 1 (")
            assert task.ffmpeg is None and api.notices() == []
        else:
            task.start()
            task.thread.join(30)
            assert task.is_done()
            assert api.notices() == ["task-active", "task-failed"]
            said = api.annotations()[-1].data.metadata["details"]
            assert said.startswith("ffmpeg failed with non-zero exit code: 1 (")
    assert said.endswith(f"; {reason})")
    # The credential reached the https host, and nothing that carried it reached the others.
    assert (path, f"Key {secret}") in downgrading_host["secure_seen"]()
    for seen in ("plain_seen", "untrusted_seen"):
        assert [request for request in downgrading_host[seen]() if request[1] is not None] == []
    # The long list of formats that a credentialed input may have, which ffmpeg's refusal quotes, floods
    # neither the reason nor the logs nor the runner's standard error.
    whitelist = ffmpeg._credential_format_whitelist()
    assert whitelist not in said and whitelist not in caplog.text and whitelist not in capfd.readouterr().err


# The task's side of a private authority's test: one credentialed task against the URL, run in a
# process of its own, whose environment or view of the files differs.
_CREDENTIALED_TASK = """
import json, sys
from aat_support import Model, request
from morvane_protocol.auto_annotation_task import AutoAnnotationTask
url, base_url = sys.argv[1:3]
task = AutoAnnotationTask("task-t1-1", request(url, crossorigin="use-credentials", authorization_value="pat-42"),
                          runner=Model(), base_url=base_url)
try:
    task.start()
except RuntimeError as e:
    print(json.dumps({"refused": str(e)}))
    sys.exit(0)
task.thread.join(30)
print(json.dumps({"done": task.is_done()}))
"""

# Where this machine's FFmpeg, built with GnuTLS, finds the system's trust store.
_SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def test_private_authority_through_the_system_trust_store(api, https_video, tmp_path):
    conf = subprocess.run([REAL_FFMPEG, "-hide_banner", "-buildconf"], capture_output=True, text=True).stdout
    if "--enable-gnutls" not in conf:
        pytest.skip("ffmpeg is not built with GnuTLS")

    def run(prefix=(), **env):
        proc = subprocess.run([*prefix, sys.executable, "-c", _CREDENTIALED_TASK, https_video["url"], api.base_url],
                              env=dict(os.environ, PYTHONPATH=HERE, **env), capture_output=True, text=True,
                              timeout=60)
        assert proc.returncode == 0, proc.stderr[-3000:]
        return json.loads(proc.stdout.splitlines()[-1])

    # GnuTLS reads neither of OpenSSL's variables: pointed at the authority, the peer is still refused.
    certs = tmp_path / "certs"
    certs.mkdir()
    shutil.copy(https_video["ca"], certs / "ca.pem")
    subprocess.run(["openssl", "rehash", str(certs)], check=True, capture_output=True)
    assert run(SSL_CERT_FILE=https_video["ca"], SSL_CERT_DIR=str(certs)) == {
        "refused": "ffprobe failed with non-zero exit code: 1 ([tls] Peer certificate failed verification; "
                   f"{https_video['url']}: Input/output error)"}
    assert https_video["seen"] == [] and api.notices() == []

    # The system's trust store: the authority in the bundle, seen only by this process (a private mount
    # namespace; the machine's store is not changed).
    if not os.path.exists(_SYSTEM_BUNDLE) or subprocess.run(["unshare", "-Urm", "true"],
                                                           capture_output=True).returncode != 0:
        pytest.skip("no private mount namespace here")
    bundle = tmp_path / "bundle.pem"
    bundle.write_bytes(open(_SYSTEM_BUNDLE, "rb").read() + open(https_video["ca"], "rb").read())
    mounted = ["unshare", "-Urm", "sh", "-c", 'mount --bind "$0" "$1" && shift && exec "$@"', str(bundle),
               _SYSTEM_BUNDLE]
    assert run(mounted) == {"done": True}
    assert api.notices() == ["task-active", "task-completed"]
    assert len(https_video["seen"]) >= 2 and set(https_video["seen"]) == {"Key pat-42"}


@pytest.mark.parametrize("exif", [0, 4000])
def test_a_still_jpeg_over_https_with_the_credential_is_read(api, tmp_path, monkeypatch, exif):
    # A JPEG whose kind its first bytes do not tell (a large EXIF block before its picture) was taken for an image
    # file pattern by its name, which a credentialed input may not be: it is read as the one image it is.
    still = tmp_path / "still.jpg"
    subprocess.run([REAL_FFMPEG, "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v",
                    "1", "-y", str(still)], check=True)
    data = still.read_bytes()
    if exif:
        app1 = b"Exif\x00\x00" + bytes(exif)
        data = data[:2] + b"\xff\xe1" + (len(app1) + 2).to_bytes(2, "big") + app1 + data[2:]
    with _https_body(tmp_path, data, "image/jpeg") as (origin, ca, seen):
        bin_dir = tmp_path / "bin"
        write_wrapper(bin_dir, "ffprobe", f'exec "{REAL_FFPROBE}" -ca_file "{ca}" "$@"')
        write_wrapper(bin_dir, "ffmpeg", f'exec "{REAL_FFMPEG}" -ca_file "{ca}" "$@"')
        monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
        model = Model()
        run_task(api, f"{origin}/still.jpg", model=model, crossorigin="use-credentials", authorization_value="pat-7")
    assert api.notices() == ["task-active", "task-completed"]
    assert len(model.items) == 1
    assert seen and set(seen) == {"Key pat-7"}


def test_a_source_cut_short_over_https_with_the_credential_fails(api, tmp_path, monkeypatch):
    # MPEG-TS from a server that announces its length but cannot seek, cut off: no duration is found, and the task
    # reads it as a file of the size announced; the body that ended before its length fails the task.
    ca, cert, key = _private_authority(tmp_path)
    video = tmp_path / "v.ts"
    subprocess.run([REAL_FFMPEG, "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                    "testsrc=size=160x120:rate=25:duration=4", "-c:v", "mpeg2video", "-q:v", "2", "-y", str(video)],
                   check=True)
    data = video.read_bytes()
    sent = len(data) * 2 // 5

    class Handler(_QuietHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:sent])
            self.close_connection = True

    server = _serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler), _tls(cert, key))
    try:
        bin_dir = tmp_path / "bin"
        write_wrapper(bin_dir, "ffprobe", f'exec "{REAL_FFPROBE}" -ca_file "{ca}" "$@"')
        write_wrapper(bin_dir, "ffmpeg", f'exec "{REAL_FFMPEG}" -ca_file "{ca}" "$@"')
        monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
        model = Model()
        task = run_task(api, f"https://127.0.0.1:{server.server_address[1]}/v.ts", model=model,
                        crossorigin="use-credentials", authorization_value="pat-9")
    finally:
        server.shutdown()
        server.server_close()
    assert not task._is_livestream
    assert api.notices() == ["task-active", "task-failed"]
    details = api.annotations()[-1].data.metadata["details"]
    assert details.startswith("The video ended early: ") and "pat-9" not in details
    assert f"Stream ends prematurely at {sent}, should be {len(data)}" in details
    assert len(model.items) < 100
