"""What the Python package's tests share: the token vectors every front end is held to, and the
shared table of problem cases."""

import json
import os
import pathlib

import pytest

COMMON = pathlib.Path(__file__).resolve().parent.parent / "common"


@pytest.fixture(scope="session")
def vectors():
    with open(os.environ["MIRAVEL_TOKEN_VECTORS"], encoding="utf-8") as file:
        return json.load(file)


@pytest.fixture(scope="session")
def problem_cases():
    with open(COMMON / "problem_cases.json", encoding="utf-8") as file:
        return json.load(file)
