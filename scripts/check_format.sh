#!/usr/bin/env bash
# The tree's C and C++ sources are formatted as .clang-format (at the repository's
# root) says. Every *.h, *.hpp, *.c, *.cc, *.cpp and *.cxx below SOURCE_ROOT is checked,
# except build trees (build*/) and hidden folders; folders of outside code
# (third_party/, vendor/) would be left out too. The style file is always this
# repository's, so a small tree is held to the same rules.
# clang-format's output differs between major versions, so the check takes version 14
# (Debian's clang-format package; scripts/deps.sh installs it) and refuses any other
# with exit code 77.
# Usage: scripts/check_format.sh [SOURCE_ROOT]          (default: this repository)
#        scripts/check_format.sh --fix [SOURCE_ROOT]    (formats the files in place)
#        scripts/check_format.sh --list [SOURCE_ROOT]   (names the files checked)
set -euo pipefail
mode=check
case ${1:-} in --fix | --list) mode=${1#--}; shift ;; esac
style=$(cd "$(dirname "$0")/.." && pwd)/.clang-format
cd "${1:-$(dirname "$0")/..}"
[[ -f $style ]] || { echo "no style file: $style"; exit 1; }

mapfile -t sources < <(find . \( -type d \( -name 'build*' -o -name '.?*' -o -name third_party \
                                         -o -name vendor \) -prune \) -o \
                            -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cc' \
                                       -o -name '*.cpp' -o -name '*.cxx' \) -print |
                       sed 's@^\./@@' | LC_ALL=C sort)
((${#sources[@]} > 0)) || { echo "no C or C++ sources below $(pwd)"; exit 1; }
if [[ $mode == list ]]; then printf '%s\n' "${sources[@]}"; exit 0; fi

tool=
for t in clang-format-14 clang-format; do
  if command -v "$t" > /dev/null && [[ $("$t" --version) =~ version\ 14\. ]]; then tool=$t; break; fi
done
if [[ -z $tool ]]; then
  echo "formatting: needs clang-format 14 (found: $(clang-format --version 2>/dev/null || echo none));"
  echo "install it with scripts/deps.sh (Debian's clang-format package)"
  exit 77  # not checked: CTest counts it as skipped, CI as failed
fi

if [[ $mode == fix ]]; then
  printf '%s\0' "${sources[@]}" | xargs -0 "$tool" --style="file:$style" -i
  echo "formatting: ${#sources[@]} sources formatted"
  exit 0
fi
report=$(printf '%s\0' "${sources[@]}" |
         xargs -0 "$tool" --style="file:$style" --dry-run -Werror 2>&1) && ok=1 || ok=0
if ((!ok)); then
  mapfile -t bad < <(grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<< "$report" | cut -d: -f1 | uniq)
  if ((${#bad[@]} == 0)); then echo "$report"; exit 1; fi
  echo "formatting: ${#bad[@]} of ${#sources[@]} sources differ from .clang-format; first places:"
  grep -E ': error: ' <<< "$report" | cut -d: -f1,2 | uniq | head -20
  echo "files:"
  printf '  %s\n' "${bad[@]}"
  echo "fix: bash scripts/check_format.sh --fix   (or: $tool -i FILE...)"
  exit 1
fi
echo "formatting: ${#sources[@]} sources as .clang-format says"
