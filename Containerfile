# The watcher, the status site and the bot in one image (deploy/compose.yaml
# runs all three on one volume). Build it from the repository's root:
#   podman build -t localhost/bittensor-orvane .        (or docker build)
# BASE_IMAGE is any Debian-like image with python3.13: the official one keeps
# Python in /usr/local with its headers; Debian's own python3.13 (a base made
# with debootstrap, as tools/container-check.sh does) needs python3.13-dev
# to build and python3.13-venv to install.
ARG BASE_IMAGE=docker.io/library/python:3.13-slim-trixie

# Build stage: the wheel, repaired to a manylinux tag, as tools/build-wheel.sh
# makes it anywhere.
FROM ${BASE_IMAGE} AS build
RUN set -eu; \
    headers=; \
    python3.13 -c 'import os, sysconfig; assert os.path.exists(sysconfig.get_paths()["include"] + "/Python.h")' \
      2>/dev/null || headers=python3.13-dev; \
    apt-get update -qq; \
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends g++ cmake make $headers >/dev/null; \
    rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY pyproject.toml CMakeLists.txt README.md LICENSE ./
COPY bittensor_orvane ./bittensor_orvane
COPY tools/build-wheel.sh ./tools/
RUN PIP_NO_CACHE_DIR=1 PYTHON=python3.13 bash tools/build-wheel.sh /wheels

# Runtime stage: the base, a venv with the wheel and its extras, and nothing
# of the build's compiler.
FROM ${BASE_IMAGE}
# A user of its own with a fixed id (volumes and secrets are owned by it),
# written into the files directly: a minimal base has no useradd.
RUN echo 'orvane:x:10001:10001:orvane:/var/lib/orvane:/usr/sbin/nologin' >> /etc/passwd \
    && echo 'orvane:x:10001:' >> /etc/group \
    && install -d -o 10001 -g 10001 -m 0750 /var/lib/orvane
COPY --from=build /wheels /tmp/wheels
RUN set -eu; \
    python3.13 -m venv /opt/orvane; \
    wheel=$(ls /tmp/wheels/*.whl); \
    /opt/orvane/bin/pip install -q --no-cache-dir --disable-pip-version-check "$wheel[notify,web,bot]"; \
    # pip is no part of the program. The byte code pip compiled stays: a
    # read-only root could not cache it at the first start.
    /opt/orvane/bin/pip uninstall -q -y pip; \
    rm -rf /tmp/wheels
COPY deploy/container/healthcheck.py /opt/orvane/healthcheck.py

ENV PATH=/opt/orvane/bin:$PATH \
    PYTHONDONTWRITEBYTECODE=1 \
    PYTHONUNBUFFERED=1 \
    ORVANE_STATE_PATH=/var/lib/orvane/burns.json \
    ORVANE_PAUSE_FILE=/var/lib/orvane/PAUSE \
    ORVANE_HISTORY=/var/lib/orvane/history.sqlite
# Everything the program keeps: the state file, the outbox, the pause file and
# the history. The root file system may be (and in compose is) read-only.
VOLUME /var/lib/orvane
WORKDIR /var/lib/orvane
USER 10001:10001
EXPOSE 8787
# `serve` is healthy while /healthz answers 200; the watcher and the bot while
# they run (the check reads the container's command line).
HEALTHCHECK --interval=60s --timeout=10s --start-period=30s --retries=3 \
    CMD ["/opt/orvane/bin/python", "/opt/orvane/healthcheck.py"]
# The watcher by default; `serve ...`, `bot ...` or any of its flags as the command.
ENTRYPOINT ["orvane-watch"]
CMD []
