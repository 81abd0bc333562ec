#!/bin/sh
# Installs the client component into a scratch prefix, builds the example program against it
# through pkg-config alone, and runs it with no daemon behind the socket (private /tmp).
# usage: install_test.sh BUILD_DIR EXAMPLE_C WORK_DIR
set -eu
build=$1 example=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
cmake --install "$build" --component client --prefix "$work/prefix" >/dev/null

pc=$(find "$work/prefix" -name qoraudit.pc)
test -f "$work/prefix/include/qoraudit.h" || { echo "header not installed"; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir qoraudit)
cc -std=c11 -Wall -Werror -o "$work/example" "$example" $(pkg-config --cflags --libs qoraudit)
readelf -d "$work/example" | grep -q 'NEEDED.*libqoraudit.so.1' || { echo "not linked to soname"; exit 1; }

# The run hides /tmp behind a fresh tmpfs, so it needs the build outside /tmp and namespaces.
case $work in /tmp/*) echo "SKIP run: build directory under /tmp"; exit 0 ;; esac
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "SKIP run: no mount namespace"; exit 0
fi
out=$(LD_LIBRARY_PATH=$libdir unshare --mount --propagation private \
        sh -c 'mount -t tmpfs tmpfs /tmp && exec "$0"' "$work/example" 2>&1) && rc=0 || rc=$?
if [ "$rc" != 1 ] || [ "$out" != "qor_audit_write: No such file or directory" ]; then
  echo "example: exit $rc, output: $out"; exit 1
fi
echo "installed library, header and qoraudit.pc work"
