#!/usr/bin/env bash
# Makes the variants of net.velto.YarmicClass that ProcessTape must refuse cleanly, each in a
# class directory of its own with the variant driver:
#   nomethod  - lacks the callback cbAPIList
#   heap      - m_State is a heap (non-direct) buffer
#   small     - m_Trade is smaller than a trade record
#   bigendian - m_Trade is direct but in big-endian order (allocateDirect's default)
#   readonly  - m_Trade is a read-only view of a direct buffer
# usage: make_variants.sh <javac> <tests/java dir> <output dir>
set -euo pipefail
javac=$1 src=$2 out=$3
make_variant() {
  local name=$1 expr=$2
  local dir=$out/$name
  mkdir -p "$dir/src/net/velto" "$dir/classes"
  sed -e "$expr" "$src/net/velto/YarmicClass.java" >"$dir/src/net/velto/YarmicClass.java"
  if cmp -s "$src/net/velto/YarmicClass.java" "$dir/src/net/velto/YarmicClass.java"; then
    echo "make_variants: the $name edit changed nothing" >&2
    exit 1
  fi
  cp "$src/variant/VariantMain.java" "$dir/src/net/velto/"
  "$javac" -d "$dir/classes" "$dir/src/net/velto/YarmicClass.java" "$dir/src/net/velto/VariantMain.java"
}
make_variant nomethod 's/public int cbAPIList(String path) { \/\/ VARIANT-NOMETHOD/public int cbAPIListMissing(String path) {/'
make_variant heap 's/m_State = direct(16392); \/\/ VARIANT-HEAP/m_State = ByteBuffer.allocate(16392);/'
make_variant small 's/m_Trade = direct(88); \/\/ VARIANT-SMALL/m_Trade = direct(80);/'
make_variant bigendian 's/m_Trade = direct(88); \/\/ VARIANT-SMALL/m_Trade = ByteBuffer.allocateDirect(88);/'
make_variant readonly 's/m_Trade = direct(88); \/\/ VARIANT-SMALL/m_Trade = direct(88).asReadOnlyBuffer().order(ByteOrder.nativeOrder());/'
