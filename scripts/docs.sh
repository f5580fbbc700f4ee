#!/usr/bin/env bash
# Draws the pictures of docs/architecture.md from their text sources with
# Graphviz: the module graph, regenerated from the #include lines under
# native/ (scripts/architecture.py) and drawn without the edges that other
# edges already imply (tred), and the hand-written data path of an install.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/bootstrap.sh"
folder="$root/docs/architecture"
/usr/bin/python3 "$root/scripts/architecture.py"
tred "$folder/modules.dot" | dot -Tsvg -o "$folder/modules.svg"
dot -Tsvg "$folder/install-path.dot" -o "$folder/install-path.svg"
echo "docs/architecture: modules.svg, install-path.svg"
