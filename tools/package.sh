#!/usr/bin/env bash
# ./brelo package: the Debian packages of the plug-in (am-brelo) and of the portal (brelo-portal),
# made by CPack from the build's install rules, into build/packages/.
set -euo pipefail
: "${BRELO_BUILD:?}"
rm -f "$BRELO_BUILD"/packages/*.deb
(cd "$BRELO_BUILD" && cpack --config CPackConfig.cmake >/dev/null)
ls -1 "$BRELO_BUILD"/packages/*.deb
