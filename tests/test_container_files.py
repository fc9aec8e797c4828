"""The container's files as they are read, without building anything:
deploy/compose.yaml runs the watcher, the site and the bot from one image on
one volume with a read-only root and secrets from files; the image's health
check asks /healthz of `serve` only. tools/container-check.sh builds and runs
the image itself."""

import importlib.util
import pathlib
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

yaml = pytest.importorskip("yaml")
REPO = pathlib.Path(__file__).resolve().parents[1]


def test_compose_runs_three_services_from_one_image_on_one_volume():
    compose = yaml.safe_load((REPO / "deploy" / "compose.yaml").read_text())
    services = compose["services"]
    assert set(services) == {"watcher", "site", "bot"} and list(compose["volumes"]) == ["orvane-data"]
    assert services["site"]["command"][:1] == ["serve"] and services["bot"]["command"][:1] == ["bot"]
    assert "command" not in services["watcher"]  # the image's default: the watcher
    for name, service in services.items():
        assert service["image"] == services["watcher"]["image"], name
        assert service["volumes"] == ["orvane-data:/var/lib/orvane"], name
        assert service["read_only"] is True and service["cap_drop"] == ["ALL"], name
        environment = service.get("environment", {})
        # A secret's value is never written here: only the file that holds it.
        assert not [v for v in environment if any(w in v for w in ("TOKEN", "KEY")) and not v.endswith("_FILE")]
        for variable, path in environment.items():
            if variable.endswith("_FILE"):
                assert path.removeprefix("/run/secrets/") in service["secrets"], (name, variable)
    assert services["watcher"]["build"] == {"context": "..", "dockerfile": "Containerfile"}
    assert (REPO / "Containerfile").is_file()


def test_containerfile_runs_as_a_user_with_its_data_in_the_volume():
    lines = [line.strip() for line in (REPO / "Containerfile").read_text().splitlines()]
    assert "ARG BASE_IMAGE=docker.io/library/python:3.13-slim-trixie" in lines
    assert "USER 10001:10001" in lines and "VOLUME /var/lib/orvane" in lines
    assert any(line.startswith("HEALTHCHECK") for line in lines)


class _Health(BaseHTTPRequestHandler):
    status = 200

    def do_GET(self):  # noqa: N802 - the base class's name
        self.send_response(self.status if self.path == "/healthz" else 404)
        self.end_headers()
        self.wfile.write(b"ok: last look ...")

    def log_message(self, format, *args):  # noqa: A002
        pass


@pytest.fixture
def healthcheck(monkeypatch):
    found = importlib.util.spec_from_file_location("healthcheck", REPO / "deploy" / "container" / "healthcheck.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Health)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield module, server.server_address[1]
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("argv, status, healthy", [
    (None, 200, True),                                     # no serve here: the watcher or the bot
    (["serve", "--bind", "0.0.0.0:{port}"], 200, True),
    (["serve", "--bind=127.0.0.1:{port}"], 503, False),    # /healthz says the history is stale
    (["serve", "--demo", "--bind", "127.0.0.1:1"], 200, False),  # nothing listens there
])
def test_the_health_check_asks_serve_only(healthcheck, monkeypatch, tmp_path, argv, status, healthy):
    module, port = healthcheck
    monkeypatch.setattr(_Health, "status", status)
    command = ["/opt/orvane/bin/orvane-watch", *(a.format(port=port) for a in argv)] if argv else ["orvane-watch"]
    # The container's processes as /proc shows them: its command, and a shell beside it.
    for pid, argv_ in (("1", ["/opt/orvane/bin/python", *command]), ("7", ["sh", "-c", "serve"])):
        (tmp_path / pid).mkdir()
        (tmp_path / pid / "cmdline").write_bytes("\0".join(argv_).encode() + b"\0")
    assert (module.main(str(tmp_path)) == 0) is healthy
