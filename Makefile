.PHONY: sample test env

env:
	bash scripts/setup_env.sh

sample: env
	.venv/bin/python examples/sample_job.py sample_run

test: env
	.venv/bin/python -m pytest tests
