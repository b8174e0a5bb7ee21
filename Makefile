# Entry points; each one does all set-up it needs on a fresh machine.
#   make boot [KERNEL=path]   build an image (probe kernel by default) and boot it in QEMU
#   make image KERNEL=path OUT=file
#   make test                 run every test
KERNEL ?=
OUT ?= build/orvex.img

.PHONY: setup build image boot test
setup:
	tools/setup.sh
build: setup
	tools/build.sh
image: build
	tools/mkimage.sh $(if $(KERNEL),$(KERNEL) $(OUT),build/target/tests/probe/probe-64k.bin $(OUT) 65536)
boot: image
	tools/boot.sh $(OUT)
test:
	tools/run-tests.sh
