# Thin wrappers over scripts/; each installs what is missing first.
.PHONY: run test
run:
	./scripts/run.sh
test:
	./scripts/test.sh
