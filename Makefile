.PHONY: sample test env

env:
	bash scripts/setup_env.sh

sample: env
	@echo "== Running the sample job (output in sample_run/)"
	.venv/bin/python examples/sample_job.py sample_run

# The suite in parallel, one worker process per core (pytest-xdist); the tests that
# share the sample job's run are kept on one worker (--dist loadgroup), so it runs once.
test: env
	.venv/bin/python -m pytest tests -n auto --dist loadgroup
