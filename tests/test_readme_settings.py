"""The README's table of settings lists every environment variable that the package's source reads, and those of
the stand-in client library that a runner's user sets."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SETTING = re.compile(r'"(MORVANE_[A-Z0-9_]+|LOG_LEVEL|EXTRA_LOGS|TLS_[A-Z_]+_PATH|MAX_CONN_ERROR_INTERVAL_SEC)"')
CLIENT_SETTING = re.compile(r'environ\.get\("([A-Z0-9_]+)"')


def settings_table():
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## Settings\n", 1)[1].split("\n## ", 1)[0]
    names = set()
    for line in section.splitlines():
        if line.startswith("| `"):
            names.update(re.findall(r"`([A-Z][A-Z0-9_]+)`", line.split("|")[1]))
    return names


def test_every_setting_the_source_reads_is_in_the_readme_table():
    read = set()
    for source in (ROOT / "src").rglob("*.[ch]pp"):
        read.update(SETTING.findall(source.read_text()))
    for source in (ROOT / "standin" / "src" / "morvane").rglob("*.py"):
        read.update(CLIENT_SETTING.findall(source.read_text()))
    assert len(read) > 25
    assert read - settings_table() == set()
