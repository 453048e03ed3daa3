.PHONY: sample test env

# The interpreter to build and test with. Unset: .venv, with Python 3.12 where the
# machine has it, else python3. Set (a command or a path, `make test PYTHON=python3.13`):
# an environment of its own for its version, .venv-3.13, beside the default one.
PYTHON ?=
ifeq ($(strip $(PYTHON)),)
VENV := .venv
else
PYTHON_VERSION := $(shell "$(PYTHON)" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
ifeq ($(PYTHON_VERSION),)
$(error PYTHON=$(PYTHON) does not run: name a Python interpreter, 3.11 or newer, by command or path)
endif
VENV := .venv-$(PYTHON_VERSION)
endif

env:
	PYTHON="$(PYTHON)" VENV="$(VENV)" bash scripts/setup_env.sh

sample: env
	@echo "== Running the sample job (output in sample_run/)"
	$(VENV)/bin/python examples/sample_job.py sample_run

# The suite in parallel, one worker process per core (pytest-xdist); the tests that
# share the sample job's run are kept on one worker (--dist loadgroup), so it runs once.
test: env
	$(VENV)/bin/python -m pytest tests -n auto --dist loadgroup
