"""Auto-annotation tasks over HTTPS: the credential goes only to a verified server."""

from __future__ import annotations

import json
import logging
import os
import shutil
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


@pytest.fixture
def https_video(tmp_path, videos):
    """An HTTPS server on 127.0.0.1 serving the small video, with a certificate from a private authority
    made here; it records the Authorization header of every request."""
    import http.server
    import ssl

    ca, cert, key = _private_authority(tmp_path)
    with open(videos["small"], "rb") as f:
        body = f.read()
    seen = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            seen.append(self.headers.get("Authorization"))
            self.send_response(200)
            self.send_header("Content-Type", "video/x-matroska")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield {"url": f"https://127.0.0.1:{server.server_address[1]}/small.mkv", "ca": str(ca), "seen": seen}
    finally:
        server.shutdown()
        server.server_close()


def test_https_credential_reaches_only_a_verified_server(api, https_video, tmp_path, monkeypatch, caplog):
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
    with caplog.at_level(logging.DEBUG, logger="morvane"):
        run_task(api, https_video["url"], **kwargs)
    assert api.notices()[earlier:] == ["task-active", "task-completed"]
    assert len(https_video["seen"]) >= probed + 2 and set(https_video["seen"]) == {f"Key {secret}"}
    assert secret not in caplog.text
    line = next(r.getMessage() for r in caplog.records if "Starting subprocess: ffmpeg" in r.getMessage())
    assert ("ffmpeg -loglevel warning -headers 'Authorization: Key ***REDACTED***' -tls_verify 1 "
            "-protocol_whitelist https,tcp,tls,crypto -i " + https_video["url"]) in line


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
