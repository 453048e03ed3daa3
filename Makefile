.PHONY: sample test env

env:
	bash scripts/setup_env.sh

sample: env
	@echo "== Running the sample job (output in sample_run/)"
	.venv/bin/python examples/sample_job.py sample_run

test: env
	.venv/bin/python -m pytest tests
